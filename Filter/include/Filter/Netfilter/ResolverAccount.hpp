#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Filter/Netfilter/FlowTuple.hpp"

namespace tervanquil::netfilter {

class SocketDiag;

// The loopback addresses among the nameservers of a resolv.conf text, in
// order: where this machine's own stub resolver listens (systemd-resolved's
// 127.0.0.53). A nameserver elsewhere is no process of this machine.
std::vector<FlowTuple> stubResolvers(std::string_view resolvConf);

// Which account runs the machine's stub resolver: the owner of the socket
// listening on port 53 of a loopback nameserver that resolv.conf names. That
// resolver asks for every user, so its questions count as the system's; any
// other account's count as its own. Asked afresh every time, so a resolver
// that stopped or was replaced by another account's lends its standing to
// nobody; the file is read again whenever it changed. Works in the network
// namespace of the thread that creates it; one thread's alone.
class ResolverAccount {
public:
    explicit ResolverAccount(std::filesystem::path resolvConf = "/etc/resolv.conf");
    ~ResolverAccount();
    ResolverAccount(const ResolverAccount&) = delete;
    ResolverAccount& operator=(const ResolverAccount&) = delete;

    // Whether a socket of `uid` listens where resolv.conf sends the
    // machine's lookups.
    bool runsResolver(std::uint32_t uid);

private:
    void reread();

    std::filesystem::path resolvConf_;
    std::optional<struct stat> seen_; // the file as last read
    std::vector<FlowTuple> stubs_;
    std::unique_ptr<SocketDiag> diag_; // absent when sock_diag cannot be had: then nobody's
};

} // namespace tervanquil::netfilter

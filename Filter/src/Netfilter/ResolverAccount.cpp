/*
 * Tells whether a uid owns a loopback DNS listener named in resolv.conf. stubResolvers turns its
 * nameserver lines into UDP port 53 flow tuples. reread rebuilds them only when the file's stat
 * identity changes. runsResolver then asks sock_diag whether any of those sockets belongs to the
 * uid.
 */
#include "Filter/Netfilter/ResolverAccount.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "Filter/Netfilter/NetfilterError.hpp"
#include "Filter/Netfilter/SocketDiag.hpp"

namespace tervanquil::netfilter {

std::vector<FlowTuple> stubResolvers(std::string_view resolvConf) {
    std::vector<FlowTuple> stubs;
    std::istringstream lines{std::string(resolvConf)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword, address;
        // Only lines with "nameserver" as the first word and a second word count; "search",
        // "options" and comment lines are skipped.
        if (!(words >> keyword >> address) || keyword != "nameserver") continue;
        FlowTuple stub;
        stub.protocol = IPPROTO_UDP;
        stub.localPort = 53;
        // Asked as a datagram from the loopback to the resolver would
        // arrive, which finds the socket listening there.
        stub.remotePort = 53;
        if (inet_pton(AF_INET, address.c_str(), stub.local.data()) == 1) {
            if (stub.local[0] != 127) continue;
            stub.family = AF_INET;
            stub.remote = {127, 0, 0, 1};
        } else if (inet_pton(AF_INET6, address.c_str(), stub.local.data()) == 1) {
            // For IPv6 only ::1 is kept.
            if (stub.local != std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) continue;
            stub.family = AF_INET6;
            stub.remote = stub.local;
        } else {
            continue; // a scoped or malformed address
        }
        // A repeated nameserver yields one tuple, kept in order of first appearance.
        if (std::find(stubs.begin(), stubs.end(), stub) == stubs.end()) stubs.push_back(stub);
    }
    return stubs;
}

// Without sock_diag, diag_ stays null and runsResolver always answers false.
ResolverAccount::ResolverAccount(std::filesystem::path resolvConf) : resolvConf_(std::move(resolvConf)) {
    try {
        diag_ = std::make_unique<SocketDiag>();
    } catch (const NetfilterError&) {
        diag_.reset();
    }
}

ResolverAccount::~ResolverAccount() = default;

void ResolverAccount::reread() {
    struct stat now {};
    // A missing file empties the list and forgets seen_, so the file is parsed afresh as soon as
    // it reappears.
    if (::stat(resolvConf_.c_str(), &now) != 0) {
        seen_.reset();
        stubs_.clear();
        return;
    }
    const auto same = [&](const struct stat& before) {
        // Device, inode, size and both times to the nanosecond must all match. A file replaced by
        // rename (new inode) or edited in place is therefore read again.
        return before.st_dev == now.st_dev && before.st_ino == now.st_ino && before.st_size == now.st_size &&
               before.st_mtim.tv_sec == now.st_mtim.tv_sec && before.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
               before.st_ctim.tv_sec == now.st_ctim.tv_sec && before.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
    };
    if (seen_ && same(*seen_)) return;
    // A resolv.conf is a few lines; a larger file is not one.
    constexpr std::streamsize largest = 64 * 1024;
    std::ifstream file(resolvConf_);
    // At most 64 KiB is read; gcount trims the text to what arrived.
    std::string text(static_cast<std::size_t>(largest), '\0');
    file.read(text.data(), largest);
    text.resize(static_cast<std::size_t>(file.gcount()));
    stubs_ = stubResolvers(text);
    seen_ = now;
}

bool ResolverAccount::runsResolver(std::uint32_t uid) {
    if (!diag_) return false;
    // The file's stat is checked on each call, so an edit takes effect on the next query.
    reread();
    for (const auto& stub : stubs_) {
        const auto listener = diag_->lookup(stub);
        if (listener && listener->uid == uid) return true;
    }
    return false;
}

} // namespace tervanquil::netfilter

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct mnl_socket;

namespace tervanquil::netfilter {

// What nftables says of the rule set of the calling thread's network
// namespace, over netlink: no program runs for it. Every change to any of
// its tables, iptables-nft's among them, moves the generation on, so an
// unchanged generation means rules read earlier are still as they were.
// iptables-legacy keeps its rules outside nftables and moves nothing.
class RulesetWatch {
public:
    // Throws NetfilterError when the netlink socket cannot be opened.
    RulesetWatch();
    ~RulesetWatch();
    RulesetWatch(const RulesetWatch&) = delete;
    RulesetWatch& operator=(const RulesetWatch&) = delete;

    // Nothing when nftables does not answer (not in this kernel).
    std::optional<std::uint32_t> generation();
    // Whether nftables holds `chain` in `table` of `family` (NFPROTO_IPV4,
    // NFPROTO_IPV6), as iptables-nft puts an iptables chain there.
    bool holdsChain(int family, const std::string& table, const std::string& chain);

private:
    mnl_socket* socket_ = nullptr;
    std::uint32_t sequence_ = 0;
    std::vector<char> buffer_;
};

} // namespace tervanquil::netfilter

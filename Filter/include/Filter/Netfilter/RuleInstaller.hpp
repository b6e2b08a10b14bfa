#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "Filter/Netfilter/NetfilterRules.hpp"

namespace tervanquil::netfilter {

// The tools that read and write the rules of each family.
struct RuleTools {
    std::filesystem::path save4 = "/usr/sbin/iptables-save";
    std::filesystem::path restore4 = "/usr/sbin/iptables-restore";
    std::filesystem::path save6 = "/usr/sbin/ip6tables-save";
    std::filesystem::path restore6 = "/usr/sbin/ip6tables-restore";
    double timeout = 15; // seconds per tool run
};

// Puts our chains into the filter tables of IPv4 and IPv6 at start and takes
// them out at stop, each family in one iptables-restore transaction, leaving
// every other rule of the machine as it was. Works on the network namespace
// of the thread that runs the tools.
class RuleInstaller {
public:
    using Tools = RuleTools;

    // The scripts reach iptables-restore on its standard input.
    explicit RuleInstaller(RuleLayout layout, Tools tools = {});

    // Both families' rules as they are, for install() to start from.
    struct Current {
        std::string v4;
        std::string v6;
    };
    // Reads both families' rules side by side; throws NetfilterError when
    // either cannot be read.
    asio::awaitable<Current> current();

    // Throws NetfilterError with the tool's own message when a family's
    // rules cannot be put in; then that family is left as it was, and the
    // other family's, put in beside it, is taken out again.
    asio::awaitable<void> install();
    // The same, starting from rules read a moment ago rather than reading
    // them again; a family whose rules changed since is read again and
    // installed anew.
    asio::awaitable<void> installFrom(std::optional<Current> readBefore);
    // Takes out whatever of ours is there; throws NetfilterError on failure.
    asio::awaitable<void> remove();
    // Sends the new flows of `shares`' users to the over-share queue or
    // their own, and everyone else's to the flow queue, in both families
    // (the queue chain filled anew). Throws NetfilterError when a family's cannot be changed.
    asio::awaitable<void> steer(NetfilterRules::QueueShares shares);
    // Whether our chains are in place, hooked in, in both families; throws
    // NetfilterError when the rules cannot be read.
    asio::awaitable<bool> isInstalled();

    const RuleLayout& layout() const { return layout_; }

private:
    asio::awaitable<std::string> save(IpFamily family);
    asio::awaitable<void> restore(IpFamily family, const std::string& script, const std::string& what);
    // One family's part of install(): the tool's message when it failed.
    asio::awaitable<std::optional<std::string>> installFamily(IpFamily family, std::optional<std::string> readBefore);

    RuleLayout layout_;
    Tools tools_;
};

} // namespace tervanquil::netfilter

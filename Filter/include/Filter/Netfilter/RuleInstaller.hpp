#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

    // Throws NetfilterError with the tool's own message when a family's
    // rules cannot be put in; then that family is left as it was, and the
    // other family's, put in beside it, is taken out again.
    asio::awaitable<void> install();
    // Takes out whatever of ours is there; throws NetfilterError on failure.
    asio::awaitable<void> remove();
    // Whether our chains are in place, hooked in, in both families; throws
    // NetfilterError when the rules cannot be read.
    asio::awaitable<bool> isInstalled();

    const RuleLayout& layout() const { return layout_; }

private:
    asio::awaitable<std::string> save(IpFamily family);
    asio::awaitable<void> restore(IpFamily family, const std::string& script, const std::string& what);
    // One family's part of install(): the tool's message when it failed.
    asio::awaitable<std::optional<std::string>> installFamily(IpFamily family);

    RuleLayout layout_;
    Tools tools_;
};

} // namespace tervanquil::netfilter

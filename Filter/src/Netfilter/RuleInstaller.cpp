#include "Filter/Netfilter/RuleInstaller.hpp"
#include "Filter/Netfilter/NetfilterError.hpp"

#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "OrvCore/ProcessRunner.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace tervanquil::netfilter {

using namespace asio::experimental::awaitable_operators;

namespace {

const char* familyName(IpFamily family) { return family == IpFamily::v4 ? "IPv4" : "IPv6"; }

std::string toolFailure(const orv::ProcessOutput& output) {
    if (output.timedOut) return "it did not finish in time";
    std::string text = output.standardError.empty() ? output.standardOutput : output.standardError;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "exit status " + std::to_string(output.status) : text;
}

} // namespace

RuleInstaller::RuleInstaller(RuleLayout layout, Tools tools) : layout_(std::move(layout)), tools_(std::move(tools)) {}

asio::awaitable<std::string> RuleInstaller::save(IpFamily family) {
    const auto& tool = family == IpFamily::v4 ? tools_.save4 : tools_.save6;
    // (Arguments built before co_await: g++ 12 miscompiles braced lists there.)
    std::vector<std::string> arguments{"-t", "filter"};
    std::optional<std::map<std::string, std::string>> environment;
    // A large rule set must not be cut: the removal reads every jump to us.
    const std::int64_t outputLimit = 64 * 1024 * 1024;
    orv::ProcessOutput output;
    try {
        output = co_await orv::ProcessRunner::run(tool.string(), std::move(arguments), std::move(environment),
                                                  tools_.timeout, outputLimit);
    } catch (const orv::ProcessRunnerError& error) {
        throw NetfilterError(std::string("The ") + familyName(family) + " firewall rules cannot be read: " +
                             error.what());
    }
    if (output.status != 0 || output.timedOut)
        throw NetfilterError(std::string("The ") + familyName(family) +
                             " firewall rules cannot be read: " + toolFailure(output));
    co_return output.standardOutput;
}

asio::awaitable<void> RuleInstaller::restore(IpFamily family, const std::string& script, const std::string& what) {
    const auto& tool = family == IpFamily::v4 ? tools_.restore4 : tools_.restore6;
    const std::string failed = std::string("The ") + familyName(family) + " firewall rules cannot be " + what + ": ";
    // The script goes over a pipe: a file for it would be one more place where
    // somebody could slip in rules of their own before the tool reads it.
    std::vector<std::string> arguments{"--noflush", "--wait", "5"};
    std::optional<std::map<std::string, std::string>> environment;
    std::optional<std::string> input = script;
    orv::ProcessOutput output;
    try {
        output = co_await orv::ProcessRunner::run(tool.string(), std::move(arguments), std::move(environment),
                                                  tools_.timeout, orv::ProcessRunner::outputLimit, std::move(input));
    } catch (const orv::ProcessRunnerError& error) {
        throw NetfilterError(failed + error.what());
    }
    if (output.status != 0 || output.timedOut) throw NetfilterError(failed + toolFailure(output));
}

asio::awaitable<std::optional<std::string>> RuleInstaller::installFamily(IpFamily family,
                                                                          std::optional<std::string> readBefore) {
    if (readBefore) {
        try {
            co_await restore(family, NetfilterRules::installScript(family, layout_, *readBefore), "installed");
            co_return std::nullopt;
        } catch (const NetfilterError&) {
            // A transaction that failed changed nothing: the rules may have
            // changed since they were read, so they are read again below.
        }
    }
    try {
        const auto current = co_await save(family);
        co_await restore(family, NetfilterRules::installScript(family, layout_, current), "installed");
    } catch (const NetfilterError& error) {
        co_return error.what();
    }
    co_return std::nullopt;
}

asio::awaitable<RuleInstaller::Current> RuleInstaller::current() {
    auto [v4, v6] = co_await (save(IpFamily::v4) && save(IpFamily::v6));
    co_return Current{std::move(v4), std::move(v6)};
}

asio::awaitable<void> RuleInstaller::install() { return installFrom(std::nullopt); }

asio::awaitable<void> RuleInstaller::installFrom(std::optional<Current> readBefore) {
    // The families go in side by side: a start waits for the slower one,
    // not for both.
    std::optional<std::string> before4, before6;
    if (readBefore) {
        before4 = std::move(readBefore->v4);
        before6 = std::move(readBefore->v6);
    }
    auto [failed4, failed6] =
        co_await (installFamily(IpFamily::v4, std::move(before4)) && installFamily(IpFamily::v6, std::move(before6)));
    if (!failed4 && !failed6) co_return;
    // Half a filter would let one family's flows pass undecided while the
    // other's are asked about; better none, and the error.
    const IpFamily installed = failed4 ? IpFamily::v6 : IpFamily::v4;
    if (!failed4 || !failed6) {
        try {
            const auto current = co_await save(installed);
            co_await restore(installed, NetfilterRules::removeScript(installed, layout_, current), "removed");
        } catch (const NetfilterError&) {
        }
    }
    throw NetfilterError(failed4 ? *failed4 : *failed6);
}

asio::awaitable<void> RuleInstaller::steer(NetfilterRules::QueueShares shares) {
    const std::string script = NetfilterRules::queueScript(layout_, shares);
    co_await (restore(IpFamily::v4, script, "changed") && restore(IpFamily::v6, script, "changed"));
}

asio::awaitable<bool> RuleInstaller::isInstalled() {
    const auto rules = co_await current();
    co_return NetfilterRules::installed(layout_, rules.v4) && NetfilterRules::installed(layout_, rules.v6);
}

asio::awaitable<void> RuleInstaller::remove() {
    std::string failure;
    for (auto family : {IpFamily::v4, IpFamily::v6}) {
        // Each family on its own: one that fails must not keep the other's
        // rules in place.
        try {
            const auto current = co_await save(family);
            co_await restore(family, NetfilterRules::removeScript(family, layout_, current), "removed");
        } catch (const NetfilterError& error) {
            if (failure.empty()) failure = error.what();
        }
    }
    if (!failure.empty()) throw NetfilterError(failure);
}

} // namespace tervanquil::netfilter

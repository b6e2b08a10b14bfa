#include "TervanquilApp/CLI/FilterCommands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "OrvCore/FileIO.hpp"
#include "PlatformKit/FrameCodec.hpp"
#include "TervanquilApp/CLI/CLIArguments.hpp"
#include "TervanquilApp/CLI/CLIJSON.hpp"
#include "TervanquilCore/Engine/FilterCoordinator.hpp"
#include "TervanquilCore/Engine/ManagedPolicy.hpp"
#include "TervanquilCore/Model/StoreError.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"
#include "TervanquilCore/Model/XPCOperations.hpp"

namespace tervanquil::CLI {

namespace {

// The filter answered NO to a request the client counts as done whatever it
// says; printing the success text then would report a refusal as success.
constexpr std::string_view refused = "the filter refused the request";

// `done` when the change is saved; NotSaved when it is in force only.
std::string said(const FilterAccess::Change& change, std::string done) {
    if (change.unsaved) throw NotSaved(std::move(done), *change.unsaved);
    return done;
}

// An unlock change in force that the filter could not write yet (a full
// disk): it says so among its warnings, which the reply to the change itself
// has no room for.
asio::awaitable<void> throwIfUnlockUnsaved(FilterAccess& client, std::string done) {
    const FilterStatus status = co_await client.status();
    const std::string_view prefix = FilterCoordinator::unlockUnsavedWarning;
    for (const auto& warning : status.warnings) {
        if (!warning.starts_with(prefix)) continue;
        throw NotSaved(std::move(done),
                       inForceButNotSaved("The unlock file could not be written: " + warning.substr(prefix.size())));
    }
}

// The end of a timed allow-everything, `minutes` from now. Kept within the
// dates the wire can carry: an enormous count ends at the last of them, a
// hugely negative one at the epoch, which lies in the past all the same.
Date allowUntil(double minutes) {
    const Date end = ManagedPolicy::dateAfter(currentDate(), minutes * 60);
    return std::max(end, Date{});
}

// The filter answers an empty list or a plain NO to history requests it
// refuses; its status tells why. Absent when the status cannot be had: the
// command then stays with what the filter said.
asio::awaitable<std::optional<FilterStatus>> statusIfAvailable(FilterAccess& client) {
    std::optional<FilterStatus> status;
    try {
        status = co_await client.status();
    } catch (const std::exception&) {
    }
    co_return status;
}

} // namespace

std::optional<FilterMode::Kind> modeKind(std::string_view word) {
    if (word == "monitor") return FilterMode::Kind::monitorOnly;
    if (word == "ask") return FilterMode::Kind::ask;
    if (word == "block") return FilterMode::Kind::blockEverything;
    if (word == "blocklist") return FilterMode::Kind::blockList;
    if (word == "allow") return FilterMode::Kind::allowEverything;
    return std::nullopt;
}

std::optional<Verdict> fallbackVerdict(std::string_view word) {
    if (word == "allow") return Verdict::allow;
    if (word == "deny") return Verdict::deny;
    return std::nullopt;
}

asio::awaitable<std::string> ping(FilterAccess& client, [[maybe_unused]] Arguments arguments) {
    co_return co_await client.ping();
}

asio::awaitable<std::string> status(FilterAccess& client, [[maybe_unused]] Arguments arguments) {
    const FilterStatus status = co_await client.status();
    co_return json(status);
}

asio::awaitable<std::string> rules(FilterAccess& client, [[maybe_unused]] Arguments arguments) {
    const std::vector<Rule> rules = co_await client.rules();
    co_return json(rules);
}

asio::awaitable<std::string> history(FilterAccess& client, Arguments arguments) {
    std::int64_t limit = defaultHistoryLimit;
    if (!arguments.empty()) limit = wholeNumber(arguments[0]).value_or(defaultHistoryLimit);
    // Printed as the filter sends them: newest first.
    const std::vector<ConnectionRecord> records = co_await client.history(limit);
    if (records.empty() && limit > 0) {
        const auto filter = co_await statusIfAvailable(client);
        // Standard output stays as the filter answered; the note is for the person reading.
        if (filter && !filter->historyAllowed) {
            orv::writeAll(STDERR_FILENO, "note: the filter shows its history to administrators only\n");
        }
    }
    co_return jsonList(records);
}

asio::awaitable<std::string> clearHistory(FilterAccess& client, [[maybe_unused]] Arguments arguments) {
    // Awaited apart from the test: g++ 12 miscompiles a co_await inside a condition.
    const bool cleared = co_await client.clearHistory();
    if (cleared) co_return "history cleared";
    const auto filter = co_await statusIfAvailable(client);
    if (filter && !filter->historyAllowed) {
        throw FilterAccess::XPCError(std::string(refused) + ": only administrators may clear the history");
    }
    if (filter && filter->managedPolicy && !filter->endUserVisible) {
        throw FilterAccess::XPCError(std::string(refused) + ": the history is managed by your organisation");
    }
    throw FilterAccess::XPCError(std::string(refused));
}

asio::awaitable<std::string> mode(FilterAccess& client, Arguments arguments) {
    const FilterMode::Kind kind = *modeKind(arguments.at(0));
    FilterMode mode{kind, std::nullopt};
    if (kind == FilterMode::Kind::allowEverything && arguments.size() >= 2) {
        // Minutes that are no number, or not finite, leave the allow open
        // until the mode is changed.
        const auto minutes = decimalNumber(arguments[1]);
        if (minutes && std::isfinite(*minutes)) mode.until = allowUntil(*minutes);
    }
    const auto change = co_await client.setMode(mode);
    co_return said(change, "mode set: " + arguments[0]);
}

asio::awaitable<std::string> policy(FilterAccess& client, Arguments arguments) {
    // The policy's constructor raises a time-out below 0.1 s, or one that is
    // not a number, to 0.1 s. An infinite one could not be sent.
    const double seconds = *decimalNumber(arguments.at(0));
    if (std::isinf(seconds) && seconds > 0) {
        throw FilterAccess::XPCError("the time-out is not a finite number of seconds: " + arguments[0]);
    }
    const PromptPolicy policy(seconds, *fallbackVerdict(arguments.at(1)));
    const auto change = co_await client.setPolicy(policy);
    co_return said(change, "policy set");
}

std::string readRuleFile(const std::string& path, std::size_t limit) {
    const auto refuse = [&path](const std::string& why) {
        return FilterAccess::XPCError("The file \"" + path + "\" " + why);
    };
    const auto failure = [&](int error) { return refuse("could not be read: " + std::string(std::strerror(error)) + "."); };
    const auto tooLarge = [&] {
        return refuse("is larger than " + std::to_string(limit / 1048576) + " MiB (" + std::to_string(limit) +
                      " bytes), the largest call the filter takes.");
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw failure(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // A file's size is known before a byte of it is read; a pipe's or a
    // device's only as it comes.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > limit)
        throw tooLarge();
    std::string contents;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count == 0) return contents;
        if (count < 0) {
            if (errno == EINTR) continue;
            throw failure(errno);
        }
        if (static_cast<std::size_t>(count) > limit - contents.size()) throw tooLarge();
        contents.append(buffer, static_cast<std::size_t>(count));
    }
}

namespace {

// The filter takes no call larger than largestChangeCall, and the call is not
// the file: the rules are encoded again for it (every "/" as "\/"), so a file
// within that size may still make a call beyond it. The call is measured as
// it travels, with the longest call number it could carry, before anything
// is sent.
template <class Operation>
void requireCallTheFilterTakes(const Operation& operation, const typename Operation::Argument& argument,
                               const std::string& path) {
    constexpr std::size_t limit = TervanquilIPC::largestChangeCall;
    try {
        platformkit::FrameCodec::encode({platformkit::MessageKind::call, std::numeric_limits<std::uint64_t>::max(),
                                         std::string(operation.selector), operation.encodeArgument(argument), {}},
                                        limit);
    } catch (const platformkit::FrameError& error) {
        if (error.reason() != platformkit::FrameError::Reason::tooLarge) throw FilterAccess::XPCError(error.what());
        throw FilterAccess::XPCError("The rules of \"" + path + "\" make a call of more than " +
                                     std::to_string(limit / 1048576) + " MiB (" + std::to_string(limit) +
                                     " bytes), the largest the filter takes (sent to the filter, every \"/\" in "
                                     "them is written as \"\\/\").");
    }
}

} // namespace

asio::awaitable<std::string> managed(FilterAccess& client, Arguments arguments) {
    auto rules = TervanquilIPC::decode<std::vector<Rule>>(readRuleFile(arguments.at(0)));
    requireCallTheFilterTakes(FilterXPCOperations::setManagedRules, rules, arguments[0]);
    const auto count = rules.size();
    co_await client.setManagedRules(std::move(rules));
    co_return "managed rules set: " + std::to_string(count);
}

asio::awaitable<std::string> managedClear(FilterAccess& client, [[maybe_unused]] Arguments arguments) {
    co_await client.setManagedRules(std::vector<Rule>());
    co_return "managed rules cleared";
}

asio::awaitable<std::string> addRule(FilterAccess& client, Arguments arguments) {
    auto rule = TervanquilIPC::decode<Rule>(readRuleFile(arguments.at(0)));
    requireCallTheFilterTakes(FilterXPCOperations::addRule, rule, arguments[0]);
    // Sent as it is, without a look at the rules first: a list near the
    // rules file's limit takes longer to fetch than the command waits. The
    // filter replaces a rule of the same identifier.
    const auto change = co_await client.addRule(std::move(rule));
    co_return said(change, "rule added");
}

asio::awaitable<std::string> removeRule(FilterAccess& client, Arguments arguments) {
    const UUID id = *UUID::parse(arguments.at(0));
    // False is a rule that is not there (or a managed one). Removal is
    // idempotent: a clean-up script that removes what may be gone already
    // must not fail for it. A refusal comes as an error with the filter's
    // reason.
    const auto removal = co_await client.removeRule(id);
    if (!removal.done) co_return "no such rule";
    co_return said(removal, "rule removed");
}

asio::awaitable<std::string> unlockChallenge(FilterAccess& client, [[maybe_unused]] Arguments arguments) {
    const std::string code = co_await client.unlockChallenge();
    co_return "Give this request code to your helpdesk:\n\n    " + code +
        "\n\nThey will send back a code that starts with VK1. Then run:\n    tervanquil --cli unlock <code>";
}

asio::awaitable<std::string> unlock(FilterAccess& client, Arguments arguments) {
    const FilterAccess::UnlockResult result = co_await client.unlock(arguments.at(0));
    if (!result.ok) throw FilterAccess::XPCError(result.message);
    co_await throwIfUnlockUnsaved(client, result.message);
    co_return result.message;
}

asio::awaitable<std::string> unlockEnd(FilterAccess& client, [[maybe_unused]] Arguments arguments) {
    const bool ended = co_await client.endUnlock();
    if (!ended) throw FilterAccess::XPCError(std::string(refused));
    const std::string done = "Unlock ended. The policy applies again.";
    co_await throwIfUnlockUnsaved(client, done);
    co_return done;
}

} // namespace tervanquil::CLI

#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "TervanquilApp/FilterConnection/FilterAccess.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

// The commands that only talk to the filter. Each takes the arguments after
// its command word, already checked by the dispatcher, and returns the text
// to print; refusals and failures are thrown.
namespace tervanquil::CLI {

using Arguments = std::vector<std::string>;

// Thrown by a command whose change the filter made but could not save yet (a
// full disk): done() is the line the command prints for a saved change,
// what() the filter's words on it. The command then ends with notSavedStatus.
class NotSaved : public std::runtime_error {
public:
    NotSaved(std::string done, const std::string& why) : std::runtime_error(why), done_(std::move(done)) {}
    const std::string& done() const { return done_; }

private:
    std::string done_;
};
inline constexpr int notSavedStatus = 3;

// The number of records history asks for when given none.
inline constexpr std::int64_t defaultHistoryLimit = 50;

// A rule file larger than this is refused rather than read whole: the
// largest call the filter takes. A file within it may still make a larger
// call, as the rules are encoded again for it; `managed` and `add-rule`
// measure the call itself before they send it.
inline constexpr std::size_t ruleFileLimit = TervanquilIPC::largestChangeCall;

// A rule file exactly as named (no "~" expansion, relative to the current
// directory), be it a file, a pipe or a device, read no further than
// `limit` bytes: a wrong path to something huge or endless is refused with
// its reason rather than filling the memory.
std::string readRuleFile(const std::string& path, std::size_t limit = ruleFileLimit);

// Mode words as typed on the command line, or none for any other word.
std::optional<FilterMode::Kind> modeKind(std::string_view word);
// "allow" and "deny", or none.
std::optional<Verdict> fallbackVerdict(std::string_view word);

asio::awaitable<std::string> ping(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> status(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> rules(FilterAccess& client, Arguments arguments);
// An empty list that the filter keeps from callers who are not
// administrators comes with a note saying so on standard error.
asio::awaitable<std::string> history(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> clearHistory(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> mode(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> policy(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> managed(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> managedClear(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> addRule(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> removeRule(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> unlockChallenge(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> unlock(FilterAccess& client, Arguments arguments);
asio::awaitable<std::string> unlockEnd(FilterAccess& client, Arguments arguments);

} // namespace tervanquil::CLI

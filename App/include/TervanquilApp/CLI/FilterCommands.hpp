#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "TervanquilApp/CLI/CLIClient.hpp"

// The commands that only talk to the filter. Each takes the arguments after
// its command word, already checked by the dispatcher, and returns the text
// to print; refusals and failures are thrown.
namespace tervanquil::CLI {

using Arguments = std::vector<std::string>;

// The number of records history asks for when given none.
inline constexpr std::int64_t defaultHistoryLimit = 50;

// Mode words as typed on the command line, or none for any other word.
std::optional<FilterMode::Kind> modeKind(std::string_view word);
// "allow" and "deny", or none.
std::optional<Verdict> fallbackVerdict(std::string_view word);

asio::awaitable<std::string> ping(CLIClient& client, Arguments arguments);
asio::awaitable<std::string> status(CLIClient& client, Arguments arguments);
asio::awaitable<std::string> rules(CLIClient& client, Arguments arguments);
// An empty list that the filter keeps from callers who are not
// administrators comes with a note saying so on standard error.
asio::awaitable<std::string> history(CLIClient& client, Arguments arguments);
asio::awaitable<std::string> clearHistory(CLIClient& client, Arguments arguments);
asio::awaitable<std::string> mode(CLIClient& client, Arguments arguments);
asio::awaitable<std::string> policy(CLIClient& client, Arguments arguments);
asio::awaitable<std::string> managed(CLIClient& client, Arguments arguments);
asio::awaitable<std::string> managedClear(CLIClient& client, Arguments arguments);
asio::awaitable<std::string> addRule(CLIClient& client, Arguments arguments);
asio::awaitable<std::string> removeRule(CLIClient& client, Arguments arguments);
asio::awaitable<std::string> unlockChallenge(CLIClient& client, Arguments arguments);
asio::awaitable<std::string> unlock(CLIClient& client, Arguments arguments);
asio::awaitable<std::string> unlockEnd(CLIClient& client, Arguments arguments);

} // namespace tervanquil::CLI

/*
 * Stands in for the filter connection in CLI tests. Each override of CLIClient appends its own
 * name to calls, keeps the argument it was given in the matching sent field, and answers with a
 * public value the test set beforehand. The four setters throw FilterClient::XPCError carrying
 * refusal when it holds text, but only after recording their argument. runCommand drives one
 * command to completion on its own io_context and turns either its printed text or its exception
 * message into an Outcome.
 */
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "TervanquilApp/CLI/CLIClient.hpp"
#include "TervanquilApp/CLI/CLIDispatcher.hpp"

namespace tervanquil::testing {

// Answers as configured and remembers what each command sent.
class FakeCLIClient : public CLIClient {
public:
    // Answers.
    std::string pingText = "pong";
    FilterStatus statusValue;
    std::vector<Rule> rulesValue;
    std::vector<ConnectionRecord> historyValue;
    bool clearHistoryAnswer = true;
    bool removeRuleAnswer = true;
    bool endUnlockAnswer = true;
    std::string challenge = "ABCD-EFGH";
    UnlockResult unlockAnswer{true, "Unlocked until 10:30."};
    // Thrown by the calls that refuse with an error, when set.
    std::optional<std::string> refusal;

    // What was sent, in order: one entry per call, its name.
    std::vector<std::string> calls;
    // Each sent field stays empty until its command is called and then holds the latest argument,
    // so a test can tell an unsent value from a sent one.
    std::optional<std::int64_t> sentLimit;
    std::optional<FilterMode> sentMode;
    std::optional<PromptPolicy> sentPolicy;
    std::optional<std::vector<Rule>> sentManagedRules;
    std::optional<Rule> sentRule;
    std::optional<UUID> sentRemoval;
    std::optional<std::string> sentCode;

    asio::awaitable<std::string> ping() override {
        calls.push_back("ping");
        co_return pingText;
    }
    asio::awaitable<FilterStatus> status() override {
        calls.push_back("status");
        co_return statusValue;
    }
    asio::awaitable<std::vector<Rule>> rules() override {
        calls.push_back("rules");
        co_return rulesValue;
    }
    asio::awaitable<std::vector<ConnectionRecord>> history(std::int64_t limit) override {
        calls.push_back("history");
        sentLimit = limit;
        co_return historyValue;
    }
    asio::awaitable<bool> clearHistory() override {
        calls.push_back("clearHistory");
        co_return clearHistoryAnswer;
    }
    asio::awaitable<void> setMode(FilterMode mode) override {
        calls.push_back("setMode");
        sentMode = mode;
        // The argument is stored before the refusal is thrown, so a test can still see what a
        // refused command tried to send.
        refuseIfAsked();
        co_return;
    }
    asio::awaitable<void> setPolicy(PromptPolicy policy) override {
        calls.push_back("setPolicy");
        sentPolicy = policy;
        refuseIfAsked();
        co_return;
    }
    asio::awaitable<void> setManagedRules(std::vector<Rule> rules) override {
        calls.push_back("setManagedRules");
        sentManagedRules = std::move(rules);
        refuseIfAsked();
        co_return;
    }
    asio::awaitable<void> addRule(Rule rule) override {
        calls.push_back("addRule");
        sentRule = std::move(rule);
        refuseIfAsked();
        co_return;
    }
    asio::awaitable<bool> removeRule(UUID id) override {
        calls.push_back("removeRule");
        sentRemoval = id;
        co_return removeRuleAnswer;
    }
    asio::awaitable<std::string> unlockChallenge() override {
        calls.push_back("unlockChallenge");
        co_return challenge;
    }
    asio::awaitable<UnlockResult> unlock(std::string code) override {
        calls.push_back("unlock");
        sentCode = std::move(code);
        co_return unlockAnswer;
    }
    asio::awaitable<bool> endUnlock() override {
        calls.push_back("endUnlock");
        co_return endUnlockAnswer;
    }

private:
    void refuseIfAsked() const {
        // Thrown inside the coroutine, the error reaches the awaiting command as if the filter had
        // refused.
        if (refusal) throw FilterClient::XPCError(*refusal);
    }
};

// What a command gave: its text, or the description of its failure.
struct Outcome {
    bool succeeded = false;
    std::string text;
};

inline Outcome runCommand(std::vector<std::string> command, CLIClient& client) {
    // A fresh context per call keeps commands from sharing pending work. run() returns only once
    // no work remains, which is after the spawned coroutine and its handler are done, so the
    // reference the handler captures is still alive when it writes.
    asio::io_context context;
    Outcome outcome;
    asio::co_spawn(context, CLI::run(std::move(command), client),
                   [&outcome](std::exception_ptr failure, std::string text) {
                       if (!failure) {
                           outcome = {true, std::move(text)};
                           return;
                       }
                       // Rethrowing is the way to reach the message held in an exception_ptr; the
                       // text kept is what() of the std::exception inside.
                       try {
                           std::rethrow_exception(failure);
                       } catch (const std::exception& error) {
                           outcome = {false, error.what()};
                       }
                   });
    context.run();
    return outcome;
}

} // namespace tervanquil::testing

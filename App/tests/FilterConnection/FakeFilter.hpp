/*
 * Stands in for the filter behind FilterAccess. Each override appends its name to calls, keeps
 * what it was sent in the matching sent field, and co_returns the answer field the test set. The
 * optional sent fields stay empty until their call, so a test can tell a call that was never made
 * from one made with a value. setMode, setPolicy, setManagedRules, addRule, updateRule and
 * startCapture throw XPCError with refusal, when it is set, after recording their call and
 * argument, so a refused attempt is still visible to the test.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "TervanquilApp/FilterConnection/FilterAccess.hpp"

namespace tervanquil::testing {

// The filter as a test sets it up: answers as configured and remembers what
// each operation was sent.
class FakeFilter : public FilterAccess {
public:
    // Answers.
    std::string pingText = "pong";
    // Default-constructed until a test sets it.
    FilterStatus statusValue;
    std::vector<Rule> rulesValue;
    std::vector<ConnectionRecord> historyValue;
    bool clearHistoryAnswer = true;
    bool removeRuleAnswer = true;
    bool endUnlockAnswer = true;
    std::string challenge = "ABCD-EFGH";
    UnlockResult unlockAnswer{true, "Unlocked until 10:30."};
    std::vector<AppCount> appCountsValue;
    std::string captureText = "Recording.";
    std::optional<CaptureStatus> captureStatusValue;
    // Empty unless a test fills it.
    platformkit::Bytes captureFileValue;
    // Thrown by the calls that refuse with an error, when set.
    std::optional<std::string> refusal;
    // The filter's note on the changes it makes, when set: in force, not
    // saved yet.
    std::optional<std::string> unsaved;
    // Thrown by setHistoryRetention, when set: the filter's refusal of one
    // who is no administrator.
    std::optional<std::string> retentionRefusal;
    // False: the filter does not take this user's questions.
    bool promptRegistrationAnswer = true;

    // What was sent, in order: one entry per call, its name.
    std::vector<std::string> calls;
    // The limit of the most recent history call; later calls overwrite it and nothing resets it.
    std::optional<std::int64_t> sentLimit;
    std::optional<FilterMode> sentMode;
    std::optional<PromptPolicy> sentPolicy;
    std::optional<std::vector<Rule>> sentManagedRules;
    std::optional<Rule> sentRule;
    std::optional<UUID> sentRemoval;
    std::optional<std::string> sentCode;
    std::optional<std::int64_t> sentDays;
    std::optional<CaptureRequest> sentCapture;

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
    // The mode is stored before the refusal check, so sentMode holds what was asked even when the
    // call throws. Without a refusal, it answers true with the unsaved note.
    asio::awaitable<Change> setMode(FilterMode mode) override {
        calls.push_back("setMode");
        sentMode = mode;
        refuseIfAsked();
        co_return Change{true, unsaved};
    }
    asio::awaitable<Change> setPolicy(PromptPolicy policy) override {
        calls.push_back("setPolicy");
        sentPolicy = policy;
        refuseIfAsked();
        co_return Change{true, unsaved};
    }
    // Gives no answer value; only a refusal tells the caller it failed.
    asio::awaitable<void> setManagedRules(std::vector<Rule> rules) override {
        calls.push_back("setManagedRules");
        sentManagedRules = std::move(rules);
        refuseIfAsked();
        co_return;
    }
    asio::awaitable<Change> addRule(Rule rule) override {
        calls.push_back("addRule");
        sentRule = std::move(rule);
        refuseIfAsked();
        co_return Change{true, unsaved};
    }
    // Never refuses. A false removeRuleAnswer answers false and drops the unsaved note even when
    // one is set.
    asio::awaitable<Change> removeRule(UUID id) override {
        calls.push_back("removeRule");
        sentRemoval = id;
        co_return Change{removeRuleAnswer, removeRuleAnswer ? unsaved : std::nullopt};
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
    asio::awaitable<std::vector<AppCount>> appCounts() override {
        calls.push_back("appCounts");
        co_return appCountsValue;
    }
    asio::awaitable<Change> updateRule(Rule rule) override {
        calls.push_back("updateRule");
        sentRule = std::move(rule);
        refuseIfAsked();
        co_return Change{true, unsaved};
    }
    // Refuses only through retentionRefusal and ignores refusal, so a test can refuse retention
    // changes while other changes succeed.
    asio::awaitable<bool> setHistoryRetention(std::int64_t days) override {
        calls.push_back("setHistoryRetention");
        sentDays = days;
        if (retentionRefusal) throw XPCError(*retentionRefusal);
        co_return true;
    }
    // Always answers true and records no argument.
    asio::awaitable<bool> stopCapture() override {
        calls.push_back("stopCapture");
        co_return true;
    }
    asio::awaitable<std::string> startCapture(CaptureRequest capture) override {
        calls.push_back("startCapture");
        sentCapture = std::move(capture);
        refuseIfAsked();
        co_return captureText;
    }
    asio::awaitable<std::optional<CaptureStatus>> captureStatus() override {
        calls.push_back("captureStatus");
        co_return captureStatusValue;
    }
    asio::awaitable<platformkit::Bytes> captureFile() override {
        calls.push_back("captureFile");
        co_return captureFileValue;
    }
    asio::awaitable<bool> registerPromptHandler() override {
        calls.push_back("registerPromptHandler");
        co_return promptRegistrationAnswer;
    }
    asio::awaitable<bool> registerNoticeHandler() override {
        calls.push_back("registerNoticeHandler");
        co_return true;
    }

private:
    // Called after the call and its argument are recorded, so calls and the sent fields show the
    // attempt before the throw.
    void refuseIfAsked() const {
        if (refusal) throw XPCError(*refusal);
    }
};

} // namespace tervanquil::testing

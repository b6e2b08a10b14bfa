#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

// The two interfaces between the filter and the application, declared once so
// that both sides name the same selectors.
//
// On the wire every call is answered exactly once. Structured arguments and
// replies are JSON documents (TervanquilIPC's dialect) carried as byte buffers;
// a JSON reply the filter cannot give is sent as an absent buffer. Texts, 64-bit
// signed integers and flags travel as themselves.
namespace tervanquil {

// Served by the filter on every admitted connection of the application.
namespace FilterXPCProtocol {

inline constexpr std::string_view ping = "ping:";                                // -> text
inline constexpr std::string_view registerPromptHandler = "registerPromptHandler:"; // -> flag
inline constexpr std::string_view status = "status:";                            // -> JSON FilterStatus, or absent
inline constexpr std::string_view setMode = "setMode:reply:";                    // JSON FilterMode -> flag
inline constexpr std::string_view setPolicy = "setPolicy:reply:";                // JSON PromptPolicy -> flag
inline constexpr std::string_view listRules = "listRules:";                      // -> JSON [Rule], or absent
inline constexpr std::string_view addRule = "addRule:reply:";                    // JSON Rule -> flag
inline constexpr std::string_view updateRule = "updateRule:reply:";              // JSON Rule -> flag
inline constexpr std::string_view removeRule = "removeRule:reply:";              // text UUID -> flag
inline constexpr std::string_view setManagedRules = "setManagedRules:reply:";    // JSON [Rule] -> flag
inline constexpr std::string_view recentHistory = "recentHistory:reply:";        // integer -> JSON [ConnectionRecord]
inline constexpr std::string_view clearHistory = "clearHistory:";                // -> flag
inline constexpr std::string_view appCounts = "appCounts:";                      // -> JSON [AppCount]
inline constexpr std::string_view setHistoryRetention = "setHistoryRetentionWithDays:reply:"; // integer -> flag
inline constexpr std::string_view unlockChallenge = "unlockChallenge:";          // -> text
inline constexpr std::string_view unlock = "unlock:reply:";                      // text -> flag, text
inline constexpr std::string_view endUnlock = "endUnlock:";                      // -> flag
inline constexpr std::string_view startCapture = "startCapture:reply:";          // JSON CaptureRequest -> flag, text
inline constexpr std::string_view stopCapture = "stopCapture:";                  // -> flag
inline constexpr std::string_view captureStatus = "captureStatus:";              // -> JSON CaptureStatus, or absent
inline constexpr std::string_view captureFile = "captureFile:";                  // -> bytes, or absent
inline constexpr std::string_view registerNoticeHandler = "registerNoticeHandler:"; // -> flag

} // namespace FilterXPCProtocol

// Exported by the application on its connection to the filter, so that the
// filter can ask its questions and send its block notices back over it.
class AppXPCProtocol {
public:
    static constexpr std::string_view askSelector = "ask:reply:"; // JSON PromptRequest -> JSON PromptReply
    static constexpr std::string_view blockedSelector = "blocked:"; // JSON BlockNotice, one-way

    virtual ~AppXPCProtocol() = default;

    // One PromptRequest as JSON. `reply` takes one PromptReply as JSON; it may
    // be called later and from any thread, and only its first call counts.
    // Must return at once.
    virtual void ask(std::string request, std::function<void(std::string)> reply) = 0;

    // The filter withdraws a question it no longer waits for: a change of
    // mode, rules, profile or unlock decided its flows, its time ran out, or
    // the filter is stopping. A handler that wants to hear of that takes the
    // question in this form; by default it goes to ask() above, and an answer
    // to a withdrawn question is dropped.
    struct Question {
        std::string request;
        // As ask()'s reply; true when the answer went to the filter, false
        // when the filter had withdrawn the question first.
        std::function<bool(std::string)> reply;
        // Sets what runs, once and on any thread, when the filter withdraws
        // the question: with false while it is unanswered, with true when an
        // answer had already left and crossed the withdrawal, so the filter
        // never used it. Set it before askWithdrawable() returns.
        std::function<void(std::function<void(bool answered)>)> whenWithdrawn;
    };
    virtual void askWithdrawable(Question question) {
        ask(std::move(question.request), [reply = std::move(question.reply)](std::string answer) { reply(std::move(answer)); });
    }

    // One BlockNotice as JSON. Must return at once.
    virtual void blocked(std::string notice) = 0;
};

} // namespace tervanquil

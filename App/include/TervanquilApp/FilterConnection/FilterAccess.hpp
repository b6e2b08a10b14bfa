#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "PlatformKit/Value.hpp"
#include "TervanquilCore/Model/AppCounters.hpp"
#include "TervanquilCore/Engine/FilterStatus.hpp"
#include "TervanquilCore/Engine/PromptPolicy.hpp"
#include "TervanquilCore/Model/FilterMode.hpp"
#include "TervanquilCore/Model/Rule.hpp"
#include "TervanquilCore/Model/UUID.hpp"
#include "TervanquilCore/Records/CaptureRequest.hpp"
#include "TervanquilCore/Model/ConnectionRecord.hpp"

namespace tervanquil {

// The filter as the application sees it: one operation for each operation
// the filter serves, with typed arguments and results. FilterClient
// implements it over the inter-process connection; the command-line mode,
// the window code and their tests are written against this class alone, so a
// test puts a fake filter in its place.
//
// Operations may run concurrently from any coroutine; their results may come
// in any order. Besides the errors named with each operation, an
// implementation fails an operation with its own error when the filter
// cannot be reached or answers in the wrong shape.
class FilterAccess {
public:
    // A refusal of the filter, or a usage error of the command-line mode;
    // what() is the text for the user.
    class XPCError : public std::runtime_error {
    public:
        explicit XPCError(const std::string& description) : std::runtime_error(description) {}
    };

    // The pair the filter answers to an unlock code.
    struct UnlockResult {
        bool ok = false;
        std::string message;

        bool operator==(const UnlockResult&) const = default;
    };

    // What the filter says of a change it made: it is in force; `unsaved` is
    // set when its file could not take it yet (a full disk), with the
    // filter's words for the user: it saves the change as soon as there is
    // room, and a restart before then loses it. `done` is false only for a
    // removal that found no such rule (or a managed one).
    struct Change {
        bool done = true;
        std::optional<std::string> unsaved;

        bool operator==(const Change&) const = default;
    };

    virtual ~FilterAccess() = default;

    // The filter's greeting.
    virtual asio::awaitable<std::string> ping() = 0;
    // Throws DecodingError when the reply is not a status (also when the
    // filter could not give one).
    virtual asio::awaitable<FilterStatus> status() = 0;
    // Throws DecodingError when the reply is not a list of rules.
    virtual asio::awaitable<std::vector<Rule>> rules() = 0;
    // The newest records, newest first; empty for callers who are not
    // administrators. Throws DecodingError for an undecodable reply.
    virtual asio::awaitable<std::vector<ConnectionRecord>> history(std::int64_t limit) = 0;
    // Empty for callers who are not administrators.
    virtual asio::awaitable<std::vector<AppCount>> appCounts() = 0;

    // Refused: XPCError with the filter's reason (who may not change it, or
    // what manages it); from a filter that gives none, "Not allowed: this
    // setting is managed by your organisation."
    virtual asio::awaitable<Change> setMode(FilterMode mode) = 0;
    virtual asio::awaitable<Change> setPolicy(PromptPolicy policy) = 0;
    // Refused: XPCError with the filter's reason; from a filter that gives
    // none, "Not allowed: rules are managed by your organisation."
    virtual asio::awaitable<Change> addRule(Rule rule) = 0;
    virtual asio::awaitable<Change> updateRule(Rule rule) = 0;
    // Managed rules live in the filter's memory only: nothing to save.
    virtual asio::awaitable<void> setManagedRules(std::vector<Rule> rules) = 0;
    // Not done (no such rule, a managed one) is not an error; a refusal with
    // the filter's reason is.
    virtual asio::awaitable<Change> removeRule(UUID id) = 0;

    // These four complete normally whatever the filter answers, except that
    // the first two fail with the filter's reason when it gives one for a
    // refusal. The flag is the filter's word on whether it did it, for
    // callers that report it (the command-line mode).
    virtual asio::awaitable<bool> setHistoryRetention(std::int64_t days) = 0;
    virtual asio::awaitable<bool> clearHistory() = 0;
    virtual asio::awaitable<bool> stopCapture() = 0;
    virtual asio::awaitable<bool> endUnlock() = 0;

    // The filter's text on success; refused: XPCError with the filter's text
    // unchanged.
    virtual asio::awaitable<std::string> startCapture(CaptureRequest capture) = 0;
    // None when there is no capture or the caller may not see it.
    virtual asio::awaitable<std::optional<CaptureStatus>> captureStatus() = 0;
    // The finished capture file, or empty when there is none to give.
    virtual asio::awaitable<platformkit::Bytes> captureFile() = 0;

    virtual asio::awaitable<bool> registerPromptHandler() = 0;
    virtual asio::awaitable<bool> registerNoticeHandler() = 0;

    // The one-time request code for the helpdesk.
    virtual asio::awaitable<std::string> unlockChallenge() = 0;
    // False is not an error: the message says why.
    virtual asio::awaitable<UnlockResult> unlock(std::string code) = 0;
};

} // namespace tervanquil

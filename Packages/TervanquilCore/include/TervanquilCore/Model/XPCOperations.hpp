#pragma once

#include "TervanquilCore/Model/JSONCoding.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"
#include "TervanquilCore/Model/UUID.hpp"
#include "TervanquilCore/Model/XPCProtocols.hpp"

#include <PlatformKit/Value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Every operation between the filter and the application with the C++ types
// of its argument and its reply, and the one mapping of those to the wire.
// The filter's service and the application's client both go through these
// descriptors, so neither side maps a selector or a JSON payload by hand and
// the two cannot drift apart. The wire itself is the one XPCProtocols.hpp
// describes; nothing here changes a byte of it.
//
// Only the two ends of the transport use this header, and both see every
// layer of the core; the payload types are therefore declared here, not
// included, and are complete wherever a descriptor is used.
namespace tervanquil {

struct AppCount;
struct BlockNotice;
struct CaptureRequest;
struct CaptureStatus;
struct ConnectionRecord;
struct FilterMode;
struct FilterStatus;
struct PromptPolicy;
struct PromptReply;
struct PromptRequest;
struct Rule;

namespace XPCWire {

// How one argument or one reply travels. Each wire type names the C++ type
// it carries, appends it to a call or a reply and reads it back from the
// front of one. Reading throws: platformkit::TransportError (badReply) for a
// component of the wrong kind, DecodingError for a payload that is not the
// type's JSON.

// No argument, or no reply (a one-way notice).
struct None {
    struct Type {
        bool operator==(const Type&) const = default;
    };
    static void put(platformkit::Values&, const Type&) {}
    static Type get(const platformkit::Values&, std::string_view) { return {}; }
};

struct Text {
    using Type = std::string;
    static void put(platformkit::Values& values, const Type& text) { values.emplace_back(text); }
    static Type get(const platformkit::Values& values, std::string_view selector) {
        return platformkit::textAt(values, 0, selector);
    }
};

struct Integer {
    using Type = std::int64_t;
    static void put(platformkit::Values& values, Type number) { values.emplace_back(number); }
    static Type get(const platformkit::Values& values, std::string_view selector) {
        return platformkit::integerAt(values, 0, selector);
    }
};

struct Flag {
    using Type = bool;
    static void put(platformkit::Values& values, Type flag) { values.emplace_back(flag); }
    static Type get(const platformkit::Values& values, std::string_view selector) {
        return platformkit::booleanAt(values, 0, selector);
    }
};

// A yes or no and a message for the user: the unlock and capture answers.
struct FlagAndText {
    struct Type {
        bool ok = false;
        std::string text;
        bool operator==(const Type&) const = default;
    };
    static void put(platformkit::Values& values, const Type& answer) {
        values.emplace_back(answer.ok);
        values.emplace_back(answer.text);
    }
    static Type get(const platformkit::Values& values, std::string_view selector) {
        return {platformkit::booleanAt(values, 0, selector), platformkit::textAt(values, 1, selector)};
    }
};

// A yes or no for a change, and with a no the filter's reason in words for
// the user (who may not make the change, or what manages it); with a yes, a
// text says the change is in force but not saved yet (a full disk). The text
// travels as a second component only when there is one: a peer that reads
// a bare flag reads this reply unchanged, and a bare flag from such a peer
// reads as a no without a reason.
struct FlagAndReason {
    struct Type {
        bool ok = false;
        std::string reason;
        bool operator==(const Type&) const = default;
    };
    static void put(platformkit::Values& values, const Type& answer) {
        values.emplace_back(answer.ok);
        if (!answer.reason.empty()) values.emplace_back(answer.reason);
    }
    static Type get(const platformkit::Values& values, std::string_view selector) {
        Type answer{platformkit::booleanAt(values, 0, selector), {}};
        if (values.size() > 1) {
            if (const auto* reason = std::get_if<std::string>(&values[1])) answer.reason = *reason;
        }
        return answer;
    }
};

// A rule id, as its canonical text.
struct RuleID {
    using Type = UUID;
    static void put(platformkit::Values& values, const Type& id) { values.emplace_back(id.string()); }
    static Type get(const platformkit::Values& values, std::string_view selector) {
        auto id = UUID::parse(platformkit::textAt(values, 0, selector));
        if (!id) throw DecodingError("The rule id of " + std::string(selector) + " is not a UUID.");
        return *id;
    }
};

// A JSON document that must be there. Writing one that cannot be encoded
// throws EncodingError; an absent buffer reads as an empty one, which is no
// document.
template <class T>
struct JSON {
    using Type = T;
    static void put(platformkit::Values& values, const Type& value) {
        values.emplace_back(platformkit::bytesOf(TervanquilIPC::encode(value)));
    }
    static Type get(const platformkit::Values& values, std::string_view selector) {
        const auto bytes = platformkit::bytesAt(values, 0, selector);
        return TervanquilIPC::decode<T>(bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                                                 bytes->size())
                                              : std::string_view());
    }
};

// A JSON reply the filter may not be able to give: nothing, or a value that
// cannot be encoded, travels as an absent buffer. Absent and empty both read
// as nothing.
template <class T>
struct JSONOrAbsent {
    using Type = std::optional<T>;
    static void put(platformkit::Values& values, const Type& value) {
        if (value) {
            try {
                values.emplace_back(platformkit::bytesOf(TervanquilIPC::encode(*value)));
                return;
            } catch (...) {
                // The operation's effects have happened; only its answer is lost.
            }
        }
        values.emplace_back(platformkit::Absent{});
    }
    static Type get(const platformkit::Values& values, std::string_view selector) {
        // Read where the reply holds it: a whole history is tens of megabytes.
        if (const auto* bytes = values.empty() ? nullptr : std::get_if<platformkit::Bytes>(&values[0])) {
            if (bytes->empty()) return std::nullopt;
            return TervanquilIPC::decode<T>(
                std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        }
        const auto bytes = platformkit::bytesAt(values, 0, selector);
        if (!bytes || bytes->empty()) return std::nullopt;
        return TervanquilIPC::decode<T>(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
};

// Raw bytes, or absent when there are none to give.
struct BytesOrAbsent {
    using Type = std::optional<platformkit::Bytes>;
    static void put(platformkit::Values& values, const Type& bytes) {
        if (bytes) {
            values.emplace_back(*bytes);
        } else {
            values.emplace_back(platformkit::Absent{});
        }
    }
    static Type get(const platformkit::Values& values, std::string_view selector) {
        return platformkit::bytesAt(values, 0, selector);
    }
};

} // namespace XPCWire

// One operation: its selector and how its argument and its reply travel.
template <class ArgumentWire, class ReplyWire>
struct XPCOperation {
    using Argument = typename ArgumentWire::Type;
    using Result = typename ReplyWire::Type;

    std::string_view selector;

    platformkit::Values encodeArgument(const Argument& argument) const {
        platformkit::Values values;
        ArgumentWire::put(values, argument);
        return values;
    }
    Argument decodeArgument(const platformkit::Values& values) const { return ArgumentWire::get(values, selector); }
    platformkit::Values encodeReply(const Result& result) const {
        platformkit::Values values;
        ReplyWire::put(values, result);
        return values;
    }
    Result decodeReply(const platformkit::Values& values) const { return ReplyWire::get(values, selector); }
};

// The operations the filter serves, in the protocol's order.
namespace FilterXPCOperations {

using namespace XPCWire;
namespace Selector = FilterXPCProtocol;

inline constexpr XPCOperation<None, Text> ping{Selector::ping};
inline constexpr XPCOperation<None, Flag> registerPromptHandler{Selector::registerPromptHandler};
inline constexpr XPCOperation<None, JSONOrAbsent<FilterStatus>> status{Selector::status};
inline constexpr XPCOperation<JSON<FilterMode>, FlagAndReason> setMode{Selector::setMode};
inline constexpr XPCOperation<JSON<PromptPolicy>, FlagAndReason> setPolicy{Selector::setPolicy};
inline constexpr XPCOperation<None, JSONOrAbsent<std::vector<Rule>>> listRules{Selector::listRules};
inline constexpr XPCOperation<JSON<Rule>, FlagAndReason> addRule{Selector::addRule};
inline constexpr XPCOperation<JSON<Rule>, FlagAndReason> updateRule{Selector::updateRule};
inline constexpr XPCOperation<RuleID, FlagAndReason> removeRule{Selector::removeRule};
inline constexpr XPCOperation<JSON<std::vector<Rule>>, FlagAndReason> setManagedRules{Selector::setManagedRules};
inline constexpr XPCOperation<Integer, JSONOrAbsent<std::vector<ConnectionRecord>>> recentHistory{
    Selector::recentHistory};
inline constexpr XPCOperation<None, FlagAndReason> clearHistory{Selector::clearHistory};
inline constexpr XPCOperation<None, JSONOrAbsent<std::vector<AppCount>>> appCounts{Selector::appCounts};
inline constexpr XPCOperation<Integer, FlagAndReason> setHistoryRetention{Selector::setHistoryRetention};
inline constexpr XPCOperation<None, Text> unlockChallenge{Selector::unlockChallenge};
inline constexpr XPCOperation<Text, FlagAndText> unlock{Selector::unlock};
inline constexpr XPCOperation<None, Flag> endUnlock{Selector::endUnlock};
inline constexpr XPCOperation<JSON<CaptureRequest>, FlagAndText> startCapture{Selector::startCapture};
inline constexpr XPCOperation<None, Flag> stopCapture{Selector::stopCapture};
inline constexpr XPCOperation<None, JSONOrAbsent<CaptureStatus>> captureStatus{Selector::captureStatus};
inline constexpr XPCOperation<None, BytesOrAbsent> captureFile{Selector::captureFile};
inline constexpr XPCOperation<None, Flag> registerNoticeHandler{Selector::registerNoticeHandler};

} // namespace FilterXPCOperations

// The operations the application exports back to the filter.
namespace AppXPCOperations {

using namespace XPCWire;

inline constexpr XPCOperation<JSON<PromptRequest>, JSON<PromptReply>> ask{AppXPCProtocol::askSelector};
// One-way: the filter expects no answer.
inline constexpr XPCOperation<JSON<BlockNotice>, None> blocked{AppXPCProtocol::blockedSelector};

} // namespace AppXPCOperations

} // namespace tervanquil

#pragma once

#include "TervanquilCore/Engine/AuditEvent.hpp"
#include "TervanquilCore/Unlock/Base64.hpp"
#include "TervanquilCore/Network/PropertyList.hpp"
#include "TervanquilCore/Model/FilterMode.hpp"
#include "TervanquilCore/Model/Rule.hpp"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervanquil {

// One helpdesk public key of the profile. A key of other than 32 bytes is
// kept but never verifies a code.
struct UnlockKey {
    std::optional<std::string> name; // "default" for the profile's UnlockPublicKey
    Bytes key;
    std::optional<Date> notAfter; // absent: no expiry

    bool operator==(const UnlockKey&) const = default;
};

struct ManagedPolicyReading;
struct ManagedPreferencesReading;

// What the organisation's configuration profile says. Reading is a pure
// parse that never fails: an unusable value falls back to its default and an
// unusable list entry is dropped with a warning. Two readings of the same
// dictionary are equal, which is how the filter tells a changed file from an
// unchanged one.
struct ManagedPolicy {
    using Reading = ManagedPolicyReading;

    std::vector<Rule> rules; // origin managed, stable identifiers
    std::optional<FilterMode> startMode;
    std::optional<double> promptTimeout; // seconds, finite, as read
    std::optional<Verdict> promptFallback;
    std::optional<std::int64_t> historyRetentionDays;
    std::optional<bool> endUserVisibility;
    std::vector<UnlockKey> unlockKeys;
    std::int64_t unlockMaxMinutes = 480;
    std::optional<std::string> blockMessage;
    std::int64_t blockMessageIntervalMinutes = 15;
    bool managementLifeline = true;
    LogDecisions logDecisions = LogDecisions::off;
    bool logDestinations = false;
    bool allowCapture = false;
    std::vector<std::string> warnings;
    bool isConfigured = false; // one of the profile keys is present

    static constexpr std::string_view preferencesPath = "/etc/tervanquil/managed/com.kestrelmoor.tervanquil.plist";

    ManagedPolicy() = default;
    explicit ManagedPolicy(const PlistDictionary& preferences);

    // A profile is a few keys; a file far larger is no profile.
    static constexpr std::size_t maxFileBytes = 4u << 20;

    // The file counts only when it is a regular file owned by `trustedOwner`
    // (root; the filter's own user in development mode and tests) that no
    // other user can write, in folders that are root's or that user's and
    // that no one else can write either (TrustedFile), and holds at most
    // maxFileBytes. Any other file reads as unreadable, with the reason in
    // the reading for the caller to log: the library itself logs nothing.
    static Reading read(const std::string& path, uid_t trustedOwner = 0);
    // The file's dictionary under the same checks and bound: what the
    // application's settings read, so that they and the filter count the
    // same file.
    static ManagedPreferencesReading readPreferences(const std::string& path, uid_t trustedOwner = 0);
    // The policy of read(), or ManagedPolicy() when the file is absent or unreadable.
    static ManagedPolicy load(const std::string& path, uid_t trustedOwner = 0);

    // One rule entry (a profile's ManagedRules element, a rule-set CSV row
    // as a dictionary): the managed rule it describes, or nothing when the
    // entry is unusable. The rule's identifier is stableID() of its match and
    // its creation date is 1970-01-01T00:00:00Z. A number that is missing
    // (a CSV cell that is no whole number) is any value that is no number,
    // such as an empty text: no port for Port and PortTo, an unusable entry
    // for IPVersion.
    static std::optional<Rule> rule(const PlistDictionary& entry);

    // Usable managed rules, or block-everything forced.
    bool restrictsNetwork() const;
    // EndUserVisibility when set, else not restrictsNetwork().
    bool endUserVisible() const;
    // The keys without expiry or expiring strictly after `now`, in order.
    std::vector<UnlockKey> validUnlockKeys(Date now) const;

    // A span of minutes or days from the profile as a date after `start`:
    // computed in floating point and clamped to the dates we can hold, so
    // no profile value overflows.
    static Date dateAfter(Date start, double seconds);

    // The value readers every key goes through.
    // A number (a Boolean counts as 0 or 1), or a text that is wholly a
    // number in the C locale's syntax (no white space around it).
    static std::optional<double> number(const PlistValue& value);
    // number() truncated toward zero; nothing when it is not finite or does
    // not fit 64 bits.
    static std::optional<std::int64_t> wholeNumber(const PlistValue& value);
    // A Boolean, the number 0 or 1, or (lower-cased, not trimmed) "true",
    // "yes", "1", "false", "no", "0".
    static std::optional<bool> boolean(const PlistValue& value);
    // A property-list date, an internet date-time text, or YYYY-MM-DD
    // meaning 23:59:59 UTC of that day.
    static std::optional<Date> date(const PlistValue& value);

    // SHA-256 of matchText(), first 16 bytes as they are.
    static UUID stableID(const Rule& rule);
    // verdict|app|destination|port|upper end|IP version|transport.
    static std::string matchText(const Rule& rule);

    bool operator==(const ManagedPolicy&) const = default;
};

// The result of reading the managed-preferences file. A missing file means
// no profile; an unreadable one means the policy in force stays.
struct ManagedPolicyReading {
    enum class Kind { policy, absent, unreadable };

    Kind kind = Kind::absent;
    ManagedPolicy policy; // policy only
    std::string reason;   // unreadable only: a sentence naming the file and what is wrong with it

    static ManagedPolicyReading of(ManagedPolicy policy) { return {Kind::policy, std::move(policy), {}}; }
    static ManagedPolicyReading absent() { return {Kind::absent, {}, {}}; }
    static ManagedPolicyReading unreadable(std::string reason = {}) {
        return {Kind::unreadable, {}, std::move(reason)};
    }

    bool operator==(const ManagedPolicyReading&) const = default;
};

// The dictionary of the managed-preferences file, read as for a policy.
struct ManagedPreferencesReading {
    using Kind = ManagedPolicyReading::Kind;

    Kind kind = Kind::absent;
    PlistDictionary preferences; // policy only
    std::string reason;          // unreadable only
    Bytes bytes;                 // policy only: the file as it was read
};

} // namespace tervanquil

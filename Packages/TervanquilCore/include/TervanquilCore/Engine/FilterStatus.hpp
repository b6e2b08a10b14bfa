#pragma once

#include "TervanquilCore/Engine/PromptPolicy.hpp"
#include "TervanquilCore/Model/FilterMode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervanquil {

// The filter's state as the application shows it. The reader is tolerant of
// older filters: the first eight keys are required, the later ones take the
// defaults below when missing or null (a wrong type still fails).
struct FilterStatus {
    FilterMode mode;
    PromptPolicy policy;
    std::int64_t ruleCount = 0;        // managed, lasting user and session rules
    std::int64_t managedRuleCount = 0;
    std::int64_t flowsDecided = 0;     // booked since the filter started
    std::int64_t flowsPending = 0;     // questions being resolved
    std::string extensionVersion;
    bool appConnected = false;
    bool managedPolicy = false;
    bool endUserVisible = true;
    bool modeLocked = false;
    std::optional<Date> unlockedUntil; // wall clock
    bool unlockAvailable = false;
    bool blockNotices = false;
    std::optional<double> startedAfterBoot; // seconds of the engine's monotonic clock
    // Set by the inter-process service for the asking peer, after the
    // coordinator built the status.
    bool historyAllowed = true;
    // Sentences for the user about what the filter cannot do as it should
    // (rules that are not being saved, a history that is not being written),
    // in no particular order. Left out of the JSON when empty, so an older
    // application reads the status as before.
    std::vector<std::string> warnings;
    // The days the history keeps; absent from older filters.
    std::optional<std::int64_t> retentionDays;
    // The settings the organisation's profile forces, by their profile keys
    // (the three below), which no user can change. Left out when empty.
    std::vector<std::string> lockedSettings;
    // Packets of new flows dropped before they were decided since the filter
    // started: their user had its share of flows or packets waiting for an
    // answer (Ask mode), their flow had no room left, their program could not
    // be told, or the kernel found the filter's queue full. Told here, as
    // they are booked nowhere; a program that sends again counts again.
    // Absent from older filters and from a flow source that drops none.
    std::optional<std::int64_t> flowsDroppedUnasked;
    static constexpr const char* promptTimeoutKey = "PromptTimeoutSeconds";
    static constexpr const char* promptFallbackKey = "PromptFallback";
    static constexpr const char* retentionDaysKey = "HistoryRetentionDays";
    bool locks(std::string_view key) const {
        for (const auto& locked : lockedSettings)
            if (locked == key) return true;
        return false;
    }

    bool operator==(const FilterStatus&) const = default;
};

Json toJson(const FilterStatus& status);
void fromJson(const Json& json, FilterStatus& out);

// The dropped figure as every place a user reads it words it (the status
// line, `info`, the filter's log): what it counts, singular for one: "1
// packet of a new connection dropped unasked", "36 packets of new
// connections dropped unasked". The status key keeps its older name.
std::string droppedUnaskedText(std::uint64_t packets);

} // namespace tervanquil

template <>
struct std::hash<tervanquil::FilterStatus> {
    size_t operator()(const tervanquil::FilterStatus& s) const noexcept {
        size_t seed = 0;
        tervanquil::hashCombine(seed, s.mode);
        tervanquil::hashCombine(seed, s.policy);
        tervanquil::hashCombine(seed, s.ruleCount);
        tervanquil::hashCombine(seed, s.managedRuleCount);
        tervanquil::hashCombine(seed, s.flowsDecided);
        tervanquil::hashCombine(seed, s.flowsPending);
        tervanquil::hashCombine(seed, s.extensionVersion);
        tervanquil::hashCombine(seed, s.appConnected);
        tervanquil::hashCombine(seed, s.managedPolicy);
        tervanquil::hashCombine(seed, s.endUserVisible);
        tervanquil::hashCombine(seed, s.modeLocked);
        tervanquil::hashCombine(seed, s.unlockedUntil.has_value());
        if (s.unlockedUntil) tervanquil::hashCombine(seed, s.unlockedUntil->time_since_epoch().count());
        tervanquil::hashCombine(seed, s.unlockAvailable);
        tervanquil::hashCombine(seed, s.blockNotices);
        tervanquil::hashCombine(seed, s.startedAfterBoot);
        tervanquil::hashCombine(seed, s.historyAllowed);
        for (const auto& warning : s.warnings) tervanquil::hashCombine(seed, warning);
        tervanquil::hashCombine(seed, s.retentionDays);
        for (const auto& key : s.lockedSettings) tervanquil::hashCombine(seed, key);
        tervanquil::hashCombine(seed, s.flowsDroppedUnasked);
        return seed;
    }
};

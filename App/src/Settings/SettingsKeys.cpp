/*
 * Defines the managed configuration keys the settings read, with their defaults, the floors
 * applied to values before they reach the filter, and the mapping from a start-mode choice to a
 * filter mode. Keys for enum settings store the enum's raw text and parse it back through
 * rawTextKey.
 */
#include "TervanquilApp/Settings/SettingsKeys.hpp"

#include <algorithm>
#include <cmath>

namespace tervanquil {

namespace {

// Exactly one of the raw texts, in its case; anything else is no value and
// the next source applies.
template <TextEnum E>
managedconfig::ManagedConfigKey<E> rawTextKey(std::string name, E defaultValue) {
    // The parser returns whatever fromRawValue gives for the text, and the writer stores
    // rawValue's text, so a value round-trips through the same spelling.
    return managedconfig::ManagedConfigKey<E>(
        std::move(name), defaultValue, [](std::string_view text) { return fromRawValue<E>(text); },
        [](const E& value) { return std::string(rawValue(value)); });
}

} // namespace

FilterMode filterMode(StartModeChoice choice) {
    switch (choice) {
    case StartModeChoice::monitor: return FilterMode::monitorOnly();
    case StartModeChoice::ask: return FilterMode::ask();
    case StartModeChoice::allow: return FilterMode::allowEverything();
    case StartModeChoice::block: return FilterMode::blockEverything();
    case StartModeChoice::blocklist: return FilterMode::blockList();
    }
    // Reached only by a value outside the listed choices, such as one cast from a stray integer;
    // it falls back to monitoring only.
    return FilterMode::monitorOnly();
}

namespace ManagedConfigKeys {
const managedconfig::ManagedConfigKey<StartModeChoice> startMode = rawTextKey("StartMode", StartModeChoice::monitor);
const managedconfig::ManagedConfigKey<double> promptTimeout("PromptTimeoutSeconds", 30.0);
const managedconfig::ManagedConfigKey<Verdict> promptFallback = rawTextKey("PromptFallback", Verdict::deny);
const managedconfig::ManagedConfigKey<std::int64_t> historyRetentionDays("HistoryRetentionDays", 14);
const managedconfig::ManagedConfigKey<bool> riskNoticeEveryStart("RiskNoticeEveryStart", false);
const managedconfig::ManagedConfigKey<std::string> reportFolder("ReportFolder", std::string("~/Desktop"));
} // namespace ManagedConfigKeys

namespace SettingsRanges {

double promptTimeout(double seconds) {
    // std::max would hand NaN back unchanged here, because every comparison with NaN is false, so
    // NaN is mapped to the floor first. Any value below the floor, 0 or negative, also becomes the
    // floor.
    if (std::isnan(seconds)) return sentPromptTimeoutMin;
    return std::max(seconds, sentPromptTimeoutMin);
}

// Raises a value below the floor to the floor and leaves larger values unbounded; the settings
// window caps what it shows on its own.
std::int64_t retentionDays(std::int64_t days) { return std::max<std::int64_t>(days, retentionDaysMin); }

} // namespace SettingsRanges

} // namespace tervanquil

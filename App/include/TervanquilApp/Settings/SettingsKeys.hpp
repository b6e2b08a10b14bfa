#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ManagedConfigKit/ManagedConfigKey.hpp"
#include "TervanquilCore/Model/FilterMode.hpp"
#include "TervanquilCore/Model/JSONCoding.hpp"
#include "TervanquilCore/Model/Verdict.hpp"

namespace tervanquil {

// The mode the filter starts in when a profile forces one.
enum class StartModeChoice { monitor, ask, allow, block, blocklist };

template <>
struct RawValues<StartModeChoice> {
    static constexpr std::array<std::pair<StartModeChoice, std::string_view>, 5> table{{
        {StartModeChoice::monitor, "monitor"},
        {StartModeChoice::ask, "ask"},
        {StartModeChoice::allow, "allow"},
        {StartModeChoice::block, "block"},
        {StartModeChoice::blocklist, "blocklist"},
    }};
};

// allow is Allow Everything without an end.
FilterMode filterMode(StartModeChoice choice);

// The application's settings: each one's preference name (the same for the
// user's value and the organisation's forced value), default and codec.
namespace ManagedConfigKeys {
extern const managedconfig::ManagedConfigKey<StartModeChoice> startMode;             // "StartMode"
extern const managedconfig::ManagedConfigKey<double> promptTimeout;                 // "PromptTimeoutSeconds"
extern const managedconfig::ManagedConfigKey<Verdict> promptFallback;               // "PromptFallback"
extern const managedconfig::ManagedConfigKey<std::int64_t> historyRetentionDays;    // "HistoryRetentionDays"
extern const managedconfig::ManagedConfigKey<bool> riskNoticeEveryStart;            // "RiskNoticeEveryStart"
extern const managedconfig::ManagedConfigKey<std::string> reportFolder;             // "ReportFolder"
} // namespace ManagedConfigKeys

// What the settings' controls offer. A stored value beyond them (from an
// older version, an edited file or the organisation) is shown and sent as
// stored: the filter applies it, and cutting it would prune history the
// setting keeps. The time-out below the least offered is shown as stored
// too, and sent with the filter's own floor of a tenth of a second; only a
// retention below a day is raised, for 0 days would prune the whole history.
namespace SettingsRanges {
inline constexpr int promptTimeoutMin = 5;
inline constexpr int promptTimeoutMax = 120;
inline constexpr int promptTimeoutStep = 5;
inline constexpr int retentionDaysMin = 1;
inline constexpr int retentionDaysMax = 90;

// The time-out sent, the user's or the organisation's: at least a tenth of
// a second; not a number counts as that.
inline constexpr double sentPromptTimeoutMin = 0.1;
double promptTimeout(double seconds);
// The retention sent, either's, keeps at least a day.
std::int64_t retentionDays(std::int64_t days);
} // namespace SettingsRanges

} // namespace tervanquil

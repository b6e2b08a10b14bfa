#pragma once

namespace managedconfig {
class ManagedConfig;
}

namespace tervanquil {

class FilterModel;

// The setting whose control the user just changed.
enum class ChangedSetting { none, promptTimeout, promptFallback, historyRetention };

// Hands the filter the one setting the user just changed, and the start mode
// when the organisation forces it. Returns at once. Run on the GUI thread on
// every (re)connection and after every change in the settings.
//
// The filter keeps the question policy and the retention itself, and applies
// the organisation's profile itself: a connection sends neither, so what an
// administrator set from the command line is what the next connection keeps.
// A changed time-out goes with the fallback the filter has in force (and the
// other way round), so one control's change leaves the other's value alone.
// Values go as stored, only raised to their least.
//
// The edit of the setting the user changed is sent whatever the filter will
// say, and a refusal is told to the user; the start mode goes quietly.
void pushSettings(const managedconfig::ManagedConfig& config, FilterModel& model,
                  ChangedSetting changed = ChangedSetting::none);

} // namespace tervanquil

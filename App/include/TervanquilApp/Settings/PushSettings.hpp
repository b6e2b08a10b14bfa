#pragma once

namespace managedconfig {
class ManagedConfig;
}

namespace tervanquil {

class FilterModel;

// The setting whose control the user just changed.
enum class ChangedSetting { none, promptPolicy, historyRetention };

// Hands the filter the settings it applies itself: the prompt policy and the
// history retention (as stored, only raised to their least), and the start mode only when the organisation forces
// it. Returns at once. Run on the GUI thread on every (re)connection and
// after every change in the settings.
//
// The edit of the setting the user changed is sent whatever the filter will
// say, and a refusal is told to the user. Everything else goes quietly, and
// the retention, which the filter lets only administrators change, only
// where the filter's status says this user is one: otherwise an ordinary
// user would meet a refusal at every start for a change they never made.
void pushSettings(const managedconfig::ManagedConfig& config, FilterModel& model,
                  ChangedSetting changed = ChangedSetting::none);

} // namespace tervanquil

#pragma once

namespace managedconfig {
class ManagedConfig;
}

namespace tervanquil {

class FilterModel;

// Hands the filter the settings it applies itself: the prompt policy and the
// history retention (each brought into the range its control offers), and the
// start mode only when the organisation forces it. Returns at once; the
// model's edits report their own failures. Run on the GUI thread on every
// (re)connection and after every change in the settings.
void pushSettings(const managedconfig::ManagedConfig& config, FilterModel& model);

} // namespace tervanquil

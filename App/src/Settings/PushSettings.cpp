#include "TervanquilApp/Settings/PushSettings.hpp"

#include "ManagedConfigKit/ManagedConfig.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Settings/SettingsKeys.hpp"

namespace tervanquil {

void pushSettings(const managedconfig::ManagedConfig& config, FilterModel& model) {
    model.setPolicy(PromptPolicy(SettingsRanges::promptTimeout(config[ManagedConfigKeys::promptTimeout]),
                                 config[ManagedConfigKeys::promptFallback]));
    model.setRetention(SettingsRanges::retentionDays(config[ManagedConfigKeys::historyRetentionDays]));
    // Only a forced start mode is sent: otherwise the mode is the one the
    // user last chose with the mode picker, which a reconnection must keep.
    const auto start = config.resolve(ManagedConfigKeys::startMode);
    if (start.isLocked()) model.setMode(filterMode(start.value));
}

} // namespace tervanquil

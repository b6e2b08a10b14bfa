#include "TervanquilApp/Settings/PushSettings.hpp"

#include "ManagedConfigKit/ManagedConfig.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Settings/SettingsKeys.hpp"

namespace tervanquil {

void pushSettings(const managedconfig::ManagedConfig& config, FilterModel& model, ChangedSetting changed) {
    using Asked = FilterModel::Asked;
    const auto& status = model.status();
    switch (changed) {
        case ChangedSetting::promptTimeout:
        case ChangedSetting::promptFallback: {
            // Values beyond what the controls offer go as stored; a time-out
            // keeps the filter's own floor.
            double timeout = SettingsRanges::promptTimeout(config[ManagedConfigKeys::promptTimeout]);
            Verdict fallback = config[ManagedConfigKeys::promptFallback];
            if (status && changed == ChangedSetting::promptTimeout) fallback = status->policy.fallback;
            if (status && changed == ChangedSetting::promptFallback) timeout = status->policy.timeout;
            model.setPolicy(PromptPolicy(timeout, fallback), Asked::byUser);
            break;
        }
        case ChangedSetting::historyRetention:
            // A retention at least a day.
            model.setRetention(SettingsRanges::retentionDays(config[ManagedConfigKeys::historyRetentionDays]),
                               Asked::byUser);
            break;
        case ChangedSetting::none: break;
    }
    // Only a forced start mode is sent: otherwise the mode is the one the
    // user last chose with the mode picker, which a reconnection must keep.
    const auto start = config.resolve(ManagedConfigKeys::startMode);
    if (start.isLocked()) model.setMode(filterMode(start.value), Asked::onItsOwn);
}

} // namespace tervanquil

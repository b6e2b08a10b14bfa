#include "TervanquilApp/Settings/PushSettings.hpp"

#include "ManagedConfigKit/ManagedConfig.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Settings/SettingsKeys.hpp"

namespace tervanquil {

void pushSettings(const managedconfig::ManagedConfig& config, FilterModel& model, ChangedSetting changed) {
    using Asked = FilterModel::Asked;
    const auto asked = [changed](ChangedSetting setting) {
        return changed == setting ? Asked::byUser : Asked::onItsOwn;
    };
    // Values beyond what the controls offer go as stored; a time-out keeps
    // the filter's own floor, a retention at least a day.
    model.setPolicy(PromptPolicy(SettingsRanges::promptTimeout(config[ManagedConfigKeys::promptTimeout]),
                                 config[ManagedConfigKeys::promptFallback]),
                    asked(ChangedSetting::promptPolicy));
    const bool administrator = model.status() && model.status()->historyAllowed;
    if (administrator || changed == ChangedSetting::historyRetention) {
        const auto days = config.resolve(ManagedConfigKeys::historyRetentionDays);
        model.setRetention(SettingsRanges::retentionDays(days.value), asked(ChangedSetting::historyRetention));
    }
    // Only a forced start mode is sent: otherwise the mode is the one the
    // user last chose with the mode picker, which a reconnection must keep.
    const auto start = config.resolve(ManagedConfigKeys::startMode);
    if (start.isLocked()) model.setMode(filterMode(start.value), Asked::onItsOwn);
}

} // namespace tervanquil

/*
 * Every user write and every refresh goes through advanceGeneration, which raises the counter by
 * one and emits the new value, so views re-read even when no answer changed.
 */
#include "ManagedConfigKit/ManagedConfig.hpp"

namespace managedconfig {

ManagedConfig::ManagedConfig(std::shared_ptr<const ManagedConfigSource> mdmSource,
                             UserDefaultsSettingsSource userSource, QObject* parent)
    : QObject(parent), mdmSource_(std::move(mdmSource)), userSource_(std::move(userSource)) {}

void ManagedConfig::refresh() { advanceGeneration(); }

void ManagedConfig::advanceGeneration() {
    ++generation_;
    Q_EMIT generationChanged(generation_);
}

} // namespace managedconfig

#pragma once

// moc reads no further than the class: it cannot parse the standard
// library's concepts that the key header pulls in.
#ifndef Q_MOC_RUN
#include "ManagedConfigKit/ManagedConfigKey.hpp"
#include "ManagedConfigKit/ManagedConfigSource.hpp"
#endif

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>

namespace managedconfig {

enum class ManagedConfigOrigin { mdm, userSetting, builtInDefault };

template <class T>
struct ResolvedValue {
    T value;
    ManagedConfigOrigin origin;

    // A settings screen disables the control of a locked setting.
    bool isLocked() const { return origin == ManagedConfigOrigin::mdm; }
    bool operator==(const ResolvedValue&) const = default;
};

// One answer per setting: forced, else the user's, else the default, with
// where it came from. Every resolution reads the sources anew. Views that
// show settings re-read them on generationChanged, which every write and
// refresh emits (also when the answer itself did not change).
class ManagedConfig : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 generation READ generation NOTIFY generationChanged)

public:
    ManagedConfig(std::shared_ptr<const ManagedConfigSource> mdmSource, UserDefaultsSettingsSource userSource,
                  QObject* parent = nullptr);

    template <class T>
    ResolvedValue<T> resolve(const ManagedConfigKey<T>& key) const {
        if (auto text = mdmSource_ ? mdmSource_->rawValue(key.name) : std::nullopt)
            if (auto value = key.decode(*text)) return {std::move(*value), ManagedConfigOrigin::mdm};
        if (auto text = userSource_.rawValue(key.name))
            if (auto value = key.decode(*text)) return {std::move(*value), ManagedConfigOrigin::userSetting};
        return {key.defaultValue, ManagedConfigOrigin::builtInDefault};
    }

    template <class T>
    T operator[](const ManagedConfigKey<T>& key) const {
        return resolve(key).value;
    }

    // Stored also for a forced key: it then waits until the profile stops
    // forcing the key. No value removes the user's choice.
    template <class T>
    void setUserValue(const std::optional<T>& value, const ManagedConfigKey<T>& key) {
        userSource_.setRawValue(value ? std::optional<std::string>(key.encode(*value)) : std::nullopt, key.name);
        advanceGeneration();
    }

    // Forced values are read from disk at every resolution, so there is
    // nothing to re-read; this only tells the views to look again.
    void refresh();

    qint64 generation() const { return generation_; }

Q_SIGNALS:
    void generationChanged(qint64 generation);

private:
    void advanceGeneration();

    std::shared_ptr<const ManagedConfigSource> mdmSource_;
    UserDefaultsSettingsSource userSource_;
    qint64 generation_ = 0;
};

} // namespace managedconfig

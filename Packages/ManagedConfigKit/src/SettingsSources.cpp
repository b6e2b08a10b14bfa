/*
 * Keeps the user's settings in a QSettings store and answers from a fixed table. The user source
 * writes every value as a QString and reads it back through normalizedPreferenceString, so
 * whatever type the store hands back reaches keys as text.
 */
#include "ManagedConfigKit/ManagedConfigSource.hpp"

#include <QSettings>
#include <QString>
#include <QVariant>

namespace managedconfig {

namespace {

// Converted from UTF-8 with an explicit length, so the name need not be null-terminated.
QString key(std::string_view name) { return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())); }

} // namespace

UserDefaultsSettingsSource::UserDefaultsSettingsSource()
    : defaults_(std::make_shared<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "kestrelmoor",
                                            "Tervanquil")) {}

UserDefaultsSettingsSource::UserDefaultsSettingsSource(std::shared_ptr<QSettings> defaults)
    : defaults_(std::move(defaults)) {}

std::optional<std::string> UserDefaultsSettingsSource::rawValue(std::string_view name) const {
    return normalizedPreferenceString(defaults_->value(key(name)));
}

void UserDefaultsSettingsSource::setRawValue(const std::optional<std::string>& text, std::string_view name) {
    if (text)
        defaults_->setValue(key(name), QString::fromStdString(*text));
    else
        defaults_->remove(key(name));
}

std::optional<std::string> StaticConfigSource::rawValue(std::string_view name) const {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

} // namespace managedconfig

#pragma once

#include "TervanquilCore/Network/PropertyList.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class QSettings;
class QVariant;

namespace managedconfig {

// A source of setting texts. No value means the source has nothing usable
// for that name.
class ManagedConfigSource {
public:
    virtual ~ManagedConfigSource() = default;
    virtual std::optional<std::string> rawValue(std::string_view name) const = 0;
};

// A stored preference as the text a key decodes: a text unchanged, a
// Boolean as "true" or "false", another number in decimal (a whole real
// number without its fraction, 30.0 as "30"); nothing for any other kind
// (dates, data, lists, dictionaries).
std::optional<std::string> normalizedPreferenceString(const tervanquil::PlistValue* value);
std::optional<std::string> normalizedPreferenceString(const QVariant& value);

// The values the organisation forces for a preference domain: the domain's
// file in the managed-preferences directory, read by the filter's own reader
// with its checks and bound (owned by root, in folders of root's, none of
// them writable by others; 4 MiB at most). The file is read anew for every
// name, so a profile installed or removed shows at the next resolution; a
// file that stops being one to count leaves the values last read in force,
// as the filter keeps the policy in force then.
class MDMPreferencesSource final : public ManagedConfigSource {
public:
    static constexpr std::string_view defaultDirectory = "/etc/tervanquil/managed";

    // An empty domain (an application without an identifier) never gives a
    // value; so does one that is no plain file name.
    explicit MDMPreferencesSource(std::string domain,
                                  std::filesystem::path directory = std::filesystem::path(defaultDirectory));

    const std::string& domain() const { return domain_; }
    std::filesystem::path file() const;

    std::optional<std::string> rawValue(std::string_view name) const override;
    // The forced value itself, not turned into text.
    std::optional<tervanquil::PlistValue> object(std::string_view name) const;

private:
    std::string domain_;
    std::filesystem::path directory_;
    mutable std::mutex lock_;
    mutable std::optional<tervanquil::PlistDictionary> lastTrusted_;
};

// The user's own values, kept as text in a QSettings store.
class UserDefaultsSettingsSource final : public ManagedConfigSource {
public:
    // The user's standard store: organisation "kestrelmoor", application
    // "Tervanquil", in the user's XDG configuration directory.
    UserDefaultsSettingsSource();
    explicit UserDefaultsSettingsSource(std::shared_ptr<QSettings> defaults);

    QSettings& defaults() const { return *defaults_; }

    std::optional<std::string> rawValue(std::string_view name) const override;
    // With a text, store it under the name; with none, remove the name.
    void setRawValue(const std::optional<std::string>& text, std::string_view name);

private:
    std::shared_ptr<QSettings> defaults_;
};

// A fixed table of texts.
class StaticConfigSource final : public ManagedConfigSource {
public:
    explicit StaticConfigSource(std::map<std::string, std::string, std::less<>> values = {})
        : values(std::move(values)) {}

    std::optional<std::string> rawValue(std::string_view name) const override;

    std::map<std::string, std::string, std::less<>> values;
};

} // namespace managedconfig

#include "ManagedConfigKit/ManagedConfigSource.hpp"

#include "TervanquilCore/Engine/ManagedPolicy.hpp"
#include "TervanquilCore/Network/PropertyList.hpp"

#include <mutex>

namespace managedconfig {

namespace {

bool plainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

MDMPreferencesSource::MDMPreferencesSource(std::string domain, std::filesystem::path directory)
    : domain_(std::move(domain)), directory_(std::move(directory)) {}

std::filesystem::path MDMPreferencesSource::file() const { return directory_ / (domain_ + ".plist"); }

std::optional<tervanquil::PlistValue> MDMPreferencesSource::object(std::string_view name) const {
    if (!plainFileName(domain_)) return std::nullopt;
    // The filter's own reader, with its checks and its bound, decides: the
    // settings show a profile exactly when the filter counts it.
    auto reading = tervanquil::ManagedPolicy::readPreferences(file().string());
    std::lock_guard guard(lock_);
    switch (reading.kind) {
        case tervanquil::ManagedPreferencesReading::Kind::policy: lastTrusted_ = std::move(reading.preferences); break;
        case tervanquil::ManagedPreferencesReading::Kind::absent: lastTrusted_.reset(); break;
        // As in the filter, the profile in force stays while the file
        // cannot be counted.
        case tervanquil::ManagedPreferencesReading::Kind::unreadable: break;
    }
    if (!lastTrusted_) return std::nullopt;
    const auto found = lastTrusted_->find(std::string(name));
    if (found == lastTrusted_->end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> MDMPreferencesSource::rawValue(std::string_view name) const {
    const auto value = object(name);
    return value ? normalizedPreferenceString(&*value) : std::nullopt;
}

} // namespace managedconfig

#include "ManagedConfigKit/ManagedConfigSource.hpp"

#include "TervanquilCore/Engine/ManagedPolicy.hpp"
#include "TervanquilCore/Network/PropertyList.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace managedconfig {

namespace {

// A managed-preferences file is a few keys; anything far larger is not one.
constexpr std::size_t maximumFileSize = 4 * 1024 * 1024;

// Whether the filter would trust this open file as managed preferences. The
// filter's own check decides, reached through its public reader on the file
// already open here (its /proc/self/fd link), so the file judged is the file
// read and the two readers can never disagree.
bool trustedAsManagedPreferences(int fd) {
    const std::string openFile = "/proc/self/fd/" + std::to_string(fd);
    return tervanquil::ManagedPolicy::read(openFile).kind == tervanquil::ManagedPolicyReading::Kind::policy;
}

std::optional<tervanquil::PlistDictionary> forcedPreferences(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (!trustedAsManagedPreferences(fd)) return std::nullopt;

    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + count);
        if (bytes.size() > maximumFileSize) return std::nullopt;
    }
    auto root = tervanquil::parsePropertyList(bytes);
    auto* dictionary = root ? root->get<tervanquil::PlistDictionary>() : nullptr;
    if (!dictionary) return std::nullopt;
    return std::move(*dictionary);
}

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
    const auto preferences = forcedPreferences(file());
    if (!preferences) return std::nullopt;
    const auto found = preferences->find(std::string(name));
    if (found == preferences->end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> MDMPreferencesSource::rawValue(std::string_view name) const {
    const auto value = object(name);
    return value ? normalizedPreferenceString(&*value) : std::nullopt;
}

} // namespace managedconfig

/*
 * Turns a path into a ManagedPolicy in three layers: readPreferences checks the file through
 * TrustedFile, bounds its size, reads it and parses it down to the top dictionary; read maps that
 * outcome to a policy, absent or unreadable reading; load keeps only a policy. Each refusal
 * carries a sentence naming the path and the reason.
 */
#include "TervanquilCore/Engine/ManagedPolicy.hpp"

#include "TervanquilCore/Base/TrustedFile.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

// Reading the managed-preferences file: whether it may count at all, then
// its bytes. What the values mean is ManagedPolicy.cpp's business.
namespace tervanquil {

ManagedPreferencesReading ManagedPolicy::readPreferences(const std::string& path, uid_t trustedOwner) {
    using Kind = ManagedPreferencesReading::Kind;
    const auto unreadable = [&](const std::string& what) {
        return ManagedPreferencesReading{Kind::unreadable, {}, "The managed preferences at " + path + " " + what, {}};
    };
    const TrustedFile file = TrustedFile::open(path, trustedOwner);
    // A missing file is no error: the default-constructed reading carries no reason.
    if (file.state() == TrustedFile::State::absent) return {};
    if (!file.trusted()) return unreadable("are ignored: " + file.reason() + ".");
    // maxFileBytes >> 20 gives whole MiB, so the message rounds down.
    const auto tooLarge = "are ignored: they are larger than " + std::to_string(maxFileBytes >> 20) + " MiB.";
    if (static_cast<std::size_t>(file.status().st_size) > maxFileBytes) return unreadable(tooLarge);

    Bytes bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.fd(), buffer, sizeof buffer);
        // A read interrupted by a signal is retried instead of failing.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return unreadable(std::string("cannot be read: ") + std::strerror(errno) + ".");
        if (count == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + count);
        // Grown since it was judged: bounded all the same.
        if (bytes.size() > maxFileBytes) return unreadable(tooLarge);
    }

    std::string whyNot;
    auto root = parsePropertyList(bytes, &whyNot);
    if (!root)
        return unreadable("are not a property list" + (whyNot.empty() ? std::string(".") : ": " + whyNot + "."));
    PlistDictionary* preferences = root->get<PlistDictionary>();
    if (!preferences) return unreadable("are not a property list with a dictionary at the top.");
    return {Kind::policy, std::move(*preferences), {}, std::move(bytes)};
}

ManagedPolicyReading ManagedPolicy::read(const std::string& path, uid_t trustedOwner) {
    auto reading = readPreferences(path, trustedOwner);
    switch (reading.kind) {
        case ManagedPreferencesReading::Kind::policy:
            return ManagedPolicyReading::of(ManagedPolicy(reading.preferences));
        case ManagedPreferencesReading::Kind::absent: return ManagedPolicyReading::absent();
        case ManagedPreferencesReading::Kind::unreadable: break;
    }
    return ManagedPolicyReading::unreadable(std::move(reading.reason));
}

ManagedPolicy ManagedPolicy::load(const std::string& path, uid_t trustedOwner) {
    auto reading = read(path, trustedOwner);
    // Absent and unreadable both give a default policy, so callers that need the reason must use
    // read.
    return reading.kind == ManagedPolicyReading::Kind::policy ? std::move(reading.policy) : ManagedPolicy();
}

} // namespace tervanquil

#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

// A copy of a fixture folder that only its owner can have written, for the
// files that count only so (archive keyrings, managed profiles): the
// folders above a checkout are whoever made the clone's, which a test
// cannot vouch for. The copy lives under the system's temporary folder,
// made once per fixture and process, and goes when the process ends.
inline const std::filesystem::path& trustedCopy(const std::filesystem::path& fixture) {
    struct Copies {
        std::map<std::filesystem::path, std::filesystem::path> made;
        ~Copies() {
            std::error_code ignored;
            for (const auto& [source, copy] : made) std::filesystem::remove_all(copy.parent_path(), ignored);
        }
    };
    static std::mutex lock;
    static Copies copies;
    std::lock_guard guard(lock);
    if (auto found = copies.made.find(fixture); found != copies.made.end()) return found->second;
    std::string pattern = (std::filesystem::temp_directory_path() / "tervanquil-fixture-XXXXXX").string();
    const std::filesystem::path top = ::mkdtemp(pattern.data());
    const auto copy = top / fixture.filename();
    std::filesystem::copy(fixture, copy, std::filesystem::copy_options::recursive);
    ::chmod(top.c_str(), 0755);
    ::chmod(copy.c_str(), 0755);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(copy)) {
        if (entry.is_symlink()) continue;
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    }
    return copies.made.emplace(fixture, copy).first->second;
}

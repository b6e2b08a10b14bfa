#include "Filter/DataDirectory.hpp"

#include "FilterTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tervanquil {
namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

TEST(DataDirectory, TheCreationMaskKeepsNewFilesToTheirOwner) {
    testing::TempDir dir;
    mode_t before = DataDirectory::restrictCreationMask();
    std::ofstream(dir.path() / "new.json") << "{}";
    std::filesystem::create_directory(dir.path() / "captures");
    ::umask(before);
    EXPECT_EQ(modeOf(dir.path() / "new.json"), 0600);
    EXPECT_EQ(modeOf(dir.path() / "captures"), 0700);
}

TEST(DataDirectory, RestrictsTheFilesAndTheDirectoryAndPassesOverTheRest) {
    testing::TempDir outer;
    auto data = outer.path() / "data";
    std::filesystem::create_directory(data);
    ::chmod(data.c_str(), 0755);
    for (const char* name : {"history.jsonl", "settings.json", "app-counts.json", "other.txt"}) {
        std::ofstream(data / name) << "x";
        ::chmod((data / name).c_str(), 0644);
    }
    // A link in the place of rules.json must not carry the change elsewhere.
    auto elsewhere = outer.path() / "elsewhere";
    std::ofstream(elsewhere) << "x";
    ::chmod(elsewhere.c_str(), 0644);
    std::filesystem::create_symlink(elsewhere, data / "rules.json");
    // unlock.json does not exist yet.

    DataDirectory::restrictPermissions(data);

    EXPECT_EQ(modeOf(data), 0700);
    for (const char* name : {"history.jsonl", "settings.json", "app-counts.json"}) {
        EXPECT_EQ(modeOf(data / name), 0600) << name;
    }
    EXPECT_EQ(modeOf(data / "other.txt"), 0644);
    EXPECT_EQ(modeOf(elsewhere), 0644);
    EXPECT_FALSE(std::filesystem::exists(data / "unlock.json"));
}

} // namespace
} // namespace tervanquil

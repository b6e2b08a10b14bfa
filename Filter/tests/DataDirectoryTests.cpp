/*
 * Tests DataDirectory's static helpers on real files inside a TempDir. It covers the creation
 * mask, the sweep of leftover temporary files, the tightening of modes on the known data files,
 * and the check that decides whether a directory may hold the data. Modes are read back with
 * modeOf.
 */
#include "Filter/DataDirectory.hpp"

#include "FilterTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tervanquil {
namespace {

TEST(DataDirectory, TheCreationMaskKeepsNewFilesToTheirOwner) {
    TempDir dir;
    // restrictCreationMask returns the mask it replaced. That mask is put back right after the two
    // entries are made, so later tests run with the process's own mask.
    mode_t before = DataDirectory::restrictCreationMask();
    std::ofstream(dir.path / "new.json") << "{}";
    std::filesystem::create_directory(dir.path / "captures");
    ::umask(before);
    // ofstream asks for 0666 and create_directory for 0777, so a mask that clears the group and
    // other bits leaves 0600 and 0700.
    EXPECT_EQ(modeOf(dir.path / "new.json"), 0600);
    EXPECT_EQ(modeOf(dir.path / "captures"), 0700);
}

// What a write killed midway left goes at start: the writers' own
// temporary names and nothing else, however much a person's copy looks
// like one.
TEST(DataDirectory, OnlyTheWritersOwnTemporaryNamesAreSweptAway) {
    TempDir dir;
    const auto data = dir.path / "data";
    std::filesystem::create_directories(data / "captures");
    struct Case {
        std::filesystem::path name;
        bool removed;
    };
    // The swept form, case by case: a dot, a data file's own name, ".unfinished-" and exactly six
    // letters or digits. Under captures the name is a dotted capture pcapng. A suffix of any other
    // length, another separator, a trailing extension, a missing dot or an unknown base name is
    // kept.
    const Case cases[] = {
        {".rules.json.unfinished-Ab3dE9", true},
        {".history.jsonl.unfinished-000000", true},
        {".settings.json.unfinished-zzzzzz", true},
        {".unlock.json.unfinished-a1B2c3", true},
        {".app-counts.json.unfinished-QwErTy", true},
        {".managed-profile.plist.unfinished-q1W2e3", true},
        {".distribution-packages.unfinished-x9Y8z7", true},
        {"captures/.capture-0123abcd.pcapng.unfinished-AbCdEf", true},
        // A person's copies, and the names of earlier writers.
        {".rules.json.backup", false},
        {".history.jsonl.bak001", false},
        {".settings.json.myCopy1", false},
        {".rules.json.original", false},
        {".rules.json.Ab3dEf9h", false},
        {".history.jsonl.Xy12Zq", false},
        // Near misses of the form itself.
        {".rules.json.unfinished-Ab3dE", false},
        {".rules.json.unfinished-Ab3dE9x", false},
        {".rules.json.unfinished-Ab3d-9", false},
        {".rules.json.unfinished_Ab3dE9", false},
        {"rules.json.unfinished-Ab3dE9", false},
        {".rules.json.unfinished-Ab3dE9.bak", false},
        // Of a file the filter does not write, or not where it writes it.
        {".notes.txt.unfinished-Ab3dE9", false},
        {".rules.jsonx.unfinished-Ab3dE9", false},
        {"captures/.notes.txt.unfinished-Ab3dE9", false},
        {"captures/capture-0123abcd.pcapng", false},
        {"rules.json", false},
    };
    // Every case becomes a one-byte file before the single sweep, so kept and removed names share
    // one directory.
    for (const auto& c : cases) std::ofstream(data / c.name) << "x";

    DataDirectory::removeStaleTemporaries(data);

    // Comparing absence with removed also checks that every kept file still exists after the
    // sweep.
    for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(data / c.name), c.removed) << c.name;
}

// Only the directory and the known data files change: other.txt, which the helper does not know,
// keeps 0644.
TEST(DataDirectory, RestrictsTheFilesAndTheDirectoryAndPassesOverTheRest) {
    TempDir outer;
    auto data = outer.path / "data";
    std::filesystem::create_directory(data);
    ::chmod(data.c_str(), 0755);
    for (const char* name : {"history.jsonl", "settings.json", "app-counts.json", "other.txt"}) {
        std::ofstream(data / name) << "x";
        ::chmod((data / name).c_str(), 0644);
    }
    // A link in the place of rules.json must not carry the change elsewhere.
    auto elsewhere = outer.path / "elsewhere";
    std::ofstream(elsewhere) << "x";
    ::chmod(elsewhere.c_str(), 0644);
    // rules.json is a symbolic link to a file outside the directory. elsewhere keeping 0644 shows
    // that restrictPermissions does not change modes through the link.
    std::filesystem::create_symlink(elsewhere, data / "rules.json");
    // unlock.json does not exist yet.

    DataDirectory::restrictPermissions(data);

    EXPECT_EQ(modeOf(data), 0700);
    for (const char* name : {"history.jsonl", "settings.json", "app-counts.json"}) {
        EXPECT_EQ(modeOf(data / name), 0600) << name;
    }
    EXPECT_EQ(modeOf(data / "other.txt"), 0644);
    EXPECT_EQ(modeOf(elsewhere), 0644);
    // A known data file that is missing is not created by restrictPermissions.
    EXPECT_FALSE(std::filesystem::exists(data / "unlock.json"));
}

// problem() returns std::nullopt for an acceptable directory, including one at 0755 and a path
// that does not exist yet.
TEST(DataDirectory, OnlyADirectoryOfTheFiltersOwnUserThatNobodyElseCanWriteIsUsed) {
    TempDir outer;
    const uid_t self = ::geteuid();
    auto directory = [&](const char* name, mode_t mode) {
        const auto path = outer.path / name;
        std::filesystem::create_directory(path);
        ::chmod(path.c_str(), mode);
        return path;
    };
    EXPECT_EQ(DataDirectory::problem(directory("private", 0700), self), std::nullopt);
    EXPECT_EQ(DataDirectory::problem(directory("readable", 0755), self), std::nullopt);  // restricted later
    EXPECT_EQ(DataDirectory::problem(outer.path / "not-yet", self), std::nullopt);

    std::ofstream(outer.path / "file") << "x";
    std::filesystem::create_directory_symlink(outer.path / "private", outer.path / "link");
    struct Case {
        std::filesystem::path path;
        uid_t owner;
        std::string says;
    };
    // Every message must begin with "The data directory <path> " and hold the fragment given here.
    // The mode appears as four octal digits, so 01777 reads "1777". Passing self + 1 as the owner
    // makes this process's own directory look foreign.
    const Case cases[] = {
        {directory("group-writable", 0770), self, "can be written by other users (mode 0770); make it 0700."},
        {directory("world-writable", 01777), self, "can be written by other users (mode 1777); make it 0700."},
        // Owned by this process's user, which is another than the filter's here.
        {outer.path / "private", self + 1,
         "belongs to user " + std::to_string(self) + ", not to user " + std::to_string(self + 1)},
        {outer.path / "file", self, "is not a directory."},
        {outer.path / "link", self, "is a symbolic link; name the directory itself."},
    };
    for (const auto& c : cases) {
        const auto problem = DataDirectory::problem(c.path, c.owner);
        ASSERT_TRUE(problem) << c.path;
        // rfind with a start position of 0 matches only at the front, so this is a starts-with
        // check.
        EXPECT_EQ(problem->rfind("The data directory " + c.path.string() + " ", 0), 0u) << *problem;
        EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
    }
}

} // namespace
} // namespace tervanquil

#include "OrvCore/FileIO.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include "TempDir.hpp"

namespace fs = std::filesystem;

TEST(WriteFileAtomically, CreatesParentsWithTheirModeAndReplacesWhole) {
    TempDir dir;
    auto file = dir.path / "a" / "b" / "rules.json";
    orv::writeFileAtomically(file, "first", 0600, 0700);
    EXPECT_EQ(readFile(file), "first");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir.path / "a"), 0700u);
    EXPECT_EQ(modeOf(dir.path / "a" / "b"), 0700u);

    orv::writeFileAtomically(file, "second, longer", 0644);
    EXPECT_EQ(readFile(file), "second, longer");
    EXPECT_EQ(modeOf(file), 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomically, AFailureLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    auto file = dir.path / "target";
    fs::create_directory(file);  // a folder cannot be replaced by a file
    EXPECT_THROW(orv::writeFileAtomically(file, "x"), std::system_error);
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(ReadFileNoFollow, ReadsARegularFileAndRefusesWhatWasPlantedInItsPlace) {
    TempDir dir;
    const std::string big(200000, 'x');  // more than one read
    orv::writeFileAtomically(dir.path / "file", big);
    EXPECT_EQ(orv::readFileNoFollow(dir.path / "file"), big);

    fs::create_symlink(dir.path / "file", dir.path / "link");
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);  // nobody writes: a blocking open would hang
    fs::create_directory(dir.path / "folder");
    struct Case {
        const char* name;
        int error;
    };
    const Case cases[] = {{"link", ELOOP}, {"fifo", EINVAL}, {"folder", EINVAL}, {"missing", ENOENT}};
    for (const auto& c : cases) {
        try {
            orv::readFileNoFollow(dir.path / c.name);
            ADD_FAILURE() << c.name << " was read";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.error) << c.name;
        }
    }
}

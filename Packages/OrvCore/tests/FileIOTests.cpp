/*
 * Tests writeFileAtomically and readFileNoFollow. Parent folders must be made with the given mode
 * and a file replaced whole, and a failure or a throwing producer must leave the old content and
 * no temporary. Links planted by another user must be refused, and reads must refuse anything
 * other than a regular file.
 */
#include "OrvCore/FileIO.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>

#include "TempDir.hpp"

namespace fs = std::filesystem;

TEST(WriteFileAtomically, CreatesParentsWithTheirModeAndReplacesWhole) {
    TempDir dir;
    auto file = dir.path / "a" / "b" / "rules.json";
    // The third argument is the file's mode and the fourth the mode for folders it creates, so
    // both new levels, a and b, get 0700.
    orv::writeFileAtomically(file, "first", 0600, 0700);
    EXPECT_EQ(readFile(file), "first");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir.path / "a"), 0700u);
    EXPECT_EQ(modeOf(dir.path / "a" / "b"), 0700u);

    // A rewrite with a new mode applies that mode. Finding one entry in the folder shows that no
    // temporary file remains beside the target.
    orv::writeFileAtomically(file, "second, longer", 0644);
    EXPECT_EQ(readFile(file), "second, longer");
    EXPECT_EQ(modeOf(file), 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomically, AFailureLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    auto file = dir.path / "target";
    // A folder at the target name makes the final replace fail, and the single entry counted
    // afterward shows the temporary was removed.
    fs::create_directory(file);  // a folder cannot be replaced by a file
    EXPECT_THROW(orv::writeFileAtomically(file, "x"), std::system_error);
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomically, PiecesMakeTheFileInOrderAndAProducerThatThrowsChangesNothing) {
    TempDir dir;
    auto file = dir.path / "rules.json";
    orv::writeFileAtomically(file, "old");
    // Pieces below and above a block, so both ways to the file are taken.
    const std::string large(200 * 1024, 'x');
    // The producer is handed a sink and calls it once per piece, so the file must hold the pieces
    // joined in call order.
    orv::writeFileAtomically(file, [&](const orv::ByteSink& sink) {
        for (int i = 0; i < 30000; ++i) sink("ab");
        sink(large);
        sink("end");
    });
    std::string expected;
    for (int i = 0; i < 30000; ++i) expected += "ab";
    EXPECT_EQ(readFile(file), expected + large + "end");

    EXPECT_THROW(orv::writeFileAtomically(file, [&](const orv::ByteSink& sink) {
                     sink(large);
                     throw std::runtime_error("refused halfway");
                 }),
                 std::runtime_error);
    // The throw comes after a large piece reached the sink, yet the file still holds the earlier
    // content.
    EXPECT_EQ(readFile(file), expected + large + "end");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1) << "no temporary left";
}

// Root writes a report to a path in a shared sticky folder where another
// user planted a link to a system folder. Where the kernel follows such
// links (fs.protected_symlinks=0), a missing folder below the link would be
// made in the system folder, and the file written there.
TEST(WriteFileAtomically, NoFolderOrFileThroughALinkAnotherUserPlanted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
    TempDir dir;
    const auto shared = dir.path / "tmp";
    const auto system = dir.path / "etc";
    fs::create_directories(shared);
    fs::create_directories(system);
    ::chmod(shared.c_str(), 01777);
    const auto planted = shared / "reports";
    fs::create_directory_symlink(system, planted);
    // Giving the link an owner other than the writing root is what makes it count as planted.
    ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);

    // Both a missing folder below the link and a file directly below it must fail with ELOOP and
    // leave the system folder empty.
    for (const auto& file : {planted / "new" / "report.pdf", planted / "report.pdf"}) {
        try {
            orv::writeFileAtomically(file, "history", 0600, 0755);
            ADD_FAILURE() << "written through the planted link: " << file;
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), ELOOP) << file;
        }
    }
    EXPECT_TRUE(fs::is_empty(system));

    // A link the writer made is the writer's own choice of place.
    ASSERT_EQ(::lchown(planted.c_str(), 0, 0), 0);
    // Once root owns the link, it is followed, and the new folder is made inside its target with
    // the given 0755 mode.
    orv::writeFileAtomically(planted / "new" / "report.pdf", "history", 0600, 0755);
    EXPECT_EQ(readFile(system / "new" / "report.pdf"), "history");
    EXPECT_EQ(modeOf(system / "new"), 0755u);
}

TEST(WriteFileAtomically, ALinkAtTheNameIsReplacedNotWrittenThrough) {
    TempDir dir;
    const auto elsewhere = dir.path / "passwd";
    { std::ofstream(elsewhere) << "root:x:0:0"; }
    const auto file = dir.path / "report.pdf";
    fs::create_symlink(elsewhere, file);
    // The name becomes a regular file, and the file the link pointed to keeps its content.
    orv::writeFileAtomically(file, "report", 0600);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(readFile(file), "report");
    EXPECT_EQ(readFile(elsewhere), "root:x:0:0");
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
    // A FIFO and a folder are both refused as non-regular files with EINVAL. This is distinct from
    // ELOOP for a link and ENOENT when nothing is there.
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

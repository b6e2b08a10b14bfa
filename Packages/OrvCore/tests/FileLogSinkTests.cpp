/*
 * Tests a file log sink that creates its folders and file only on the first write, appends to an
 * existing file without changing its mode, and rotates the active file into numbered older files
 * once it grows past a byte limit. It also checks that lines are dropped without any failure when
 * the location cannot be written. Each test writes events, then calls flush or lets the sink be
 * destroyed so that queued writes finish, and then inspects the files on disk.
 */
#include "OrvCore/FileLogSink.hpp"

#include <gtest/gtest.h>

#include "TempDir.hpp"

using namespace orv;
namespace fs = std::filesystem;

namespace {

// Every line is 40 bytes + line feed = 41 with this event.
LogEvent event(const std::string& message) {
    // The timestamp and other fields are fixed, so lines differ only by message length; the
    // rotation test uses one-letter messages so that every line has the same size.
    return LogEvent{std::chrono::system_clock::from_time_t(0), LogLevel::info, "c", message, "p"};
}

}  // namespace

TEST(FileLogSink, FirstWriteCreatesDirectoryAndA0644File) {
    TempDir dir;
    auto url = dir.path / "a" / "b" / "agent.log";
    // With a umask of 077, a file created with default bits would come out 0600, so the later 0644
    // check shows the sink sets the mode itself.
    mode_t old = umask(077);
    {
        FileLogSink sink(url, 1000, 2);
        EXPECT_FALSE(fs::exists(url.parent_path()));  // nothing happens before a write
        sink.write(event("hello"));
        sink.flush();
    }
    umask(old);
    EXPECT_EQ(readFile(url), event("hello").formatted() + "\n");
    EXPECT_EQ(modeOf(url), 0644u);
}

TEST(FileLogSink, RotatesOnlyPastTheLimitAndKeepsTheNumberedFiles) {
    TempDir dir;
    auto url = dir.path / "agent.log";
    const auto line = event("x").formatted() + "\n";
    const auto size = static_cast<std::int64_t>(line.size());
    // The limit is two lines, and two older files are kept.
    FileLogSink sink(url, 2 * size, 2);

    sink.write(event("x"));
    sink.write(event("x"));
    sink.flush();
    EXPECT_EQ(fs::file_size(url), static_cast<std::uintmax_t>(2 * size));  // exactly at the limit
    EXPECT_FALSE(fs::exists(dir.path / "agent.log.1"));

    sink.write(event("x"));  // past the limit: written, then rotated
    sink.flush();
    // Rotation moves the whole file, so .1 holds all three lines (3 × 41 bytes) and the active
    // file starts again empty.
    EXPECT_EQ(fs::file_size(dir.path / "agent.log.1"), static_cast<std::uintmax_t>(3 * size));
    EXPECT_EQ(fs::file_size(url), 0u);

    // The third y crosses the limit again: the x file moves to .2 and the y file becomes .1.
    for (const char* m : {"y", "y", "y"}) sink.write(event(m));
    sink.flush();
    EXPECT_NE(readFile(dir.path / "agent.log.1").find("] p y"), std::string::npos);
    EXPECT_NE(readFile(dir.path / "agent.log.2").find("] p x"), std::string::npos);

    for (const char* m : {"z", "z", "z"}) sink.write(event(m));
    sink.flush();
    // keep 2: the oldest (x) is gone, y moved to 2, z is 1.
    EXPECT_NE(readFile(dir.path / "agent.log.2").find("] p y"), std::string::npos);
    EXPECT_NE(readFile(dir.path / "agent.log.1").find("] p z"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path / "agent.log.3"));
}

TEST(FileLogSink, KeepOfOneReplacesTheSingleOlderFile) {
    TempDir dir;
    auto url = dir.path / "agent.log";
    // A 10-byte limit is smaller than one line, so each write rotates at once; with keep 1 the
    // second rotation overwrites .1.
    FileLogSink sink(url, 10, 1);
    sink.write(event("first"));
    sink.write(event("second"));
    sink.flush();
    EXPECT_NE(readFile(dir.path / "agent.log.1").find("second"), std::string::npos);
    EXPECT_EQ(readFile(dir.path / "agent.log.1").find("first"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path / "agent.log.2"));
    EXPECT_EQ(fs::file_size(url), 0u);
}

TEST(FileLogSink, AppendsToAnExistingFileAndKeepsItsMode) {
    TempDir dir;
    auto url = dir.path / "agent.log";
    { std::ofstream(url) << "old\n"; }
    // 0600 differs from the mode a new file gets, so the later check shows that an existing file's
    // mode is left alone.
    chmod(url.c_str(), 0600);
    {
        FileLogSink sink(url, 1 << 20, 3);
        sink.write(event("new"));
    }  // going away runs the queued append first
    EXPECT_EQ(readFile(url), "old\n" + event("new").formatted() + "\n");
    EXPECT_EQ(modeOf(url), 0600u);
}

TEST(FileLogSink, UnwritableLocationDropsLinesWithoutFailing) {
    TempDir dir;
    { std::ofstream(dir.path / "file") << "x"; }
    FileLogSink sink(dir.path / "file" / "agent.log", 100, 1);  // parent is a file
    sink.write(event("lost"));
    // flush returns normally even though the write could not reach a file.
    sink.flush();
    EXPECT_FALSE(fs::exists(dir.path / "file" / "agent.log"));
}

/*
 * Tests SocketLocation's two jobs: building a service's socket path and preparing the directory
 * that holds it. `path()` puts `<name>.sock` in a default directory or in one passed as the second
 * argument, and throws `SocketLocationError` for names it refuses. `prepareDirectory` creates the
 * directory with mode 0755, accepts a directory that is already in that state, and throws for a
 * world-writable directory or a symlink.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "PlatformKit/SocketLocation.hpp"
#include "TestSupport.hpp"

using namespace platformkit;
using platformkit::testing::TempDir;

TEST(SocketLocation, NamesTheServicesSocketInItsDirectory) {
    EXPECT_EQ(SocketLocation::path("T4VQ8N2KXM.com.kestrelmoor.tervanquil.xpc.57"),
              "/run/tervanquil/T4VQ8N2KXM.com.kestrelmoor.tervanquil.xpc.57.sock");
    EXPECT_EQ(SocketLocation::path("svc", "/tmp/dev"), "/tmp/dev/svc.sock");
}

TEST(SocketLocation, RefusesNamesThatWouldLeaveTheDirectory) {
    // The bad names are: empty, the dot entries, names containing a slash, an embedded NUL kept by
    // giving the length 3 explicitly, and an over-long name.
    const std::string names[] = {"", ".", "..", "../etc/x", "a/b", std::string("a\0b", 3), std::string(120, 'x')};
    for (const auto& name : names) {
        EXPECT_THROW(SocketLocation::path(name), SocketLocationError) << name;
    }
}

TEST(SocketLocation, PreparesOnlyADirectoryNobodyElseCanWrite) {
    TempDir dir;
    const auto fresh = dir.path() / "run";
    SocketLocation::prepareDirectory(fresh);
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits but keeps the setuid, setgid and sticky bits, so
    // any of those being set would also fail the check.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_NO_THROW(SocketLocation::prepareDirectory(fresh));  // again: already fine

    ::chmod(fresh.c_str(), 0777);
    // A directory that has become world-writable is refused rather than repaired.
    EXPECT_THROW(SocketLocation::prepareDirectory(fresh), SocketLocationError);

    const auto link = dir.path() / "link";
    std::filesystem::create_directory_symlink(dir.path(), link);
    // The symlink points at a real directory and is still refused.
    EXPECT_THROW(SocketLocation::prepareDirectory(link), SocketLocationError);
}

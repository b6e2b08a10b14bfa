/*
 * Checks that TrustedFile::open counts a file only when no one but root and the expected owner
 * could have placed it or any folder on its way. Each case builds a fresh tree under a temporary
 * folder and changes modes, owners, links or an access control list. It then checks the state, a
 * part of the reason, and that a descriptor exists only for a trusted file and reads the trusted
 * contents. These tests need root to hand files to other users, and skip otherwise.
 */
#include "TervanquilCore/Base/TrustedFile.hpp"

#include "../../../OrvCore/tests/TempDir.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

using tervanquil::TrustedFile;
namespace fs = std::filesystem;

namespace {

// <temp>/etc/managed/profile, root's and 0755/0644 as a package lays it,
// beside <temp>/open, a folder every user may write.
struct Tree {
    TempDir dir;
    // Members are built in declaration order, so dir exists before the paths taken from it.
    fs::path etc = dir.path / "etc", managed = etc / "managed", file = managed / "profile", open = dir.path / "open";

    Tree() {
        fs::create_directories(managed);
        fs::create_directories(open);
        std::ofstream(file) << "trusted";
        std::ofstream(open / "profile") << "planted";
        // Modes are set outright so the process umask cannot change what the cases start from.
        for (const auto& folder : {dir.path, etc, managed}) ::chmod(folder.c_str(), 0755);
        ::chmod(open.c_str(), 0777);
        ::chmod(file.c_str(), 0644);
        ::chmod((open / "profile").c_str(), 0644);
    }
};

// lchown changes a link itself, not its target, which the sticky-folder link case needs; the uid
// serves as group id too.
void own(const fs::path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

} // namespace

// Whoever may write the file or any folder on its way may put another file
// in its place; only a file no one else can have placed counts.
TEST(TrustedFile, CountsOnlyAFileThatNoOneButItsOwnerAndRootCanHavePlaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to root and to other users";
    struct Case {
        const char* what;
        std::function<void(Tree&)> make;
        TrustedFile::State state;
        // Matched as a substring; an empty reason matches any text, so those cases check only the
        // state.
        const char* reason; // a part of it
        // The owner passed to open(); 0 expects root's files, 1000 a developer's own.
        uid_t owner = 0;
    };
    const Case cases[] = {
        {"as a package lays it", [](Tree&) {}, TrustedFile::State::trusted, ""},
        {"its folder writable by every user", [](Tree& t) { ::chmod(t.managed.c_str(), 0777); },
         TrustedFile::State::untrusted, "every user can write the folder"},
        {"a folder above writable by its group, even root's",
         [](Tree& t) { ::chmod(t.etc.c_str(), 0775); }, TrustedFile::State::untrusted, "group root can write the folder"},
        {"a folder above owned by another user", [](Tree& t) { own(t.etc, 1000); }, TrustedFile::State::untrusted,
         "is owned by user 1000, not 0"},
        {"its folder sticky and root's, as /tmp", [](Tree& t) { ::chmod(t.managed.c_str(), 01777); },
         TrustedFile::State::trusted, ""},
        {"the file another user's", [](Tree& t) { own(t.file, 1000); }, TrustedFile::State::untrusted,
         "it is owned by user 1000, not 0"},
        {"the file in another user's name in a sticky folder",
         [](Tree& t) { ::chmod(t.managed.c_str(), 01777), own(t.file, 1000); }, TrustedFile::State::untrusted,
         "owned by user 1000"},
        {"the file writable by root's group", [](Tree& t) { ::chmod(t.file.c_str(), 0664); },
         TrustedFile::State::untrusted, "group root can write it"},
        {"the file writable by every user", [](Tree& t) { ::chmod(t.file.c_str(), 0646); },
         TrustedFile::State::untrusted, "every user can write it"},
        {"a folder where the file should be",
         [](Tree& t) { fs::remove(t.file), fs::create_directory(t.file); }, TrustedFile::State::untrusted,
         "not a regular file"},
        {"no file", [](Tree& t) { fs::remove(t.file); }, TrustedFile::State::absent, ""},
        {"no folder", [](Tree& t) { fs::remove_all(t.managed); }, TrustedFile::State::absent, ""},
        {"a link, in a trusted folder, to a trusted file",
         [](Tree& t) { fs::rename(t.file, t.etc / "real"), fs::create_symlink("../real", t.file); },
         TrustedFile::State::trusted, ""},
        {"a link, in a trusted folder, to a file in a folder every user can write",
         [](Tree& t) { fs::remove(t.file), fs::create_symlink(t.open / "profile", t.file); },
         TrustedFile::State::untrusted, "every user can write the folder"},
        {"a link another user put in a sticky folder",
         [](Tree& t) {
             // The real file stays root's, but the link now standing in its place will be another
             // user's in a sticky folder.
             fs::rename(t.file, t.etc / "real");
             fs::create_symlink(t.etc / "real", t.file);
             ::chmod(t.managed.c_str(), 01777);
             own(t.file, 1000);
         },
         TrustedFile::State::untrusted, "the link"},
        {"a developer's own file and folders, trusted as theirs",
         [](Tree& t) { own(t.etc, 1000), own(t.managed, 1000), own(t.file, 1000); }, TrustedFile::State::trusted, "",
         1000},
        {"a developer's file in another user's folder",
         [](Tree& t) { own(t.managed, 1001), own(t.file, 1000); }, TrustedFile::State::untrusted,
         "owned by user 1001, not 1000", 1000},
    };
    // Each case gets its own tree, so no change made by one case reaches the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        c.make(tree);
        const auto file = TrustedFile::open(tree.file, c.owner);
        EXPECT_EQ(file.state(), c.state) << file.reason();
        EXPECT_NE(file.reason().find(c.reason), std::string::npos) << file.reason();
        // A descriptor is handed out only for a trusted file, and is -1 or below for absent and
        // untrusted ones.
        EXPECT_EQ(file.fd() >= 0, c.state == TrustedFile::State::trusted);
        if (file.trusted()) {
            char text[16] = {};
            // Reads from offset 0 through the descriptor: 7 bytes of "trusted" show it is the file
            // checked, not the planted "planted".
            EXPECT_EQ(::pread(file.fd(), text, sizeof text - 1, 0), 7);
            EXPECT_STREQ(text, "trusted");
        }
    }
}

// Where an access control list lets another user write, the mode's group
// bits are only the list's mask: the refusal names the user it lets in,
// not the owning group.
TEST(TrustedFile, TheRefusalNamesTheUserAnAccessListLetsWrite) {
    // Giving files to root and writing the system ACL attribute both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to root";
    // The list as the kernel keeps it: version 2, then tag, permissions, id.
    const auto list = [](std::uint16_t userBits, std::uint16_t maskBits) {
        // The header is the version, 2, as four little-endian bytes.
        std::string bytes = {2, 0, 0, 0};
        const auto entry = [&](std::uint16_t tag, std::uint16_t bits, std::uint32_t id) {
            // An entry is the tag in the low 16 bits and the permissions in the high 16 bits, then
            // the id, each written low byte first: tag 0x02 with bits 6 gives bytes 02 00 06 00.
            for (const auto value : {std::uint32_t(tag) | std::uint32_t(bits) << 16, id})
                for (int shift = 0; shift < 32; shift += 8) bytes += char(value >> shift & 0xff);
        };
        // Entries that name no particular user or group carry the id 0xffffffff.
        entry(0x01, 7, 0xffffffff);     // the owner
        entry(0x02, userBits, 65534);  // nobody
        entry(0x04, 5, 0xffffffff);     // the owning group, no writing
        // The mask caps what named users and groups may do; with an ACL, the mode's group bits
        // show this mask.
        entry(0x10, maskBits, 0xffffffff);
        entry(0x20, 5, 0xffffffff);     // others
        return bytes;
    };
    // The expected reason uses the account's name when 65534 has one, otherwise the number.
    const passwd* nobody = ::getpwuid(65534);
    const std::string name = "user " + std::string(nobody ? nobody->pw_name : "65534");
    struct Case {
        const char* what;
        bool onTheFolder;
        std::uint16_t userBits, maskBits;
        std::string reason; // empty: trusted
    };
    // In the third case the mask 5 takes writing away from nobody's 7, so the file stays trusted.
    const Case cases[] = {
        {"on the folder", true, 7, 7, name + " can write the folder"},
        {"on the file", false, 6, 6, name + " can write it"},
        {"masked off", true, 7, 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        const auto& path = c.onTheFolder ? tree.managed : tree.file;
        const auto bytes = list(c.userBits, c.maskBits);
        // The raw attribute is refused where the file system keeps no access control lists, and
        // the test then skips.
        if (::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) != 0)
            GTEST_SKIP() << "no access control lists here: " << std::strerror(errno);
        const auto file = TrustedFile::open(tree.file);
        EXPECT_EQ(file.trusted(), c.reason.empty()) << file.reason();
        if (!c.reason.empty()) {
            EXPECT_NE(file.reason().find(c.reason), std::string::npos) << file.reason();
        }
        // With mask 7 the mode's group bits allow writing, yet the reason must not blame the
        // owning group, whose own entry is 5.
        EXPECT_EQ(file.reason().find("group"), std::string::npos) << file.reason();
    }
}

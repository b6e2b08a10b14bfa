#include "TervanquilCore/Base/PackageIndex.hpp"
#include "TervanquilCore/Base/PlatformProgram.hpp"

#include "FilterTestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tervanquil {
namespace {

const std::filesystem::path fixture = std::filesystem::path(TERVANQUIL_TEST_FIXTURES) / "dpkg-info";

TEST(PackageIndex, FindsTheOwningPackageOfListedPaths) {
    auto index = PackageIndex::build(fixture, {{"/usr/bin", "/bin"}});
    struct Case { const char* path; std::optional<std::string> owner; };
    const Case cases[] = {
        {"/bin/sleep", "coreutils"},
        {"/usr/bin/sleep", "coreutils"},                      // through the merged-/usr alias
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", "libc6"},     // ":amd64" dropped
        {"/usr/bin/ldd", "libc6"},
        {"/bin/slee", std::nullopt},
        {"/bin/sleep/", std::nullopt},
        {"/usr/bin/sleepy", std::nullopt},
        {"/usr/binx/sleep", std::nullopt},                    // not under the alias
        {"/opt/tool", std::nullopt},
        {"status", std::nullopt},                             // other files of the directory are no lists
    };
    for (const auto& c : cases) EXPECT_EQ(index.owner(c.path), c.owner) << c.path;
}

TEST(PackageIndex, WithoutTheAliasOnlyTheListedPathCounts) {
    auto index = PackageIndex::build(fixture, {});
    EXPECT_EQ(index.owner("/bin/sleep"), "coreutils");
    EXPECT_EQ(index.owner("/usr/bin/sleep"), std::nullopt);
}

TEST(PackageIndex, StaysWithinItsBoundsAndFailsSoft) {
    EXPECT_EQ(PackageIndex::build("/nonexistent/dpkg/info", {}).entryCount(), 0u);

    PackageIndex::Limits fewEntries;
    fewEntries.maxEntries = 3;
    EXPECT_LE(PackageIndex::build(fixture, {}, fewEntries).entryCount(), 3u);

    // A list larger than the bound is skipped whole, not read in part.
    PackageIndex::Limits smallLists;
    smallLists.maxListBytes = 55; // coreutils.list has 59 bytes, the libc6 list 52
    auto index = PackageIndex::build(fixture, {}, smallLists);
    EXPECT_EQ(index.owner("/bin/sleep"), std::nullopt);
    EXPECT_EQ(index.owner("/usr/bin/ldd"), "libc6");
}

TEST(PackageIndex, ListsReadSideBySideAreTakenInTheirOrder) {
    TempDir dir;
    for (int i = 0; i < 60; ++i) {
        const std::string name = "p" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        std::ofstream(dir.path / (name + ".list")) << "/\n/usr\n/usr/bin/" << name << "\n/usr/bin/shared\n";
    }
    const auto whole = PackageIndex::build(dir.path, {});
    EXPECT_EQ(whole.owner("/usr/bin/p00"), "p00");
    EXPECT_EQ(whole.owner("/usr/bin/p59"), "p59");
    // A path several packages list is the first one's, as dpkg's order has it.
    EXPECT_EQ(whole.owner("/usr/bin/shared"), "p00");

    // The bound keeps the first lists, whichever thread read them.
    PackageIndex::Limits bound;
    bound.maxEntries = 4 * 20 + 2;
    const auto cut = PackageIndex::build(dir.path, {}, bound);
    EXPECT_EQ(cut.entryCount(), 4u * 20 + 2);
    EXPECT_EQ(cut.owner("/usr/bin/p19"), "p19");
    EXPECT_EQ(cut.owner("/usr/bin/p21"), std::nullopt);
}

TEST(PackageIndex, NoticesAnInstalledPackage) {
    TempDir dir;
    std::ofstream(dir.path / "old.list") << "/usr/bin/old\n";
    auto index = PackageIndex::build(dir.path, {});
    EXPECT_FALSE(index.isStale());
    std::ofstream(dir.path / "new.list") << "/usr/bin/new\n";
    // File times can be coarse: make the change visible whatever the clock.
    std::filesystem::last_write_time(dir.path,
                                     std::filesystem::last_write_time(dir.path) + std::chrono::seconds(10));
    EXPECT_TRUE(index.isStale());
    EXPECT_EQ(index.owner("/usr/bin/new"), std::nullopt);
    EXPECT_EQ(index.rebuilt().owner("/usr/bin/new"), "new");
}

TEST(PackageIndex, MergedUsrAliasesAreTheLinksIntoUsr) {
    TempDir root;
    std::filesystem::create_directories(root.path / "usr/bin");
    std::filesystem::create_directory_symlink("usr/bin", root.path / "bin");
    std::filesystem::create_directory_symlink("/usr/lib", root.path / "lib");
    std::filesystem::create_directory_symlink("/opt/lib64", root.path / "lib64");
    std::filesystem::create_directory(root.path / "sbin");
    auto aliases = PackageIndex::mergedUsrAliases(root.path);
    ASSERT_EQ(aliases.size(), 2u);
    EXPECT_EQ(aliases[0].real, "/usr/bin");
    EXPECT_EQ(aliases[0].listed, "/bin");
    EXPECT_EQ(aliases[1].real, "/usr/lib");
    EXPECT_EQ(aliases[1].listed, "/lib");
}

// A package vouches only for a listed path whose file root owns and others
// cannot write; the status is read only for a listed path, and a status that
// cannot be read vouches for nothing.
TEST(PlatformProgram, APackageVouchesForItsListedSystemFilesOnly) {
    auto index = PackageIndex::build(fixture, {});
    const auto status = [](uid_t owner, mode_t mode) {
        struct stat result {};
        result.st_uid = owner;
        result.st_mode = mode;
        return result;
    };
    struct Case {
        const char* path;
        std::optional<struct stat> status;
        std::optional<std::string> vouching;
        bool statusAsked;
    };
    const Case cases[] = {
        {"/bin/sleep", status(0, S_IFREG | 0755), "coreutils", true},
        {"/bin/sleep", status(1000, S_IFREG | 0755), std::nullopt, true}, // a user's copy at the path
        {"/bin/sleep", status(0, S_IFREG | 0757), std::nullopt, true},    // anyone may write it
        {"/bin/sleep", status(0, S_IFDIR | 0755), std::nullopt, true},
        {"/bin/sleep", std::nullopt, std::nullopt, true},
        {"/opt/tool", status(0, S_IFREG | 0755), std::nullopt, false},
    };
    for (const auto& c : cases) {
        bool asked = false;
        const auto lazily = PlatformProgram::vouchingPackage(index, c.path, [&] {
            asked = true;
            return c.status;
        });
        const auto name = [](const std::optional<PackageIndex::Owner>& owner) {
            return owner ? std::optional<std::string>(owner->package) : std::nullopt;
        };
        EXPECT_EQ(name(lazily), c.vouching) << c.path;
        EXPECT_EQ(asked, c.statusAsked) << c.path;
        if (c.status) {
            EXPECT_EQ(name(PlatformProgram::vouchingPackage(index, c.path, *c.status)), c.vouching) << c.path;
        }
    }
}

} // namespace
} // namespace tervanquil

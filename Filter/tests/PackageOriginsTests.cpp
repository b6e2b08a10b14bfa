#include "TervanquilCore/Base/PackageIndex.hpp"
#include "TervanquilCore/Base/PackageOrigins.hpp"

#include "Filter/ProcessInspector.hpp"
#include "TervanquilCore/Model/ISODate.hpp"
#include "TervanquilCore/Model/RuleStore.hpp"

#include "FilterTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tervanquil {
namespace {

namespace fs = std::filesystem;

const fs::path apt = fs::path(TERVANQUIL_TEST_FIXTURES) / "apt";

PackageOrigins::Places fixturePlaces() {
    return {apt / "status", apt / "lists", apt / "os-release", {}};
}

// The fixture machine is Debian with the main, security (lz4) and updates
// (gzip, a Release without signature armour) archives and one vendor's.
TEST(PackageOrigins, APackageIsTheDistributionsOnlyWhenItsArchiveOffersTheInstalledBuild) {
    const auto origins = PackageOrigins::read(fixturePlaces());
    EXPECT_EQ(origins.distribution(), "debian");
    struct Case { const char* package; bool distribution; const char* why; };
    const Case cases[] = {
        {"coreutils", true, "the Debian archive offers the installed version"},
        {"libc6:amd64", true, "installed once per architecture: listed with it"},
        {"libc6", false, "dpkg never lists that one without its architecture"},
        {"securitytool", true, "from the security archive's compressed index; held counts as installed"},
        {"docpkg", true, "architecture all, from a gzip index beside a plain Release"},
        {"vendorapp", false, "a vendor's archive: its Origin is not Debian"},
        {"claimant", false, "an index whose archive has no Release file"},
        {"newertool", false, "installed version newer than the archive's"},
        {"localtool", false, "built locally: in no archive"},
        {"archtool", false, "installed for i386, the archive offers amd64"},
        {"removedtool", false, "only its configuration files are left"},
        {"absent", false, "not installed"},
    };
    for (const auto& c : cases) EXPECT_EQ(origins.isDistributions(c.package), c.distribution) << c.why;
}

TEST(PackageOrigins, AnotherDistributionOrUnreadableRecordsTrustNothing) {
    TempDir dir;
    std::ofstream(dir.path / "os-release") << "ID=ubuntu\nNAME=\"Ubuntu\"\n";
    auto places = fixturePlaces();
    places.osRelease = dir.path / "os-release";
    EXPECT_FALSE(PackageOrigins::read(places).isDistributions("coreutils")) << "Debian's archive on Ubuntu";

    // NAME serves when there is no ID; quotes and case do not matter.
    std::ofstream(dir.path / "os-release") << "NAME='debian'\n";
    EXPECT_TRUE(PackageOrigins::read(places).isDistributions("coreutils"));

    for (auto broken : {&PackageOrigins::Places::status, &PackageOrigins::Places::lists,
                        &PackageOrigins::Places::osRelease}) {
        auto missing = fixturePlaces();
        missing.*broken = dir.path / "nonexistent";
        EXPECT_FALSE(PackageOrigins::read(missing).isDistributions("coreutils")) << (missing.*broken);
    }
    EXPECT_FALSE(PackageOrigins().isDistributions("coreutils"));

    // Records anyone could have written tell nothing.
    fs::copy(apt, dir.path / "apt", fs::copy_options::recursive);
    fs::permissions(dir.path / "apt/status", fs::perms::others_write, fs::perm_options::add);
    places = {dir.path / "apt/status", dir.path / "apt/lists", dir.path / "apt/os-release", {}};
    EXPECT_FALSE(PackageOrigins::read(places).isDistributions("coreutils"));
}

TEST(PackageOrigins, AnIndexBeyondItsBoundCountsForNothing) {
    PackageOrigins::Limits small;
    small.maxIndexBytes = 200; // the main index has 370 bytes, the others less
    const auto origins = PackageOrigins::read(fixturePlaces(), small);
    EXPECT_FALSE(origins.isDistributions("coreutils"));
    EXPECT_TRUE(origins.isDistributions("securitytool"));
}

// The index is read again when apt's records change, and keeps a
// distribution package whose installed build the archive offered before: a
// published update that is not installed yet changes nothing; installing
// another build does.
TEST(PackageOrigins, ARepeatedReadFollowsTheRecordsAndKeepsTheInstalledBuild) {
    TempDir dir;
    fs::copy(apt, dir.path / "apt", fs::copy_options::recursive);
    const PackageOrigins::Places places{dir.path / "apt/status", dir.path / "apt/lists", dir.path / "apt/os-release",
                                        {}};
    auto index = PackageIndex::build(fs::path(TERVANQUIL_TEST_FIXTURES) / "dpkg-info", {}, {},
                                     PackageOrigins::read(places));
    EXPECT_EQ(index.owningPackage("/bin/sleep"), (PackageIndex::Owner{"coreutils", true}));
    EXPECT_FALSE(index.isStale());

    // File times can be coarse: make each change visible whatever the clock.
    const auto replace = [](const fs::path& file, const std::string& text) {
        std::ofstream(file.string() + ".new") << text;
        fs::rename(file.string() + ".new", file);
        fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(10));
        fs::last_write_time(file.parent_path(), fs::last_write_time(file.parent_path()) + std::chrono::seconds(10));
    };
    // The archive moves on to a newer coreutils than the installed one.
    replace(places.lists / "archive.example_debian_dists_bookworm_main_binary-amd64_Packages",
            "Package: coreutils\nVersion: 9.4-1\nArchitecture: amd64\n");
    EXPECT_TRUE(index.isStale());
    index = index.rebuilt();
    EXPECT_FALSE(index.isStale());
    EXPECT_EQ(index.owningPackage("/bin/sleep"), (PackageIndex::Owner{"coreutils", true}));
    // Read afresh, the same records show the installed build in no archive.
    EXPECT_FALSE(PackageOrigins::read(places).isDistributions("coreutils"));

    // A build from elsewhere replaces it.
    std::string status = readFile(places.status);
    status.replace(status.find("Version: 9.1-1"), 14, "Version: 9.1-1+vendor1");
    replace(places.status, status);
    EXPECT_TRUE(index.isStale());
    index = index.rebuilt();
    EXPECT_EQ(index.owningPackage("/bin/sleep"), (PackageIndex::Owner{"coreutils", false}));
}

// The filter keeps what it found across restarts: a build the archive
// offered stays the distribution's after the lists moved on, until another
// build is installed; a memory anyone could have written counts for nothing.
TEST(PackageOrigins, ARememberedBuildOutlivesARestartButNotAnotherInstall) {
    TempDir dir;
    fs::copy(apt, dir.path / "apt", fs::copy_options::recursive);
    PackageOrigins::Places places{dir.path / "apt/status", dir.path / "apt/lists", dir.path / "apt/os-release",
                                  dir.path / "data/distribution-packages"};
    EXPECT_TRUE(PackageOrigins::read(places).isDistributions("coreutils"));
    EXPECT_NE(readFile(places.remembered).find("coreutils amd64 9.1-1\n"), std::string::npos);
    EXPECT_EQ(fs::status(places.remembered).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    std::ofstream(places.lists / "archive.example_debian_dists_bookworm_main_binary-amd64_Packages")
        << "Package: coreutils\nVersion: 9.4-1\nArchitecture: amd64\n";
    EXPECT_TRUE(PackageOrigins::read(places).isDistributions("coreutils"));
    auto forgetting = places;
    forgetting.remembered.clear();
    EXPECT_FALSE(PackageOrigins::read(forgetting).isDistributions("coreutils"));

    fs::permissions(places.remembered, fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(PackageOrigins::read(places).isDistributions("coreutils"));
    fs::permissions(places.remembered, fs::perms::others_write, fs::perm_options::remove);

    std::string status = readFile(places.status);
    status.replace(status.find("Version: 9.1-1"), 14, "Version: 9.1-1+vendor1");
    std::ofstream(places.status) << status;
    EXPECT_FALSE(PackageOrigins::read(places).isDistributions("coreutils"));
    EXPECT_EQ(readFile(places.remembered).find("coreutils"), std::string::npos);
}

// What the filter makes of running programs: a package always names its
// program, but only the distribution's packages make it a platform program.
TEST(PackageOrigins, TheFilterTrustsOnlyTheDistributionsProgramsAsThePlatforms) {
    if (::geteuid() != 0) GTEST_SKIP() << "a vouched-for program must be root's file: run as root";
    TempDir dir;
    fs::create_directory(dir.path / "info");
    const auto sleepTool = fs::canonical("/bin/sleep");
    struct Case { const char* package; bool distribution; };
    const Case cases[] = {{"coreutils", true}, {"vendorapp", false}, {"localtool", false}};
    for (const auto& c : cases) {
        const fs::path tool = dir.path / c.package;
        fs::copy_file(sleepTool, tool);
        std::ofstream(dir.path / "info" / (std::string(c.package) + ".list")) << "/.\n" << tool.string() << "\n";
    }
    ProcessInspector inspector(std::make_shared<PackageIndex>(
        PackageIndex::build(dir.path / "info", {}, {}, PackageOrigins::read(fixturePlaces()))));
    for (const auto& c : cases) {
        testing::Child child(dir.path / c.package);
        ASSERT_GT(child.pid(), 0);
        ProcessIdentity identity = inspector.identity(AuditToken::of(child.pid()));
        EXPECT_EQ(identity.signingID, c.package);
        EXPECT_EQ(identity.isApple, c.distribution) << c.package;
        EXPECT_EQ(identity.teamID, std::nullopt);
    }
}

// The built-in rules against the identities the filter gives running
// programs: Tervanquil's own programs by the package that ships them, the
// distribution's by their archive, and nothing that merely looks alike.
TEST(BuiltInRules, AllowTervanquilsProgramsByTheirPackageAndNothingThatLooksLikeThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "a vouched-for program must be root's file: run as root";
    TempDir dir;
    const auto sleepTool = fs::canonical("/bin/sleep");
    const std::string own(BaselineRules::ownPackage());
    ASSERT_EQ(own, "tervanquil");
    for (const char* directory : {"info", "usr/bin", "usr/sbin", "home"}) fs::create_directories(dir.path / directory);
    const auto install = [&](const fs::path& path, const std::string& package) {
        fs::copy_file(sleepTool, dir.path / path);
        if (package.empty()) return;
        std::ofstream(dir.path / "info" / (package + ".list"), std::ios::app) << (dir.path / path).string() << "\n";
    };
    install("usr/bin/tervanquil", own);
    install("usr/sbin/tervanquil-filter", own);
    install("usr/bin/coreutils-tool", "coreutils");
    install("usr/bin/vendorapp", "vendorapp");
    install("usr/bin/lookalike", "");           // named like nothing, in no package
    install("home/tervanquil", "");             // a user's program of the same name
    install("home/planted", own);               // listed, but a user's file
    ASSERT_EQ(::chown((dir.path / "home/planted").c_str(), 65534, 65534), 0);
    ProcessInspector inspector(std::make_shared<PackageIndex>(
        PackageIndex::build(dir.path / "info", {}, {}, PackageOrigins::read(fixturePlaces()))));

    const auto rules = BaselineRules::defaults(currentDate());
    ASSERT_EQ(rules.size(), 3u);
    struct Case { const char* program; bool platform; bool tervanquil; };
    const Case cases[] = {
        {"usr/bin/tervanquil", false, true},
        {"usr/sbin/tervanquil-filter", false, true},
        {"usr/bin/coreutils-tool", true, false},
        {"usr/bin/vendorapp", false, false},
        {"usr/bin/lookalike", false, false},
        {"home/tervanquil", false, false},
        {"home/planted", false, false},
    };
    for (const auto& c : cases) {
        testing::Child child(dir.path / c.program);
        ASSERT_GT(child.pid(), 0) << c.program;
        const ProcessIdentity identity = inspector.identity(AuditToken::of(child.pid()));
        ASSERT_EQ(identity.path, (dir.path / c.program).string());
        EXPECT_EQ(rules[0].app.matches(identity), c.platform) << c.program;
        EXPECT_EQ(rules[1].app.matches(identity), c.tervanquil) << c.program;
        EXPECT_EQ(rules[2].app.matches(identity), c.tervanquil) << c.program;
    }
}

} // namespace
} // namespace tervanquil

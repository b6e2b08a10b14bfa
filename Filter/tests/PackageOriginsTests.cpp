#include "TervanquilCore/Base/PackageIndex.hpp"
#include "TervanquilCore/Base/PackageOrigins.hpp"

#include "Filter/ProcessInspector.hpp"
#include "TervanquilCore/Model/ISODate.hpp"
#include "TervanquilCore/Model/RuleStore.hpp"

#include "FilterTestSupport.hpp"
#include "../../Packages/OrvCore/tests/TrustedCopy.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace tervanquil {
namespace {

namespace fs = std::filesystem;

// The keyrings count only where nobody but root can have put them.
const fs::path& apt = trustedCopy(fs::path(TERVANQUIL_TEST_FIXTURES) / "apt");

// The records of a machine like the fixture's under `root`; the archive
// keyrings hold the fixture's test keys (throwaway ed25519 keys made with
// `gpg --quick-gen-key` for these files, whose secret halves were not kept:
// a fixture that needs a new signature needs new keys).
PackageOrigins::Places placesIn(const fs::path& root, fs::path remembered = {}) {
    return {root / "status", root / "lists", root / "os-release", std::move(remembered), root / "keyrings",
            root / "trusted.gpg.d"};
}

PackageOrigins::Places fixturePlaces() { return placesIn(apt); }

// The fixture machine is Debian with the main, security (lz4) and updates
// (gzip, a Release with a detached signature) archives, signed by test keys
// in its archive keyring and in a part of it in trusted.gpg.d, one vendor's
// archive, and archives that call themselves Debian's: signed by another
// key (one apt trusts for the vendor, and one the keyring package lists as
// removed), unsigned, or changed after signing.
TEST(PackageOrigins, APackageIsTheDistributionsOnlyWhenItsArchiveOffersTheInstalledBuild) {
    if (!fs::exists("/usr/bin/gpgv")) GTEST_SKIP() << "gpgv is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "the fixture's keyrings count only as root's files: run as root";
    const auto origins = PackageOrigins::read(fixturePlaces());
    EXPECT_EQ(origins.distribution(), "debian");
    struct Case { const char* package; bool distribution; const char* why; };
    const Case cases[] = {
        {"coreutils", true, "the Debian archive offers the installed version"},
        {"libc6:amd64", true, "installed once per architecture: listed with it"},
        {"libc6", false, "dpkg never lists that one without its architecture"},
        {"securitytool", true, "from the security archive's compressed index, signed by a key of a keyring part; "
                               "held counts as installed"},
        {"docpkg", true, "architecture all, from a gzip index beside a Release and its detached signature"},
        {"pointtool", true, "the main suite offers the installed build, the security archive a newer one"},
        {"impostortool", false, "Origin: Debian, signed by a key that is not the distribution's"},
        {"unsignedtool", false, "Origin: Debian, with no signature"},
        {"alteredtool", false, "Origin: Debian, changed after the distribution's key signed it"},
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
    if (::geteuid() != 0) GTEST_SKIP() << "the fixture's keyrings count only as root's files: run as root";
    TempDir dir;
    std::ofstream(dir.path / "os-release") << "ID=ubuntu\nNAME=\"Ubuntu\"\n";
    auto places = fixturePlaces();
    places.osRelease = dir.path / "os-release";
    EXPECT_FALSE(PackageOrigins::read(places).isDistributions("coreutils")) << "Debian's archive on Ubuntu";

    // NAME serves when there is no ID; quotes and case do not matter.
    std::ofstream(dir.path / "os-release") << "NAME='debian'\n";
    EXPECT_TRUE(PackageOrigins::read(places).isDistributions("coreutils"));

    for (auto broken : {&PackageOrigins::Places::status, &PackageOrigins::Places::lists,
                        &PackageOrigins::Places::osRelease, &PackageOrigins::Places::keyrings}) {
        auto missing = fixturePlaces();
        missing.*broken = dir.path / "nonexistent";
        EXPECT_FALSE(PackageOrigins::read(missing).isDistributions("coreutils")) << (missing.*broken);
    }
    EXPECT_FALSE(PackageOrigins().isDistributions("coreutils"));

    // Records and keyrings anyone could have written tell nothing.
    fs::copy(apt, dir.path / "apt", fs::copy_options::recursive);
    places = placesIn(dir.path / "apt");
    for (const char* file : {"status", "keyrings/debian-archive-keyring.gpg"}) {
        fs::permissions(dir.path / "apt" / file, fs::perms::others_write, fs::perm_options::add);
        EXPECT_FALSE(PackageOrigins::read(places).isDistributions("coreutils")) << file;
        fs::permissions(dir.path / "apt" / file, fs::perms::others_write, fs::perm_options::remove);
    }
}

TEST(PackageOrigins, AnIndexBeyondItsBoundCountsForNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "the fixture's keyrings count only as root's files: run as root";
    PackageOrigins::Limits small;
    small.maxIndexBytes = 200; // the main index has 370 bytes, the others less
    const auto origins = PackageOrigins::read(fixturePlaces(), small);
    EXPECT_FALSE(origins.isDistributions("coreutils"));
    EXPECT_TRUE(origins.isDistributions("securitytool"));
}

// A keyring vouches only when root alone can have put it in place: owned by
// root and writable by no one else, in folders that are root's and that no
// one else can write, up to "/". Otherwise anyone could swap in a keyring
// of their own and sign an archive that calls itself Debian's.
TEST(PackageOrigins, AKeyringCountsOnlyWhenRootAloneCanHavePlacedIt) {
    if (!fs::exists("/usr/bin/gpgv")) GTEST_SKIP() << "gpgv is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the keyrings to root and to other users";
    const auto chown = [](const fs::path& path, uid_t uid) { ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path; };
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make; // on the copy of the fixture
        const char* package;                       // whose archive that keyring signs
        bool distribution;
    };
    const Case cases[] = {
        {"as the keyring package lays them", [](const fs::path&) {}, "coreutils", true},
        {"the keyring owned by uid 1000",
         [&](const fs::path& root) { chown(root / "keyrings/debian-archive-keyring.gpg", 1000); }, "coreutils", false},
        {"the keyring writable by its group",
         [](const fs::path& root) { ::chmod((root / "keyrings/debian-archive-keyring.gpg").c_str(), 0664); },
         "coreutils", false},
        {"the keyring in a folder every user can write",
         [](const fs::path& root) { ::chmod((root / "keyrings").c_str(), 0777); }, "coreutils", false},
        {"a folder above the keyrings every user can write",
         [](const fs::path& root) { ::chmod(root.c_str(), 0777); }, "coreutils", false},
        {"a keyring part owned by uid 1000",
         [&](const fs::path& root) { chown(root / "trusted.gpg.d/debian-archive-security.gpg", 1000); },
         "securitytool", false},
        {"the folder of the parts every user can write",
         [](const fs::path& root) { ::chmod((root / "trusted.gpg.d").c_str(), 0777); }, "securitytool", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ::chmod(dir.path.c_str(), 0755);
        const fs::path root = dir.path / "apt";
        fs::copy(apt, root, fs::copy_options::recursive);
        ::chmod(root.c_str(), 0755);
        c.make(root);
        EXPECT_EQ(PackageOrigins::read(placesIn(root)).isDistributions(c.package), c.distribution);
    }
}

// Forgeries that pass every check before gpgv (a Release in its place,
// saying Origin: Debian, beside the archive's own index, with the files
// gpgv needs there), so that only gpgv's refusal keeps them out: the
// archive's own signed text with the signature cut off, and the text
// beside a good signature by the distribution's key of another file.
TEST(PackageOrigins, AReleaseThatGpgvRefusesCountsForNothing) {
    if (!fs::exists("/usr/bin/gpgv")) GTEST_SKIP() << "gpgv is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "the fixture's keyrings count only as root's files: run as root";
    const std::string main = "archive.example_debian_dists_bookworm_";
    const std::string signedText = readFile(apt / "lists" / (main + "InRelease"));
    const auto signature = signedText.find("-----BEGIN PGP SIGNATURE-----");
    ASSERT_NE(signature, std::string::npos);
    const std::string body = signedText.substr(signedText.find("\n\n") + 2, signature - signedText.find("\n\n") - 2);
    ASSERT_TRUE(body.starts_with("Origin: Debian\n")) << body;
    const std::string otherFilesSignature =
        readFile(apt / "lists" / "archive.example_debian_dists_bookworm-updates_Release.gpg");
    struct Case {
        const char* what;
        std::map<std::string, std::string> files; // in place of the InRelease
        bool distribution;
    };
    const Case cases[] = {
        {"as the distribution signed it", {{"InRelease", signedText}}, true},
        {"its signature cut off", {{"InRelease", signedText.substr(0, signature)}}, false},
        {"beside another file's good signature", {{"Release", body}, {"Release.gpg", otherFilesSignature}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::copy(apt, dir.path / "apt", fs::copy_options::recursive);
        const auto places = placesIn(dir.path / "apt");
        fs::remove(places.lists / (main + "InRelease"));
        for (const auto& [name, text] : c.files) std::ofstream(places.lists / (main + name)) << text;
        EXPECT_EQ(PackageOrigins::read(places).isDistributions("coreutils"), c.distribution);
    }
}

// The index is read again when apt's records change, and keeps a
// distribution package whose installed build the archive offered before: a
// published update that is not installed yet changes nothing; installing
// another build does.
TEST(PackageOrigins, ARepeatedReadFollowsTheRecordsAndKeepsTheInstalledBuild) {
    if (::geteuid() != 0) GTEST_SKIP() << "the fixture's keyrings count only as root's files: run as root";
    TempDir dir;
    fs::copy(apt, dir.path / "apt", fs::copy_options::recursive);
    const auto places = placesIn(dir.path / "apt");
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

    // The archive's Release is replaced by one signed by another key, and
    // the next build it lists is installed: the signature is looked at
    // again, and the new build is not the distribution's.
    replace(places.lists / "archive.example_debian_dists_bookworm_InRelease",
            readFile(places.lists / "impostor.example_debian_dists_bookworm_InRelease"));
    std::string installed = readFile(places.status);
    installed.replace(installed.find("Version: 9.1-1"), 14, "Version: 9.4-1");
    replace(places.status, installed);
    index = index.rebuilt();
    EXPECT_EQ(index.owningPackage("/bin/sleep"), (PackageIndex::Owner{"coreutils", false}));
    installed.replace(installed.find("Version: 9.4-1"), 14, "Version: 9.1-1");
    replace(places.status, installed);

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
    if (::geteuid() != 0) GTEST_SKIP() << "the fixture's keyrings count only as root's files: run as root";
    TempDir dir;
    fs::copy(apt, dir.path / "apt", fs::copy_options::recursive);
    auto places = placesIn(dir.path / "apt", dir.path / "data/distribution-packages");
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

    // A memory from before archives had to be signed by the distribution.
    const std::string memory = readFile(places.remembered);
    std::ofstream(places.remembered) << memory.substr(memory.find('\n') + 1);
    EXPECT_FALSE(PackageOrigins::read(places).isDistributions("coreutils"));
    std::ofstream(places.remembered) << memory;

    std::string status = readFile(places.status);
    status.replace(status.find("Version: 9.1-1"), 14, "Version: 9.1-1+vendor1");
    std::ofstream(places.status) << status;
    EXPECT_FALSE(PackageOrigins::read(places).isDistributions("coreutils"));
    EXPECT_EQ(readFile(places.remembered).find("coreutils"), std::string::npos);
}

// A shell command's standard output.
std::string outputOf(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// This machine's own records as the filter reads them, against apt's word:
// every package that apt can update (a newer build offered) and a few that
// every Debian system has count exactly when an archive at debian.org still
// offers the installed build, in whichever suite (the main one keeps a point
// release's build after the security archive offers the next). A build that
// no list offers any more cannot be told from a vendor's unless the filter
// saw it offered before (the remembered builds, not used here).
TEST(PackageOrigins, ThisMachinesInstalledDistributionBuildsCountWhileANewerOneIsOffered) {
    const auto lists = outputOf("ls /var/lib/apt/lists 2>/dev/null | grep -c 'debian.org_.*InRelease$'");
    if (std::atoi(lists.c_str()) == 0 || outputOf(". /etc/os-release && echo $ID") != "debian\n" ||
        !fs::exists("/usr/bin/apt-cache") || !fs::exists("/usr/bin/gpgv"))
        GTEST_SKIP() << "Skipped: not a Debian machine with apt's lists of debian.org (apt-get update)";
    const auto origins = PackageOrigins::read(PackageOrigins::Places{});
    std::string names = "dpkg coreutils gpgv";
    std::istringstream upgradable(outputOf("apt list --upgradable 2>/dev/null"));
    for (std::string line; std::getline(upgradable, line);) {
        if (auto slash = line.find('/'); slash != std::string::npos) names += " " + line.substr(0, slash);
    }
    std::map<std::string, std::pair<std::string, std::string>> installed; // name: list name, version
    std::istringstream query(outputOf("dpkg-query -W -f '${Package} ${binary:Package} ${Version}\\n' " + names));
    for (std::string name, listName, version; query >> name >> listName >> version;) {
        // dpkg lists a package by its bare name unless it is Multi-Arch: same.
        if (!fs::exists("/var/lib/dpkg/info/" + listName + ".list")) listName = name;
        installed[name] = {listName, version};
    }
    std::set<std::string> offered; // "name version" from a debian.org list
    std::istringstream madison(outputOf("apt-cache madison " + names));
    for (std::string line; std::getline(madison, line);) {
        std::vector<std::string> fields;
        for (std::size_t start = 0, bar; start != std::string::npos; start = bar == std::string::npos ? bar : bar + 1) {
            bar = line.find('|', start);
            std::string field = line.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            field.erase(0, field.find_first_not_of(' '));
            field.erase(field.find_last_not_of(' ') + 1);
            fields.push_back(field);
        }
        if (fields.size() == 3 && fields[2].find("debian.org/") != std::string::npos &&
            fields[2].ends_with(" Packages"))
            offered.insert(fields[0] + " " + fields[1]);
    }
    ASSERT_TRUE(installed.contains("dpkg"));
    int counted = 0;
    for (const auto& [name, build] : installed) {
        const bool expected = offered.contains(name + " " + build.second);
        EXPECT_EQ(origins.isDistributions(build.first), expected) << build.first << " " << build.second;
        counted += expected;
    }
    std::cout << "[   FORM   ] " << counted << " of " << installed.size()
              << " packages (dpkg, coreutils, gpgv and the upgradable ones) have their build offered" << std::endl;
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

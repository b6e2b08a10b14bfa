#include "Filter/ProcessInspector.hpp"

#include "FilterTestSupport.hpp"
#include "../../Packages/OrvCore/tests/TrustedCopy.hpp"
#include "ProcFS.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace tervanquil {
namespace {

const std::filesystem::path fixture = std::filesystem::path(TERVANQUIL_TEST_FIXTURES) / "dpkg-info";
// The machine's sleep, wherever the merged /usr puts it.
const std::filesystem::path sleepTool = std::filesystem::canonical("/bin/sleep");

// Debian's coreutils, as apt's records of the fixture machine tell.
std::shared_ptr<const PackageIndex> fixtureIndex() {
    const auto& apt = trustedCopy(std::filesystem::path(TERVANQUIL_TEST_FIXTURES) / "apt");
    const PackageOrigins::Places places{apt / "status",   apt / "lists",         apt / "os-release", {},
                                        apt / "keyrings", apt / "trusted.gpg.d"};
    return std::make_shared<PackageIndex>(
        PackageIndex::build(fixture, {{"/usr/bin", "/bin"}}, {}, PackageOrigins::read(places)));
}

ProcessIdentity unknownIdentity() {
    ProcessIdentity identity;
    identity.path = "unknown";
    return identity;
}

TEST(ProcessInspector, TokensOfTheWrongSizeAreUnknownAndNotCached) {
    ProcessInspector inspector(fixtureIndex());
    std::vector<std::uint8_t> shortToken(31), longToken(33);
    EXPECT_EQ(inspector.identity(std::optional<std::span<const std::uint8_t>>{}), unknownIdentity());
    EXPECT_EQ(inspector.identity(std::optional<std::span<const std::uint8_t>>{shortToken}), unknownIdentity());
    EXPECT_EQ(inspector.identity(std::optional<std::span<const std::uint8_t>>{longToken}), unknownIdentity());
    EXPECT_EQ(inspector.identity(std::optional<AuditToken>{}), unknownIdentity());
    EXPECT_EQ(inspector.cacheSize(), 0u);
}

TEST(ProcessInspector, APackagedToolIsNamedByItsPackage) {
    testing::Child child(sleepTool);
    ASSERT_GT(child.pid(), 0);
    auto token = AuditToken::of(child.pid());
    ASSERT_TRUE(token);
    ProcessInspector inspector(fixtureIndex());

    ProcessIdentity identity = inspector.identity(token);
    EXPECT_EQ(identity.pid, child.pid());
    EXPECT_EQ(identity.path, sleepTool.string());
    EXPECT_EQ(identity.signingID, "coreutils");
    EXPECT_TRUE(identity.isApple);
    EXPECT_EQ(identity.bundleID, std::nullopt);
    EXPECT_EQ(identity.teamID, std::nullopt);

    // The second lookup is answered from the cache: the process is gone, yet
    // its token still names it.
    child.reap();
    EXPECT_EQ(inspector.identity(token), identity);
    EXPECT_EQ(inspector.cacheSize(), 1u);
    // A fresh inspector finds only the number.
    ProcessInspector fresh(fixtureIndex());
    ProcessIdentity gone = fresh.identity(token);
    EXPECT_EQ(gone.path, "pid " + std::to_string(token->pid()));
    EXPECT_EQ(gone.signingID, std::nullopt);
    EXPECT_FALSE(gone.isApple);
}

TEST(ProcessInspector, AReusedProcessIdDoesNotInheritTheIdentity) {
    testing::Child child(sleepTool);
    auto token = AuditToken::of(child.pid());
    ASSERT_TRUE(token);
    // A token from an earlier process that had the same id: other start time.
    AuditToken earlier = AuditToken::make(child.pid(), token->startTime() - 1);
    ProcessInspector inspector(fixtureIndex());
    ProcessIdentity identity = inspector.identity(earlier);
    EXPECT_EQ(identity.pid, child.pid());
    EXPECT_EQ(identity.path, "pid " + std::to_string(child.pid()));
    EXPECT_EQ(identity.signingID, std::nullopt);
    EXPECT_FALSE(identity.isApple);
    // The live process's own token is a different entry.
    EXPECT_EQ(inspector.identity(token).path, sleepTool.string());
    EXPECT_EQ(inspector.cacheSize(), 2u);
}

TEST(ProcessInspector, OnlyAListedFileThatRootOwnsAndOthersCannotWriteIsVouchedFor) {
    TempDir dir;
    auto tool = dir.path / "tool";
    std::filesystem::copy_file(sleepTool, tool);
    auto info = dir.path / "info";
    std::filesystem::create_directory(info);
    std::ofstream(info / "toolpkg.list") << "/.\n" << tool.string() << "\n";
    auto listed = std::make_shared<PackageIndex>(PackageIndex::build(info, {}));
    const bool root = ::geteuid() == 0;

    struct Case { std::shared_ptr<const PackageIndex> index; mode_t mode; bool vouched; const char* what; };
    const Case cases[] = {
        {fixtureIndex(), 0755, false, "not in any package"},
        {listed, 0757, false, "listed but writable by others"},
        {listed, 0775, root, "listed, writable by its group"},
        {listed, 0755, root, "listed and, when root runs the tests, root's"},
    };
    for (const auto& c : cases) {
        std::filesystem::permissions(tool, static_cast<std::filesystem::perms>(c.mode));
        testing::Child child(tool);
        ASSERT_GT(child.pid(), 0) << c.what;
        ProcessInspector inspector(c.index);
        ProcessIdentity identity = inspector.identity(AuditToken::of(child.pid()));
        EXPECT_EQ(identity.path, tool.string()) << c.what;
        EXPECT_EQ(identity.signingID, c.vouched ? std::optional<std::string>("toolpkg") : std::nullopt) << c.what;
        EXPECT_FALSE(identity.isApple) << c.what << ": a package of no archive";
        EXPECT_EQ(identity.bundleID, std::nullopt) << c.what;
        EXPECT_EQ(identity.teamID, std::nullopt) << c.what;
    }
}

ExecutableId fileOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return ExecutableId::of(status);
}

// What the flow source gives when the BPF program saw the process reach
// out: the file it ran then, and its parent.
AuditToken recordedToken(pid_t pid, std::uint32_t startTime, const std::filesystem::path& file, pid_t parent = 0,
                         std::uint32_t parentStart = 0) {
    return AuditToken::make(pid, startTime, fileOf(file), parent, parentStart);
}

// Waits until the process runs `file` (it gets there through other programs).
bool runs(pid_t pid, const std::filesystem::path& file) {
    for (int i = 0; i < 500; ++i) {
        struct stat status {};
        const auto exe = "/proc/" + std::to_string(pid) + "/exe";
        if (::stat(exe.c_str(), &status) == 0 && ExecutableId::of(status) == fileOf(file)) return true;
        ::usleep(10000);
    }
    return false;
}

TEST(ProcessInspector, APathCountsOnlyWhenTheFileThereIsTheFileTheProcessRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "Skipped: a mount namespace of its own needs root";
    TempDir dir;
    // A listed, root-owned tool, and a program of the user's own that a
    // mount namespace puts at the tool's path.
    const auto tool = dir.path / "tool";
    const auto impostor = dir.path / "impostor";
    std::filesystem::copy_file(sleepTool, tool);
    std::filesystem::copy_file(sleepTool, impostor);
    auto info = dir.path / "info";
    std::filesystem::create_directory(info);
    std::ofstream(info / "toolpkg.list") << "/.\n" << tool.string() << "\n";
    auto listed = std::make_shared<PackageIndex>(PackageIndex::build(info, {}));

    testing::Child wearing("/usr/bin/unshare",
                           {"--mount", "--propagation", "private", "/bin/sh", "-c",
                            "mount --bind '" + impostor.string() + "' '" + tool.string() + "' && exec '" +
                                tool.string() + "' 30"});
    ASSERT_GT(wearing.pid(), 0);
    ASSERT_TRUE(runs(wearing.pid(), impostor)) << "the impostor did not start";
    testing::Child real(tool);
    ASSERT_TRUE(runs(real.pid(), tool));

    struct Case {
        const char* what;
        AuditToken token;
        std::string path;
        bool vouched;
    };
    const auto started = [](pid_t pid) { return *processStartTime(pid); };
    const Case cases[] = {
        {"the tool itself", AuditToken::make(real.pid(), started(real.pid())), tool.string(), true},
        {"the tool, as the BPF program saw it", recordedToken(real.pid(), started(real.pid()), tool), tool.string(),
         true},
        {"the impostor", AuditToken::make(wearing.pid(), started(wearing.pid())),
         tool.string() + " (not the file at this path)", false},
        {"the impostor, as the BPF program saw it", recordedToken(wearing.pid(), started(wearing.pid()), impostor),
         tool.string() + " (not the file at this path)", false},
    };
    ProcessInspector inspector(listed);
    for (const auto& c : cases) {
        const ProcessIdentity identity = inspector.identity(c.token);
        EXPECT_EQ(identity.path, c.path) << c.what;
        EXPECT_EQ(identity.signingID, c.vouched ? std::optional<std::string>("toolpkg") : std::nullopt) << c.what;
        // The package is of no archive: never the distribution's, whoever runs it.
        EXPECT_FALSE(identity.isApple) << c.what;
    }
    // Every view names the program by its display name: it says so too.
    EXPECT_EQ(inspector.identity(cases[3].token).displayName(), "tool (not the file at this path)");
    // The impostor's file is not learnt under the tool's path: run from
    // where it really is, it is named by that path.
    testing::Child plain(impostor);
    ASSERT_TRUE(runs(plain.pid(), impostor));
    EXPECT_EQ(inspector.identity(recordedToken(plain.pid(), started(plain.pid()), impostor)).path, impostor.string());
}

TEST(ProcessInspector, TheRecordedFileNamesTheProgramWhateverTheProcessDidSince) {
    TempDir dir;
    const auto tool = dir.path / "tool";
    std::filesystem::copy_file(sleepTool, tool);
    const auto self = std::filesystem::canonical("/proc/self/exe");
    const pid_t gone = 2000000001; // beyond any pid_max: no such process
    const std::uint32_t ourStart = *processStartTime(::getpid());

    ProcessInspector inspector(fixtureIndex());
    testing::Child child(sleepTool);
    ASSERT_TRUE(runs(child.pid(), sleepTool));
    // Learnt once from the living process...
    EXPECT_EQ(inspector.identity(recordedToken(child.pid(), *processStartTime(child.pid()), sleepTool)).path,
              sleepTool.string());
    testing::Child toolChild(tool);
    ASSERT_TRUE(runs(toolChild.pid(), tool));
    const auto toolToken = recordedToken(toolChild.pid(), *processStartTime(toolChild.pid()), tool);
    EXPECT_EQ(inspector.identity(toolToken).path, tool.string());
    EXPECT_EQ(inspector.executablesKnown(), 2u);
    // A file that another process, no parent of the gone one, runs (made
    // while the tool's inode is in use, so it cannot get its number).
    const auto helper = dir.path / "helper";
    std::filesystem::copy_file(sleepTool, helper);
    testing::Child helperChild(helper);
    ASSERT_TRUE(runs(helperChild.pid(), helper));
    toolChild.reap();
    // ...and the file at the path then replaced: the path no longer names
    // the program the gone process ran.
    std::filesystem::copy_file(sleepTool, dir.path / "other");
    std::filesystem::rename(dir.path / "other", tool);

    struct Case {
        const char* what;
        AuditToken token;
        std::string path;
    };
    const Case cases[] = {
        // Gone by the time it is looked at, as a short-lived child is.
        {"a gone process of a known file", recordedToken(gone, 1, sleepTool), sleepTool.string()},
        {"a gone child whose parent runs the same file", recordedToken(gone, 1, self, ::getpid(), ourStart),
         self.string()},
        {"a gone process of a file that another process runs", recordedToken(gone, 1, helper), helper.string()},
        {"a gone child of a file that no process runs", recordedToken(gone, 1, tool, ::getpid(), ourStart),
         "pid 2000000001"},
        {"a gone process of a file since replaced at its path", toolToken, "pid " + std::to_string(toolToken.pid())},
    };
    for (const auto& c : cases) EXPECT_EQ(inspector.identity(c.token).path, c.path) << c.what;
    // An id taken since by another process that runs the same file, never
    // seen before (another start time): the file is what counts, so it is
    // named at once, not only once a look through /proc is due again.
    const auto unseen = dir.path / "unseen";
    std::filesystem::copy_file(sleepTool, unseen);
    testing::Child unseenChild(unseen);
    ASSERT_TRUE(runs(unseenChild.pid(), unseen));
    EXPECT_EQ(
        inspector.identity(recordedToken(unseenChild.pid(), *processStartTime(unseenChild.pid()) - 1, unseen)).path,
        unseen.string());
    // The packaged file keeps its package, process or not.
    const auto packaged = inspector.identity(recordedToken(gone, 1, sleepTool));
    EXPECT_EQ(packaged.pid, gone);
    EXPECT_EQ(packaged.signingID, "coreutils");
    EXPECT_TRUE(packaged.isApple);

    // A living process that ran another file since it reached out (here:
    // the token says it ran this test, it runs sleep) is not named by what
    // it runs now, but by the file it ran, which this test's process runs.
    ProcessInspector fresh(fixtureIndex());
    EXPECT_EQ(fresh.identity(recordedToken(child.pid(), *processStartTime(child.pid()), self)).path, self.string());
}

TEST(ProcessInspector, AFileReplacedAtItsPathIsNoticedByEveryFlowReadAfterIt) {
    // A flow source that shares the checks of a batch of flows read before
    // it looks: a replacement is missed only by the flows of the batch that
    // looked before it, never by a later batch, a flow looked at alone, or
    // another thread.
    enum class After { sameBatch, nextBatch, endOfBatch, otherThread };
    struct Case {
        const char* what;
        After after;
        bool noticed;
    };
    const Case cases[] = {
        {"a flow of the batch that looked before the replacement", After::sameBatch, false},
        {"a flow of the next batch", After::nextBatch, true},
        {"a flow looked at alone once the batch is answered", After::endOfBatch, true},
        {"a flow another thread looks at meanwhile", After::otherThread, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto tool = dir.path / "tool";
        std::filesystem::copy_file(sleepTool, tool);
        ProcessInspector inspector(fixtureIndex());
        testing::Child child(tool);
        ASSERT_TRUE(runs(child.pid(), tool));
        const auto token = recordedToken(child.pid(), *processStartTime(child.pid()), tool);
        // Known by its path first, then checked at its path for the batch.
        ASSERT_EQ(inspector.identity(token).path, tool.string());
        inspector.shareChecks();
        ASSERT_EQ(inspector.identity(token).path, tool.string()) << c.what;
        std::filesystem::copy_file(sleepTool, dir.path / "update");
        std::filesystem::rename(dir.path / "update", tool);

        std::string path;
        switch (c.after) {
            case After::sameBatch: path = inspector.identity(token).path; break;
            case After::nextBatch:
                inspector.shareChecks();
                path = inspector.identity(token).path;
                break;
            case After::endOfBatch:
                inspector.endSharedChecks();
                path = inspector.identity(token).path;
                break;
            case After::otherThread: std::thread([&] { path = inspector.identity(token).path; }).join(); break;
        }
        inspector.endSharedChecks();
        EXPECT_EQ(path, c.noticed ? tool.string() + std::string(ProcessInspector::notTheFileAtPath) : tool.string())
            << c.what;
    }
}

TEST(ProcessInspector, AKnownFilesPackageFollowsThePackagesAndTheFilesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "Skipped: only root makes a file that a package may vouch for";
    TempDir dir;
    const auto tool = dir.path / "tool";
    std::filesystem::copy_file(sleepTool, tool);
    const auto info = dir.path / "info";
    std::filesystem::create_directory(info);
    std::ofstream(info / "toolpkg.list") << "/.\n" << tool.string() << "\n";
    ProcessInspector inspector(std::make_shared<PackageIndex>(PackageIndex::build(info, {})));
    testing::Child child(tool);
    ASSERT_TRUE(runs(child.pid(), tool));
    const auto token = recordedToken(child.pid(), *processStartTime(child.pid()), tool);
    EXPECT_EQ(inspector.identity(token).signingID, "toolpkg");
    const pid_t gone = 2000000001;
    EXPECT_EQ(inspector.identity(recordedToken(gone, 1, tool)).signingID, "toolpkg") << "known by its file";

    // Others may write it now: no package vouches for it any more.
    std::filesystem::permissions(tool, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    EXPECT_EQ(inspector.identity(recordedToken(gone, 1, tool)).signingID, std::nullopt);
    std::filesystem::permissions(tool, std::filesystem::perms::others_write, std::filesystem::perm_options::remove);
    // The package is removed: once the index is read again, neither.
    std::filesystem::remove(info / "toolpkg.list");
    inspector.refreshPackages();
    const auto unlisted = inspector.identity(recordedToken(gone, 1, tool));
    EXPECT_EQ(unlisted.path, tool.string());
    EXPECT_EQ(unlisted.signingID, std::nullopt);
    EXPECT_FALSE(unlisted.isApple);
}

TEST(ProcessInspector, CacheIsEmptiedWholeBeyondItsLimit) {
    ProcessInspector inspector(fixtureIndex());
    // Process ids beyond any pid_max: every lookup is a quick miss.
    const pid_t base = 2000000000;
    for (pid_t i = 0; i <= static_cast<pid_t>(ProcessInspector::cacheLimit); ++i) {
        inspector.identity(AuditToken::make(base + i, 1));
    }
    EXPECT_EQ(inspector.cacheSize(), ProcessInspector::cacheLimit + 1);
    inspector.identity(AuditToken::make(base - 1, 1));
    EXPECT_EQ(inspector.cacheSize(), 1u);
}

TEST(ProcessInspector, AnExecutableNamedByAFlowFileIsLookedUpByItsPath) {
    ProcessInspector inspector(fixtureIndex());
    ProcessIdentity packaged = inspector.identityOfExecutable(4242, sleepTool.string());
    EXPECT_EQ(packaged.pid, 4242);
    EXPECT_EQ(packaged.path, sleepTool.string());
    EXPECT_EQ(packaged.signingID, "coreutils");
    EXPECT_TRUE(packaged.isApple);
    ProcessIdentity missing = inspector.identityOfExecutable(7, "/nonexistent/tool");
    EXPECT_EQ(missing.path, "/nonexistent/tool");
    EXPECT_EQ(missing.signingID, std::nullopt);
    EXPECT_FALSE(missing.isApple);
    EXPECT_EQ(inspector.cacheSize(), 0u);
}

// Waits until the process has `file` mapped executable (the loader maps
// the program it was asked to run after exec). The loader first maps the
// whole file read-only and only then its code over part of it: a process
// looked at in between has no code but the loader's own to tell what it
// loaded.
bool maps(pid_t pid, const std::filesystem::path& file) {
    const std::string ending = " " + file.string();
    for (int i = 0; i < 500; ++i) {
        std::istringstream table(readFile("/proc/" + std::to_string(pid) + "/maps"));
        for (std::string line; std::getline(table, line);) {
            // start-end perms offset device inode path
            const auto perms = line.find(' ') + 1;
            if (line.ends_with(ending) && line.size() > perms + 2 && line[perms + 2] == 'x') return true;
        }
        ::usleep(10000);
    }
    return false;
}

// Anyone may run any file through the dynamic loader, by any link to it
// (`/lib64/ld-linux-x86-64.so.2 ./tool`): the process's executable is then
// the loader, a file of the distribution's libc6. Such a process is no
// program of libc6's and not the loader's path: it is named by the file it
// loaded, marked as not verified, with no package, whether the flow source
// recorded the file or not; the path's denials still reach the tool.
TEST(ProcessInspector, AProgramRunThroughTheDynamicLoaderIsNamedByWhatItLoadedAndNotVouchedFor) {
    const auto loaders = ProcessInspector::loadersOfThisMachine();
    ASSERT_FALSE(loaders.empty()) << "the filter's own program interpreter";
    const std::filesystem::path loader = loaders.front().path;
    const auto loaderFile = std::filesystem::canonical(loader);
    TempDir dir;
    const auto tool = dir.path / "tool";
    std::filesystem::copy_file(sleepTool, tool);
    // libc6 lists the loader, and the fixture's archive offers libc6.
    std::filesystem::create_directory(dir.path / "info");
    std::filesystem::copy_file(fixture / "coreutils.list", dir.path / "info" / "coreutils.list");
    std::ofstream(dir.path / "info" / "libc6:amd64.list") << loader.string() << "\n" << loaderFile.string() << "\n";
    const auto& apt = trustedCopy(std::filesystem::path(TERVANQUIL_TEST_FIXTURES) / "apt");
    const auto index = std::make_shared<PackageIndex>(PackageIndex::build(
        dir.path / "info", {{"/usr/bin", "/bin"}}, {},
        PackageOrigins::read({apt / "status", apt / "lists", apt / "os-release", {}, apt / "keyrings",
                              apt / "trusted.gpg.d"})));
    ASSERT_EQ(index->owningPackage(loaderFile.string()), (PackageIndex::Owner{"libc6", ::geteuid() == 0}));

    struct Case {
        const char* what;
        std::filesystem::path program;
        bool recorded;
    };
    const Case cases[] = {
        {"a user's tool, the file recorded", tool, true},
        {"a user's tool, as /proc shows it", tool, false},
        {"the distribution's sleep, the file recorded", sleepTool, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessInspector inspector(index);
        testing::Child child(loader, {c.program.string(), "30"});
        ASSERT_TRUE(maps(child.pid(), c.program));
        const auto started = *processStartTime(child.pid());
        const auto identity = inspector.identity(c.recorded ? recordedToken(child.pid(), started, loaderFile)
                                                            : AuditToken::make(child.pid(), started));
        EXPECT_EQ(identity.pid, child.pid());
        EXPECT_EQ(identity.path, c.program.string() + std::string(ProcessInspector::loadedNotVerified));
        EXPECT_EQ(identity.signingID, std::nullopt);
        EXPECT_FALSE(identity.isApple);
        EXPECT_EQ(claimedPath(identity), c.program.string()) << "the tool's denials reach it";
        EXPECT_EQ(inspector.executablesKnown(), 0u) << "the loader is never known by its path";
    }

    // Gone before it was looked at: the loader, marked, still no package.
    ProcessInspector inspector(index);
    const auto gone = inspector.identity(recordedToken(2000000001, 1, loaderFile));
    EXPECT_EQ(gone.path, loader.string() + std::string(ProcessInspector::loadedNotVerified));
    EXPECT_EQ(gone.signingID, std::nullopt);
    EXPECT_FALSE(gone.isApple);
    // A flow file naming the loader.
    EXPECT_EQ(inspector.identityOfExecutable(7, loader.string()).signingID, std::nullopt);
}

// A package index in `dir` where libc6, which the fixture's archive
// offers, lists `loader` as its file.
std::shared_ptr<const PackageIndex> indexListingTheLoader(const TempDir& dir, const std::filesystem::path& loader) {
    std::filesystem::create_directory(dir.path / "info");
    std::ofstream(dir.path / "info" / "libc6:amd64.list") << loader.string() << "\n";
    const auto& apt = trustedCopy(std::filesystem::path(TERVANQUIL_TEST_FIXTURES) / "apt");
    return std::make_shared<PackageIndex>(PackageIndex::build(
        dir.path / "info", {}, {},
        PackageOrigins::read({apt / "status", apt / "lists", apt / "os-release", {}, apt / "keyrings",
                              apt / "trusted.gpg.d"})));
}

// What `inspector` makes of `tool` run through the loader at `runner`, with
// the file the kernel recorded for it, or as /proc shows it.
ProcessIdentity runThrough(ProcessInspector& inspector, const std::filesystem::path& runner,
                           const std::filesystem::path& tool, std::optional<std::filesystem::path> recorded) {
    testing::Child child(runner, {tool.string(), "30"});
    EXPECT_TRUE(maps(child.pid(), tool));
    const auto started = processStartTime(child.pid()).value_or(0);
    return inspector.identity(recorded ? recordedToken(child.pid(), started, *recorded)
                                       : AuditToken::make(child.pid(), started));
}

// A copy of this machine's loader in a folder of its own, as a package
// would put it, and a copy of sleep beside the folder.
struct LoaderCopy {
    std::filesystem::path machineLoader =
        std::filesystem::canonical(ProcessInspector::loadersOfThisMachine().front().path);
    TempDir dir;
    std::filesystem::path folder = dir.path / "lib";
    std::filesystem::path loader = folder / "ld-linux-test.so.2";
    std::filesystem::path tool = dir.path / "tool";

    LoaderCopy() {
        std::filesystem::create_directory(folder);
        std::filesystem::copy_file(machineLoader, loader);
        std::filesystem::copy_file(sleepTool, tool);
    }
};

// An update of libc6 renames a new loader over the old one's path while the
// filter runs. A program run through the new file is no program of libc6's
// either, without a restart; and the file the loader was before (still run
// by processes, here by a link of its own) stays a loader.
TEST(ProcessInspector, TheLoaderIsTheFileAtItsPathNowAndTheFilesItWasBefore) {
    const LoaderCopy copy;
    const auto& [machineLoader, dir, folder, loader, tool] = copy;
    const auto earlier = dir.path / "earlier-loader";
    ASSERT_EQ(::link(loader.c_str(), earlier.c_str()), 0);
    const auto index = indexListingTheLoader(dir, loader);
    ProcessInspector inspector(index, {folder.string()});

    // As dpkg puts the new file in place: beside it, then renamed over it.
    const auto incoming = folder / ".ld-linux-test.so.2.dpkg-new";
    std::filesystem::copy_file(machineLoader, incoming);
    std::filesystem::rename(incoming, loader);
    ASSERT_NE(fileOf(loader), fileOf(earlier));

    struct Case {
        const char* what;
        std::filesystem::path runner;
        bool recorded;
    };
    const Case cases[] = {
        {"through the new loader, the file recorded", loader, true},
        {"through the new loader, as /proc shows it", loader, false},
        {"through the loader it replaced", earlier, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::Child child(c.runner, {tool.string(), "30"});
        ASSERT_TRUE(maps(child.pid(), tool));
        const auto started = *processStartTime(child.pid());
        const auto identity = inspector.identity(c.recorded ? recordedToken(child.pid(), started, c.runner)
                                                            : AuditToken::make(child.pid(), started));
        EXPECT_EQ(identity.path, tool.string() + std::string(ProcessInspector::loadedNotVerified));
        EXPECT_EQ(identity.signingID, std::nullopt);
        EXPECT_FALSE(identity.isApple);
    }
    EXPECT_EQ(inspector.identityOfExecutable(7, loader.string()).signingID, std::nullopt);
}

// Root binds another copy of the loader over its path: no entry of the
// folder changes, the mount table does. A program run through the file
// there now is no program of libc6's either, though the filter had looked
// at the loader's path before the mount. The mount is made in a mount
// namespace of the test's own, where nothing else sees it.
TEST(ProcessInspector, AFileBoundOverALoadersPathIsALoaderToo) {
    if (::geteuid() != 0) GTEST_SKIP() << "Skipped: binding a file over another needs root";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "Skipped: no mount namespace of the test's own: " << std::strerror(errno);
    const LoaderCopy copy;
    const auto& [machineLoader, dir, folder, loader, tool] = copy;
    const auto bound = dir.path / "bound-loader";
    std::filesystem::copy_file(machineLoader, bound);
    const auto index = indexListingTheLoader(dir, loader);
    ProcessInspector inspector(index, {folder.string()});
    // A first program through the loader: the paths have been looked at.
    EXPECT_EQ(runThrough(inspector, loader, tool, loader).signingID, std::nullopt);

    ASSERT_EQ(::mount(bound.c_str(), loader.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{loader};
    ASSERT_EQ(fileOf(loader), fileOf(bound));
    for (const bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "the file recorded" : "as /proc shows it");
        const auto identity = runThrough(inspector, loader, tool, recorded ? std::optional(loader) : std::nullopt);
        EXPECT_EQ(identity.path, tool.string() + std::string(ProcessInspector::loadedNotVerified));
        EXPECT_EQ(identity.signingID, std::nullopt);
        EXPECT_FALSE(identity.isApple);
    }
    EXPECT_EQ(inspector.identityOfExecutable(7, loader.string()).signingID, std::nullopt);
}

// The flow reader waits on the loaders' watches beside its queues. A change
// at a loader's path (a copy bound over it) wakes that wait, and the batch
// read first after the wait knows the file for a loader, also where it is
// run by a path of its own, which is no loader's; a batch read later than
// the first looks at the watches itself. A change after the wait, before
// its first batch is read, is seen where the file is run by the loader's
// path.
TEST(ProcessInspector, AChangeAtALoadersPathIsToldByTheReadersWaitOrSeenByALaterBatch) {
    if (::geteuid() != 0) GTEST_SKIP() << "Skipped: binding a file over another needs root";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "Skipped: no mount namespace of the test's own: " << std::strerror(errno);
    struct Case {
        const char* what;
        bool toldByWait;
        bool laterBatch;
        bool byLoadersPath;
    };
    const Case cases[] = {
        {"the first batch after the wait that told of it", true, false, false},
        {"a later batch after a wait before it", false, true, false},
        {"the first batch after a wait before it, by the loader's path", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LoaderCopy copy;
        const auto& [machineLoader, dir, folder, loader, tool] = copy;
        const auto bound = dir.path / "bound-loader";
        std::filesystem::copy_file(machineLoader, bound);
        ProcessInspector inspector(indexListingTheLoader(dir, loader), {folder.string()});
        pollfd changes{inspector.loaderChanges(), POLLIN, 0};
        ASSERT_GE(changes.fd, 0);
        EXPECT_EQ(::poll(&changes, 1, 0), 0) << "nothing changed yet";
        if (!c.toldByWait) inspector.waited(false);
        ASSERT_EQ(::mount(bound.c_str(), loader.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        struct Unmount {
            std::filesystem::path at;
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{loader};
        if (c.toldByWait) {
            EXPECT_EQ(::poll(&changes, 1, 5000), 1) << "the change wakes the wait";
            inspector.waited(true);
        }
        inspector.shareChecks();
        if (c.laterBatch) inspector.shareChecks();
        const auto identity = runThrough(inspector, c.byLoadersPath ? loader : bound, tool, bound);
        EXPECT_EQ(identity.path, tool.string() + std::string(ProcessInspector::loadedNotVerified));
        EXPECT_EQ(identity.signingID, std::nullopt);
        inspector.endSharedChecks();
    }
}

// As /lib64/ld-linux-x86-64.so.2 is on Debian: a link into the folder where
// an update renames the new loader over the old.
TEST(ProcessInspector, ALoaderPathThatIsALinkIsTheFileItLeadsToNow) {
    const auto machineLoader = std::filesystem::canonical(ProcessInspector::loadersOfThisMachine().front().path);
    TempDir dir;
    const auto folder = dir.path / "lib64";
    const auto elsewhere = dir.path / "multiarch";
    std::filesystem::create_directory(folder);
    std::filesystem::create_directory(elsewhere);
    const auto target = elsewhere / "ld-linux-test.so.2";
    std::filesystem::copy_file(machineLoader, target);
    const auto link = folder / "ld-linux-test.so.2";
    std::filesystem::create_symlink("../multiarch/ld-linux-test.so.2", link);
    const auto tool = dir.path / "tool";
    std::filesystem::copy_file(sleepTool, tool);
    ProcessInspector inspector(fixtureIndex(), {folder.string()});

    const auto incoming = elsewhere / ".ld-linux-test.so.2.dpkg-new";
    std::filesystem::copy_file(machineLoader, incoming);
    std::filesystem::rename(incoming, target);

    for (const bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "the file recorded" : "as /proc shows it");
        const auto identity = runThrough(inspector, link, tool, recorded ? std::optional(target) : std::nullopt);
        EXPECT_EQ(identity.path, tool.string() + std::string(ProcessInspector::loadedNotVerified));
    }
}

TEST(ProcFS, TheProgramTheLoaderLoadedIsTheMappingNearestBelowIt) {
    // As the loader lays out a process it was run to start: the program
    // first, below the loader, then the libraries further down.
    const std::string maps =
        "555555554000-555555556000 r-xp 00002000 08:01 10 /home/u/other\n"
        "7f0000000000-7f0000001000 r-xp 00001000 08:01 20 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
        "7f0000002000-7f0000003000 r--p 00000000 08:01 30 /home/u/tool\n"
        "7f0000003000-7f0000004000 r-xp 00001000 08:01 30 /home/u/tool with spaces\n"
        "7f0000005000-7f0000006000 rw-p 00000000 00:00 0 \n"
        "7f0000010000-7f0000020000 r-xp 00001000 08:01 99 /usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2\n"
        "7ffff7ff0000-7ffff7ff1000 r-xp 00000000 00:00 0 [vdso]\n";
    EXPECT_EQ(ProcFS::loadedProgram(maps, 99), "/home/u/tool with spaces");
    // No loader mapping seen: the highest of the others.
    EXPECT_EQ(ProcFS::loadedProgram(maps, 12345), "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2");
    EXPECT_EQ(ProcFS::loadedProgram("7f0000010000-7f0000020000 r-xp 00001000 08:01 99 /lib/ld.so\n", 99), std::nullopt);
    EXPECT_EQ(ProcFS::loadedProgram("", 99), std::nullopt);
}

} // namespace
} // namespace tervanquil

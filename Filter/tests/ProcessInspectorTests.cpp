#include "Filter/ProcessInspector.hpp"

#include "FilterTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tervanquil {
namespace {

const std::filesystem::path fixture = std::filesystem::path(TERVANQUIL_TEST_FIXTURES) / "dpkg-info";
// The machine's sleep, wherever the merged /usr puts it.
const std::filesystem::path sleepTool = std::filesystem::canonical("/bin/sleep");

// Debian's coreutils, as apt's records of the fixture machine tell.
std::shared_ptr<const PackageIndex> fixtureIndex() {
    const auto apt = std::filesystem::path(TERVANQUIL_TEST_FIXTURES) / "apt";
    const PackageOrigins::Places places{apt / "status", apt / "lists", apt / "os-release", {}};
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

} // namespace
} // namespace tervanquil

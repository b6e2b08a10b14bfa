/*
 * Checks how AppCatalog builds its catalogue of applications. It scans a fake /proc against
 * desktop entries and package records, merges the filter's counts, and keeps the result in a JSON
 * file read and written through KnownAppsFile. Each test builds a CatalogMachine in a temporary
 * directory and hands its options to AppCatalog, so the catalogue sees only the processes, entries
 * and packages the test makes. QSignalSpy counts runningChanged and tallyChanged to prove that a
 * scan or merge that changes nothing emits nothing and writes nothing. Later tests drive the
 * periodic loop through a FakeFilter and an asio loop, and the last one covers demo mode.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "Catalog/CatalogFixture.hpp"
#include "FilterConnection/FakeFilter.hpp"
#include "TervanquilApp/Catalog/AppCatalog.hpp"
#include "TervanquilApp/Catalog/KnownAppsFile.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilCore/Engine/DemoData.hpp"

#include <OrvCore/FileIO.hpp>

namespace tervanquil {
namespace {

using testing::CatalogMachine;

// Equals the fixture's options.now, so every firstSeen stamped by a scan in these tests is this
// instant.
const Date december{std::chrono::sys_days{std::chrono::year{2026} / 12 / 1}};

std::string contents(const std::filesystem::path& path) { return orv::readFileNoFollow(path); }

// Keeps the tally's own order, so comparing with an ordered vector also checks the order of the
// apps.
std::vector<std::string> ids(const AppCatalog& catalog) {
    std::vector<std::string> out;
    for (const auto& app : catalog.tally().apps()) out.push_back(app.id);
    return out;
}

// Editor has two processes but one entry. Helper (NoDisplay) and daemon (no entry) count as
// background programs and stay out. Viewer stays out only when process 400 really belongs to
// another user.
TEST(AppCatalog, ScanKeepsTheUsersApplicationsByWhatTheyCannotChoose) {
    CatalogMachine machine;
    const auto editor = machine.program("editor");
    const auto helper = machine.program("helper");
    const auto daemon = machine.program("daemon");
    const auto viewer = machine.program("viewer");
    machine.entry("editor.desktop", "Name=Text Editor\nExec=editor %F\nIcon=accessories-text-editor\n");
    machine.entry("helper.desktop", "Name=Helper\nExec=" + helper + "\nNoDisplay=true\n");
    machine.entry("viewer.desktop", "Name=Viewer\nExec=\"" + viewer + "\"\n");
    machine.process(100, editor);
    machine.process(101, editor);
    machine.process(200, helper); // NoDisplay: a background program
    machine.process(300, daemon); // no desktop entry: a background program
    // chown to a foreign uid succeeds only as root; otherwise process 400 stays the test user's
    // and viewer is expected too.
    const bool root = ::geteuid() == 0;
    // Another user's process is none of ours (only root can make one here).
    machine.process(400, viewer, root ? std::optional<uid_t>(4321) : std::nullopt);

    // No file exists yet, so the catalogue starts empty and the first scan both adds apps and
    // writes.
    AppCatalog catalog(machine.options());
    // Both spies exist before the first scan, so each signal of that scan is counted once.
    QSignalSpy running(&catalog, &AppCatalog::runningChanged);
    QSignalSpy tally(&catalog, &AppCatalog::tallyChanged);
    catalog.scanRunning();

    const std::vector<std::string> expected = root ? std::vector<std::string>{editor}
                                                   : std::vector<std::string>{editor, viewer};
    EXPECT_EQ(ids(catalog), expected);
    const KnownApp& app = catalog.tally().apps().front();
    // No package lists the editor, so its id is its executable path and its name comes from the
    // entry's Name= line.
    EXPECT_EQ(app, KnownApp(editor, "Text Editor", editor, std::nullopt, false, december));
    EXPECT_EQ(catalog.running(), std::set<std::string>(expected.begin(), expected.end()));
    // No rescan happens between exits(101) and the check below, yet pid 101 is gone: processIds
    // reads the process directory when called, not the last scan's result.
    EXPECT_EQ(catalog.processIds(editor), (std::vector<std::int32_t>{100, 101}));
    EXPECT_EQ(catalog.iconName(editor), "accessories-text-editor");
    EXPECT_EQ(running.count(), 1);
    EXPECT_EQ(tally.count(), 1);
    // The first scan wrote the file; decoding it gives back exactly the tally.
    EXPECT_EQ(KnownAppsFile::decode(contents(machine.file())), catalog.tally().apps());

    // A scan that finds nothing new writes nothing and tells nobody.
    std::filesystem::remove(machine.file());
    catalog.scanRunning();
    EXPECT_FALSE(std::filesystem::exists(machine.file()));
    EXPECT_EQ(running.count(), 1);
    EXPECT_EQ(tally.count(), 1);

    // An instance that ended is no instance; an application that quit is
    // no longer running but stays known.
    machine.exits(101);
    // Pid 101's directory is gone, so only 100 remains.
    EXPECT_EQ(catalog.processIds(editor), (std::vector<std::int32_t>{100}));
    machine.exits(100);
    // Once the last instance is gone, the scan sends a second runningChanged. The tally keeps its
    // size because known apps are never dropped by a scan.
    catalog.scanRunning();
    EXPECT_FALSE(catalog.running().contains(editor));
    EXPECT_EQ(running.count(), 2);
    EXPECT_EQ(catalog.tally().apps().size(), expected.size());
}

// Only the distribution's own packages make a program one of the platform's;
// a vendor's .deb still names its program.
TEST(AppCatalog, AProgramItsPackageVouchesForIsKnownByThePackageName) {
    // The package-origin records only vouch for a root-owned executable, and only root can make
    // one.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a root-owned executable";
    CatalogMachine machine;
    const auto browser = machine.program("browser");
    const auto meeting = machine.program("meeting");
    const auto planted = machine.program("planted");
    // Mode 0757 makes planted writable by others. Though a distribution package lists it, it keeps
    // its path as id and the flag false.
    std::filesystem::permissions(planted, std::filesystem::perms(0757)); // others may write it
    machine.listed("webbrowser", browser);
    machine.fromDistribution("webbrowser");
    machine.listed("vendormeeting", meeting);
    machine.listed("planted", planted);
    machine.fromDistribution("planted");
    machine.entry("browser.desktop", "Name=Browser\nExec=browser\n");
    machine.entry("meeting.desktop", "Name=Meeting\nExec=meeting\n");
    machine.entry("planted.desktop", "Name=Planted\nExec=planted\n");
    machine.process(10, browser);
    machine.process(11, planted);
    machine.process(12, meeting);

    AppCatalog catalog(machine.options());
    catalog.scanRunning();
    // Expects three apps, in the order of the pids 10, 11 and 12 that run them.
    ASSERT_EQ(catalog.tally().apps().size(), 3u);
    // Listed by a distribution package, so the id is the package name and the flag is true.
    EXPECT_EQ(catalog.tally().apps()[0], KnownApp("webbrowser", "Browser", browser, std::nullopt, true, december));
    EXPECT_EQ(catalog.tally().apps()[1], KnownApp(planted, "Planted", planted, std::nullopt, false, december));
    // Listed by a package that is not from the distribution: the id is still the package name, but
    // the flag stays false.
    EXPECT_EQ(catalog.tally().apps()[2], KnownApp("vendormeeting", "Meeting", meeting, std::nullopt, false, december));
    EXPECT_EQ(catalog.running(), (std::set<std::string>{"webbrowser", "vendormeeting", planted}));
    EXPECT_EQ(catalog.processIds("webbrowser"), (std::vector<std::int32_t>{10}));
}

// A count whose id matches a scanned app updates its hits, denied and lastConnection but keeps its
// firstSeen. A count with an unknown id adds a new app.
TEST(AppCatalog, MergesTheFiltersCountsAndSavesOnlyChanges) {
    CatalogMachine machine;
    const auto editor = machine.program("editor");
    machine.entry("editor.desktop", "Name=Editor\nExec=editor\n");
    machine.process(100, editor);
    AppCatalog catalog(machine.options());
    catalog.scanRunning();
    // Created after the scan, so only signals from merge are counted.
    QSignalSpy tally(&catalog, &AppCatalog::tallyChanged);

    const Date last = december + std::chrono::hours(3);
    const std::vector<AppCount> counts{
        {editor, "editor", editor, std::nullopt, false, 5, 2, last},
        {"coreutils", "curl", "/usr/bin/curl", std::nullopt, true, 7, 0, last - std::chrono::minutes(1)},
    };
    catalog.merge(counts);
    ASSERT_EQ(catalog.tally().apps().size(), 2u);
    const KnownApp& running = catalog.tally().apps()[0];
    EXPECT_EQ(running.hits, 5);
    EXPECT_EQ(running.denied, 2);
    EXPECT_EQ(running.lastConnection, last);
    EXPECT_EQ(running.firstSeen, december);
    // A background program comes in through the counts, first seen at its
    // newest counted connection.
    const KnownApp& counted = catalog.tally().apps()[1];
    // The counted-only app takes its lastConnection as firstSeen too, with hits 7 and denied 0.
    EXPECT_EQ(counted, KnownApp("coreutils", "curl", "/usr/bin/curl", std::nullopt, true,
                                last - std::chrono::minutes(1), last - std::chrono::minutes(1), 7, 0, 0, 0));
    // One changing merge gives exactly one signal and one write.
    EXPECT_EQ(tally.count(), 1);
    EXPECT_EQ(KnownAppsFile::decode(contents(machine.file())), catalog.tally().apps());

    // The same counts again change nothing: no signal, no write.
    std::filesystem::remove(machine.file());
    // Repeating identical counts, and merging an empty list, both leave the tally as it is.
    catalog.merge(counts);
    catalog.merge({});
    EXPECT_EQ(tally.count(), 1);
    EXPECT_FALSE(std::filesystem::exists(machine.file()));

    // A new catalogue reads the file back as it was written.
    catalog.merge({{editor, "editor", editor, std::nullopt, false, 6, 2, last + std::chrono::seconds(1)}});
    AppCatalog reread(machine.options());
    EXPECT_EQ(reread.tally().apps(), catalog.tally().apps());
}

// Dates are stored as seconds from the 2001 reference as JSON numbers: 1500 ms gives 1.5, and 60 s
// before gives -60. A missing lastConnection and a nullopt teamID leave their keys out, and
// slashes come out escaped as \/.
TEST(KnownAppsFile, DatesAreSecondsSince2001) {
    const Date reference{std::chrono::sys_days{std::chrono::year{2001} / 1 / 1}};
    KnownApp app("org.example.Mail", "Mail/Post", "/usr/bin/mail", std::string("TEAM"), false,
                 reference + std::chrono::milliseconds(1500), reference + std::chrono::seconds(3), 4, 1);
    KnownApp bare("/opt/x", "x", "/opt/x", std::nullopt, true, reference - std::chrono::seconds(60));
    EXPECT_EQ(KnownAppsFile::encode({app, bare}),
              R"([{"id":"org.example.Mail","name":"Mail\/Post","path":"\/usr\/bin\/mail","teamID":"TEAM",)"
              R"("isApple":false,"firstSeen":1.5,"lastConnection":3,"hits":4,"denied":1},)"
              R"({"id":"\/opt\/x","name":"x","path":"\/opt\/x","isApple":true,"firstSeen":-60,"hits":0,"denied":0}])");
    // Encoding and then decoding returns both apps unchanged.
    EXPECT_EQ(KnownAppsFile::decode(KnownAppsFile::encode({app, bare})), (std::vector<KnownApp>{app, bare}));

    // A date in ISO-8601 text, a missing required field or another shape is
    // no catalogue.
    const char* undecodable[] = {
        R"([{"id":"a","name":"a","path":"/a","isApple":false,"firstSeen":"2026-12-01T00:00:00Z"}])",
        R"([{"id":"a","name":"a","path":"/a","isApple":false,"firstSeen":0,"lastConnection":"2026-12-01T00:00:00Z"}])",
        R"([{"id":"a","name":"a","path":"/a","firstSeen":0}])",
        R"({"apps":[]})",
        "not json",
        "",
    };
    // Text dates, a missing required field, a top-level object, non-JSON and empty input all
    // decode to nullopt.
    for (const char* text : undecodable) EXPECT_EQ(KnownAppsFile::decode(text), std::nullopt) << text;
    // Absent hits and denied decode as 0.
    EXPECT_EQ(KnownAppsFile::decode(R"([{"id":"a","name":"a","path":"/a","isApple":false,"firstSeen":0}])")->front().hits, 0);
}

// Both a truncated file and a file with a text date fail to decode. Each must be renamed aside
// with one warning that names the new path, and the catalogue then starts empty.
TEST(AppCatalog, AFileThatCannotBeReadIsKeptAsideAndTheCatalogueStartsEmpty) {
    const char* bodies[] = {
        "{ truncated",
        R"([{"id":"a","name":"a","path":"/a","isApple":false,"firstSeen":"2026-12-01T00:00:00Z"}])",
    };
    for (const char* body : bodies) {
        CatalogMachine machine;
        std::filesystem::create_directories(machine.data());
        // The bad body is written before the catalogue is built, so the constructor is the one
        // that meets it.
        std::ofstream(machine.file()) << body;
        auto options = machine.options();
        std::vector<std::string> warnings;
        options.warn = [&](const std::string& message) { warnings.push_back(message); };
        AppCatalog catalog(options);
        EXPECT_TRUE(catalog.tally().apps().empty()) << body;
        ASSERT_EQ(warnings.size(), 1u) << body;
        // The suffix is the fixture's clock in compact UTC form.
        const auto aside = machine.data() / "known-apps.json.unreadable-20261201T000000Z";
        EXPECT_EQ(contents(aside), body);
        EXPECT_NE(warnings.front().find(aside.string()), std::string::npos) << warnings.front();

        // The first save writes a new file and leaves the old one alone.
        catalog.merge({{"/opt/tool", "tool", "/opt/tool", std::nullopt, false, 1, 0, december}});
        EXPECT_EQ(KnownAppsFile::decode(contents(machine.file()))->size(), 1u);
        EXPECT_EQ(contents(aside), body);
    }

    // No file at all is a first start: nothing to warn about.
    CatalogMachine machine;
    auto options = machine.options();
    int warnings = 0;
    options.warn = [&](const std::string&) { ++warnings; };
    AppCatalog catalog(options);
    EXPECT_EQ(warnings, 0);
    EXPECT_TRUE(catalog.tally().apps().empty());
}

// The loop is declared first, so it outlives the filter that uses its executor.
struct Connection {
    platformkit::testing::Loop loop;
    testing::FakeFilter filter;
};

// Pumps Qt events until the condition holds. After ten seconds it returns false, so a stuck test
// fails its ASSERT instead of hanging.
bool processUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(AppCatalog, TheLoopScansAndAsksForCountsOnceStarted) {
    CatalogMachine machine;
    const auto editor = machine.program("editor");
    machine.entry("editor.desktop", "Name=Editor\nExec=editor\n");
    machine.process(100, editor);

    Connection connection;
    connection.filter.appCountsValue = {{"/opt/tool", "tool", "/opt/tool", std::nullopt, false, 3, 1, december}};
    FilterModel model(connection.filter, connection.loop.executor(), FilterModel::Options{});
    auto options = machine.options();
    // A one-hour interval leaves only the immediate scan and the first count request inside the
    // test.
    options.interval = std::chrono::hours(1);
    AppCatalog catalog(options);
    EXPECT_TRUE(catalog.tally().apps().empty());

    catalog.start(model, connection.loop.executor());
    // The repeated start is ignored; the single appCounts call counted below depends on this.
    catalog.start(model, connection.loop.executor()); // a second start is none
    EXPECT_TRUE(catalog.isStarted());
    // start scans before returning, so the editor is there without any event processing.
    EXPECT_EQ(ids(catalog), std::vector<std::string>{editor}); // the scan comes at once
    // The filter's counts arrive through the loop and Qt events, adding /opt/tool as the second
    // app.
    ASSERT_TRUE(processUntil([&] { return catalog.tally().apps().size() == 2; }));
    EXPECT_EQ(catalog.tally().apps()[1].hits, 3);
    // One more event pass gives a duplicate request the chance to appear before the calls are
    // counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(std::count(connection.filter.calls.begin(), connection.filter.calls.end(), "appCounts"), 1);
}

// A filter that takes the call for counts and never answers it.
class SilentFilter : public testing::FakeFilter {
public:
    // A deadline of time_point::max means the wait ends only when the timer is cancelled.
    explicit SilentFilter(asio::any_io_executor executor) : timer_(executor, asio::steady_timer::time_point::max()) {}
    asio::awaitable<std::vector<AppCount>> appCounts() override {
        ++asked;
        asio::error_code ignored;
        // redirect_error keeps the cancellation's error from throwing, so the coroutine ends
        // normally with an empty list.
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_return std::vector<AppCount>{};
    }
    // Ends the open call on the loop's own thread.
    void release() {
        // The timer is used on the loop's thread, so the cancel is posted there rather than run
        // from the test thread.
        asio::post(timer_.get_executor(), [this] { timer_.cancel(); });
    }
    // Incremented on the loop's thread and read by the test thread.
    std::atomic<int> asked = 0;

private:
    asio::steady_timer timer_;
};

TEST(AppCatalog, AFilterThatNeverAnswersDoesNotStopTheScans) {
    CatalogMachine machine;
    const auto editor = machine.program("editor");
    machine.entry("editor.desktop", "Name=Editor\nExec=editor\n");
    platformkit::testing::Loop loop;
    SilentFilter filter(loop.executor());
    {
        FilterModel model(filter, loop.executor(), FilterModel::Options{});
        auto options = machine.options();
        // A 1 ms interval gives many scan ticks while the count request hangs.
        options.interval = std::chrono::milliseconds(1);
        AppCatalog catalog(options);
        catalog.start(model, loop.executor());
        EXPECT_TRUE(processUntil([&] { return filter.asked == 1; }));

        // The process appears only after start, so only a later periodic scan can find it. Finding
        // it proves scans go on while the request is open.
        machine.process(100, editor);
        EXPECT_TRUE(processUntil([&] { return catalog.running().contains(editor); }));
        // No new request is sent while one is unanswered.
        EXPECT_EQ(filter.asked, 1); // one ask at a time
    }
    filter.release();
    loop.drain();
}

TEST(AppCatalog, DemoModeHoldsTheDemoApplicationsAndNeverWrites) {
    CatalogMachine machine;
    const auto editor = machine.program("editor");
    machine.entry("editor.desktop", "Name=Editor\nExec=editor\n");
    machine.process(100, editor);
    auto options = machine.options();
    options.demo = true;
    AppCatalog catalog(options);
    // Demo mode ignores the machine's processes and holds DemoData::apps.
    EXPECT_EQ(catalog.tally().apps(), DemoData::apps());
    // The demo defaults name a file of their own, apart from the real catalogue's.
    EXPECT_EQ(AppCatalog::defaults(true).file.filename(), "tervanquil-demo-apps.json");

    Connection connection;
    FilterModel model(connection.filter, connection.loop.executor(), FilterModel::Options{});
    catalog.start(model, connection.loop.executor());
    // In demo mode start does nothing.
    EXPECT_FALSE(catalog.isStarted());
    // A scan in demo mode writes no file, and the filter is never called.
    catalog.scanRunning();
    EXPECT_FALSE(std::filesystem::exists(machine.file()));
    EXPECT_TRUE(connection.filter.calls.empty());
}

} // namespace
} // namespace tervanquil

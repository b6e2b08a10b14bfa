// The real application on an X display with openbox, as an ordinary user
// meets it at the start of a session: the windows it opens by itself, which
// one is in front and takes the keys, and the windows it must not open.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Shell/DesktopSession.hpp"
#include "TervanquilCore/Base/SystemUsers.hpp"

namespace tervanquil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::desktop::within;

class ApplicationOnDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session.whyNot.empty()) GTEST_SKIP() << "Skipped: " << session.whyNot;
        filterRoot = session.root / "filter";
        fs::create_directories(filterRoot);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(filterRoot.c_str(), session.uid, session.gid), 0);
        }
    }

    // Development mode: the filter and the application find each other in
    // the test's own socket directory and admit peers of their own user.
    std::vector<std::string> development() const {
        return {"TERVANQUIL_DEV=1", "TERVANQUIL_SOCKET_DIR=" + (filterRoot / "sockets").string()};
    }

    // The real filter as the same ordinary user, deciding a simulated flow.
    void startFilter() {
        const auto flows = filterRoot / "flows.jsonl";
        std::ofstream(flows) << R"({"pid": 4242, "executable": "/usr/bin/curl", "uid": 1000, "host": "example.com", "address": "192.0.2.80", "port": 443})"
                             << "\n";
        ::chmod(flows.c_str(), 0644);
        auto& filter = session.start({TERVANQUIL_FILTER_EXECUTABLE, "--simulate", flows.string(), "--data-dir",
                                      (filterRoot / "data").string()},
                                     development());
        ASSERT_TRUE(within(20s, [&] { return fs::exists(filterRoot / "sockets"); })) << filter.log();
    }

    std::string cli(const std::string& command) {
        auto& run = session.start({TERVANQUIL_EXECUTABLE, "--cli", command}, development());
        run.wait(30s);
        return run.log();
    }

    DesktopSession session;
    fs::path filterRoot;
};

// The autostarted application of a user who is no administrator connects to
// the filter and sends none of its stored settings: the filter keeps its own
// policy, whoever set it. No refusal of a change the user never made may
// greet the user at every login.
TEST_F(ApplicationOnDesktop, AnOrdinaryUsersStartShowsNoRefusalOfAChangeTheyDidNotMake) {
    if (SystemUsers::isAdministrator(session.uid)) GTEST_SKIP() << "Skipped: the test's user is an administrator";
    session.writeSettings("[General]\nRiskNoticeAcceptedAt=test\nHistoryRetentionDays=30\nPromptTimeoutSeconds=45\n");
    ASSERT_NO_FATAL_FAILURE(startFilter());
    auto& app = session.start({TERVANQUIL_EXECUTABLE, "--background"}, development());

    // Registered for the filter's questions: what the start-up sends went
    // out before.
    ASSERT_TRUE(within(30s, [&] { return cli("status").find("\"appConnected\" : true") != std::string::npos; }))
        << app.log();
    EXPECT_NE(cli("status").find("\"timeout\" : 30"), std::string::npos) << "the filter's own policy stays";
    // A later launch's window comes after every answer the filter gave the
    // start-up, on the same connection.
    session.start({TERVANQUIL_EXECUTABLE, "--show", "about"}, development());
    ASSERT_TRUE(within(20s, [&] { return !session.windows("About Tervanquil").empty(); })) << app.log();
    EXPECT_TRUE(session.windows("Tervanquil").empty()) << "a message box opened by itself";
}

// Without a tray the main window opens with the first-start notice; the
// notice must be the window in front that takes Return and Escape, at every
// start (openbox put it behind the main window at some starts and not at
// others).
TEST_F(ApplicationOnDesktop, TheFirstStartNoticeIsInFrontAndTakesTheKeysAtEveryStart) {
    for (int start = 0; start < 4; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        session.writeSettings("[General]\nRiskNoticeEveryStart=true\n");
        auto& app = session.start({TERVANQUIL_EXECUTABLE}, development());
        std::string notice, main;
        ASSERT_TRUE(within(20s, [&] {
            const auto notices = session.windows("Before you start");
            const auto mains = session.windows(".* — Tervanquil"); // the main window names its section
            notice = notices.empty() ? "" : notices.front();
            main = mains.empty() ? "" : mains.front();
            return !notice.empty() && !main.empty();
        })) << app.log();
        const auto above = [&] {
            const auto order = session.stacking();
            const auto at = [&](const std::string& id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
            return at(notice) < std::ptrdiff_t(order.size()) && at(notice) > at(main);
        };
        EXPECT_TRUE(within(5s, [&] { return session.activeWindow() == notice && above(); }))
            << "active " << session.activeWindow() << ", notice " << notice << ", main " << main;

        if (start % 2 == 0) {
            session.x("xdotool key Return");
            EXPECT_TRUE(within(10s, [&] { return session.windows("Before you start").empty(); }));
            EXPECT_TRUE(within(10s, [&] { return session.settings().find("RiskNoticeAcceptedAt") != std::string::npos; }));
            EXPECT_TRUE(app.running());
            app.stop();
        } else {
            std::this_thread::sleep_for(1s);
        session.x("xdotool key Escape");
            EXPECT_EQ(app.wait(10s), 0) << "Escape quits";
        }
    }
}

// Whatever window a first launch names, one comes up: "connection" named
// alone once opened none at all, and was refused as no window of ours.
TEST_F(ApplicationOnDesktop, EveryWindowALaunchMayNameOpensAtAFirstStart) {
    const std::pair<std::string, std::string> names[] = {{"connection", "Connection"},
                                                         {"main", ".* — Tervanquil"},
                                                         {"about", "About Tervanquil"},
                                                         {"settings", "Settings"},
                                                         {"notice", "Before you start"}};
    for (const auto& [name, title] : names) {
        SCOPED_TRACE("--show " + name);
        session.writeSettings("[General]\nRiskNoticeEveryStart=true\n");
        auto& app = session.start({TERVANQUIL_EXECUTABLE, "--show", name}, development());
        EXPECT_TRUE(within(20s, [&] { return !session.windows(title).empty(); })) << app.log();
        EXPECT_EQ(app.log().find("there is no window"), std::string::npos) << app.log();
        app.stop();
        ASSERT_TRUE(within(10s, [&] { return session.windows(title).empty(); })) << "the window stays";
    }
}

// Each way a user brings a window back: the second launch from the menu
// (plain, --show main, --show settings) and the tray's "Show Tervanquil".
// A window minimised through the window manager must come back on screen,
// not iconic, and above the window that stood in front of it meanwhile.
class MinimisedWindows : public ApplicationOnDesktop {
protected:
    // Mapped and on screen, as the window manager sees it.
    bool onScreen(const std::string& id) const {
        return session.x("xwininfo -id " + id).find("IsViewable") != std::string::npos &&
               session.x("xprop -id " + id + " WM_STATE").find("Normal") != std::string::npos &&
               session.x("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") == std::string::npos;
    }
    bool iconic(const std::string& id) const {
        return session.x("xprop -id " + id + " WM_STATE").find("Iconic") != std::string::npos;
    }
    bool above(const std::string& upper, const std::string& lower) const {
        const auto order = session.stacking();
        const auto at = [&](const std::string& id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
        return at(upper) < std::ptrdiff_t(order.size()) && at(upper) > at(lower);
    }
    std::string first(const std::string& title) const {
        const auto found = session.windows(title);
        return found.empty() ? std::string() : found.front();
    }
    std::string waitFor(const std::string& title) const {
        std::string id;
        within(20s, [&] { return !(id = first(title)).empty(); });
        return id;
    }
    void launch(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{TERVANQUIL_EXECUTABLE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto& second = session.start(argv, development());
        EXPECT_EQ(second.wait(30s), 0) << second.log();
    }
    // The window minimised by the window manager, with About in front.
    void minimise(const std::string& id) {
        launch({"--show", "about"});
        const std::string about = waitFor("About Tervanquil");
        ASSERT_FALSE(about.empty());
        session.x("xdotool windowminimize " + id);
        ASSERT_TRUE(within(10s, [&] { return iconic(id) && !onScreen(id); })) << "the window manager did not minimise it";
        aboutWindow = about;
    }
    void expectBack(const std::string& title) {
        std::string id;
        EXPECT_TRUE(within(15s, [&] {
            id = first(title);
            return !id.empty() && onScreen(id) && above(id, aboutWindow);
        })) << title << " is not back on screen in front; WM_STATE: "
            << (id.empty() ? std::string("(not visible)") : session.x("xprop -id " + id + " WM_STATE"));
    }

    std::string aboutWindow;
};

TEST_F(MinimisedWindows, EverySecondLaunchBringsAMinimisedWindowBack) {
    session.writeSettings("[General]\nRiskNoticeAcceptedAt=test\n");
    // No tray: the main window opens at the start.
    auto& app = session.start({TERVANQUIL_EXECUTABLE}, development());
    const std::string mainTitle = ".* — Tervanquil";
    ASSERT_FALSE(waitFor(mainTitle).empty()) << app.log();

    struct Way {
        std::vector<std::string> arguments;
        std::string title;
    };
    const Way ways[] = {{{}, mainTitle}, {{"--show", "main"}, mainTitle}, {{"--show", "settings"}, "Settings"}};
    for (const auto& way : ways) {
        SCOPED_TRACE("tervanquil" + (way.arguments.empty() ? std::string() : " " + way.arguments[0] + " " + way.arguments[1]));
        launch(way.arguments);
        const std::string id = waitFor(way.title);
        ASSERT_FALSE(id.empty()) << app.log();
        ASSERT_NO_FATAL_FAILURE(minimise(id));
        launch(way.arguments);
        expectBack(way.title);
    }
    EXPECT_TRUE(app.running()) << app.log();
}

// A desktop with a tray (trayer); the application's icon in it once started.
class WindowsWithATray : public MinimisedWindows {
protected:
    void SetUp() override {
        MinimisedWindows::SetUp();
        if (IsSkipped()) return;
        if (!testing::desktop::onPath("trayer")) GTEST_SKIP() << "Skipped: trayer is not installed (scripts/setup installs it)";
        session.writeSettings("[General]\nRiskNoticeAcceptedAt=test\n");
        session.start({"/usr/bin/env", "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                       "--height", "24", "--SetDockType", "true"});
        ASSERT_TRUE(within(20s, [&] {
            tray = session.x("xdotool search --onlyvisible --class trayer");
            tray = tray.substr(0, tray.find('\n'));
            return !tray.empty();
        })) << "trayer did not come up";
    }
    // The application launched with `arguments`, its main window open.
    void startWithMainWindow(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{TERVANQUIL_EXECUTABLE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        app = &session.start(argv, development());
        main = waitFor(mainTitle);
        ASSERT_FALSE(main.empty()) << "no main window; " << app->log();
        ASSERT_TRUE(within(20s, [&] { return shown() >= 2; })) << "no icon in the tray";
    }
    // The application's windows on screen: the tray's icon among them once
    // it is in the tray.
    int shown() const {
        std::istringstream lines(session.x("xdotool search --onlyvisible --class tervanquil"));
        int count = 0;
        for (std::string line; std::getline(lines, line);) count += !line.empty();
        return count;
    }
    // The icon is the tray's one item: a click on it opens the menu, where
    // the entries that can be chosen are counted from the top: the five
    // modes, "Allow Everything for", then "Show Tervanquil" (7), "Show Admin
    // Files" and "Create Report…" (9).
    void chooseInTray(int entry) {
        const int before = shown();
        session.x("xdotool mousemove --window " + tray + " 12 12 click 1");
        ASSERT_TRUE(within(10s, [&] { return shown() > before; })) << "the tray's menu did not open";
        std::string keys = "xdotool key --delay 100";
        for (int step = 0; step < entry; ++step) keys += " Down";
        session.x(keys + " Return");
    }
    static constexpr int showTervanquil = 7, createReport = 9, settings = 10;

    const std::string mainTitle = ".* — Tervanquil";
    std::string tray, main;
    testing::desktop::Process* app = nullptr;
};

// A launch from the applications menu opens the main window beside the
// icon; only the autostart's --background opens none.
TEST_F(WindowsWithATray, APlainLaunchOpensTheMainWindowAndOnlyBackgroundOpensNone) {
    ASSERT_NO_FATAL_FAILURE(startWithMainWindow({}));
    app->stop();
    ASSERT_TRUE(within(10s, [&] { return shown() == 0; })) << "the first application's windows stay";

    auto& background = session.start({TERVANQUIL_EXECUTABLE, "--background"}, development());
    ASSERT_TRUE(within(20s, [&] { return shown() >= 1; })) << "no icon in the tray; " << background.log();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(session.windows(mainTitle).empty()) << "--background opened the main window";
    EXPECT_EQ(shown(), 1) << "--background opened a window";
}

TEST_F(WindowsWithATray, TheTraysShowTervanquilBringsTheMinimisedMainWindowBack) {
    ASSERT_NO_FATAL_FAILURE(startWithMainWindow({"--show", "main"}));
    ASSERT_NO_FATAL_FAILURE(minimise(main));
    ASSERT_NO_FATAL_FAILURE(chooseInTray(showTervanquil));
    expectBack(mainTitle);
    EXPECT_TRUE(app->running()) << app->log();
}

// The report's sheet belongs to the main window: whichever of minimising,
// the sheet and a way of showing comes first, the window comes back on
// screen with it, and every later way of showing still brings it back (the
// tray's report on a minimised window once left it iconic for good). The
// second round asks for a report while the first sheet is still open.
TEST_F(WindowsWithATray, TheReportSheetAndTheMainWindowComeBackTogetherInEveryOrder) {
    ASSERT_NO_FATAL_FAILURE(startWithMainWindow({"--show", "main"}));
    const auto sheetShown = [&] {
        const auto sheets = session.windows("Network Report");
        return !sheets.empty() && onScreen(sheets.front());
    };
    const auto showAgain = [&](const std::string& how) {
        if (how == "tray") {
            ASSERT_NO_FATAL_FAILURE(chooseInTray(showTervanquil));
        } else {
            launch({"--show", "main"});
        }
    };

    for (const std::string how : {"tray", "second launch"}) {
        SCOPED_TRACE("shown again by " + how);
        // Minimised, then the report: both come up.
        ASSERT_NO_FATAL_FAILURE(minimise(main));
        ASSERT_NO_FATAL_FAILURE(chooseInTray(createReport));
        expectBack(mainTitle);
        EXPECT_TRUE(within(10s, sheetShown)) << "no report sheet";
        // The sheet open, then minimised: shown again with it.
        ASSERT_NO_FATAL_FAILURE(minimise(main));
        ASSERT_NO_FATAL_FAILURE(showAgain(how));
        expectBack(mainTitle);
        EXPECT_TRUE(within(10s, sheetShown)) << "the sheet did not come back with its window";
    }
    EXPECT_TRUE(app->running()) << app->log();
}

// Until it is answered the first-start notice holds every question back, so
// it must stay above the main window whatever the user does meanwhile: each
// route below is taken in turn with the notice open, and after each the
// notice is still on screen and above the main window (a click on the main
// window once hid it, the tray's report buried it, Settings covered it),
// and a window the user asked for is not covered by the main window (the
// raised notice once took the main window over Settings with it).
// A later launch that names no window says so, ends with a failure and
// changes nothing.
class FirstStartNotice : public WindowsWithATray {
protected:
    void SetUp() override {
        WindowsWithATray::SetUp();
        if (IsSkipped()) return;
        session.writeSettings("[General]\nRiskNoticeEveryStart=true\n");
    }
    void expectNoticeAbove(const std::string& route) {
        // What the route set off lands first; a window that then covers the
        // notice stays on top.
        std::this_thread::sleep_for(1500ms);
        std::string notice;
        EXPECT_TRUE(within(10s, [&] {
            notice = first("Before you start");
            return !notice.empty() && onScreen(notice) && above(notice, main);
        })) << route << ": the notice is not above the main window; stacking " << stackingText();
    }
    std::string stackingText() const {
        std::string text;
        for (const auto& id : session.stacking()) text += id + " ";
        return text + "(notice " + first("Before you start") + ", main " + main + ")";
    }
};

TEST_F(FirstStartNotice, StaysAboveTheMainWindowByEveryRoute) {
    ASSERT_NO_FATAL_FAILURE(startWithMainWindow({}));
    ASSERT_FALSE(waitFor("Before you start").empty()) << app->log();
    expectNoticeAbove("the start");

    struct Route {
        std::string name;
        std::function<void()> take;
        // The window asked for, which must stand above the main window.
        std::string asked = {};
    };
    const Route routes[] = {
        {"a click on the main window", [&] { session.x("xdotool mousemove --window " + main + " 30 120 click 1"); }},
        {"the main window raised by the window manager", [&] { session.x("xdotool windowactivate " + main); }},
        {"the tray's Create Report", [&] {
             ASSERT_NO_FATAL_FAILURE(chooseInTray(createReport));
             ASSERT_FALSE(waitFor("Network Report").empty()) << "no report sheet";
         }},
        {"the report sheet open, then the tray's Settings", [&] {
             ASSERT_NO_FATAL_FAILURE(chooseInTray(settings));
             ASSERT_FALSE(waitFor("Settings").empty()) << "no settings window";
         }, "Settings"},
        {"the tray's Show Tervanquil", [&] { ASSERT_NO_FATAL_FAILURE(chooseInTray(showTervanquil)); }},
        {"a later launch", [&] { launch({}); }},
        {"Settings from a later launch", [&] {
             launch({"--show", "settings"});
             ASSERT_FALSE(waitFor("Settings").empty()) << "no settings window";
         }, "Settings"},
        {"a later launch naming no window", [&] {
             std::vector<std::string> argv{TERVANQUIL_EXECUTABLE, "--show", "bogus"};
             auto& later = session.start(argv, development());
             EXPECT_EQ(later.wait(30s), 1) << later.log();
             EXPECT_NE(later.log().find("there is no window \"bogus\" to show"), std::string::npos) << later.log();
         }},
        {"a click on the main window again", [&] { session.x("xdotool mousemove --window " + main + " 30 120 click 1"); }},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        ASSERT_NO_FATAL_FAILURE(route.take());
        expectNoticeAbove(route.name);
        if (!route.asked.empty()) {
            std::string asked;
            EXPECT_TRUE(within(10s, [&] {
                asked = first(route.asked);
                return !asked.empty() && onScreen(asked) && above(asked, main);
            })) << route.asked << " is covered by the main window; stacking " << stackingText();
        }
    }
    EXPECT_TRUE(app->running()) << app->log();
}

// Started in the background, the notice comes alone; the main window the
// tray opens later takes it above itself all the same.
TEST_F(FirstStartNotice, StaysAboveAMainWindowOpenedAfterIt) {
    app = &session.start({TERVANQUIL_EXECUTABLE, "--background"}, development());
    ASSERT_FALSE(waitFor("Before you start").empty()) << app->log();
    ASSERT_TRUE(within(20s, [&] { return shown() >= 2; })) << "no icon in the tray";
    ASSERT_NO_FATAL_FAILURE(chooseInTray(showTervanquil));
    main = waitFor(mainTitle);
    ASSERT_FALSE(main.empty()) << app->log();
    expectNoticeAbove("the tray's Show Tervanquil");
    session.x("xdotool mousemove --window " + main + " 30 120 click 1");
    expectNoticeAbove("a click on the main window");
    EXPECT_TRUE(app->running()) << app->log();
}

} // namespace
} // namespace tervanquil

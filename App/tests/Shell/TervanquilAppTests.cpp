/*
 * Tests the application shell with real Qt widgets. The fixture builds a TervanquilApp whose
 * services only record what they were asked to do: start-up steps, demo questions, the rules
 * opener and quit requests. The assertions then compare those records, the window registry, the
 * tray and the dialogs against the expected outcome. Each test first calls app() or emplaces app_
 * directly, then drives it through launch(), finishLaunching(), showWindow() or status updates
 * delivered by the fixture. Filter answers arrive asynchronously, so a test waits with runUntil or
 * settle before asserting on them.
 */
#include "TervanquilApp/Shell/TervanquilApp.hpp"

#include <QAction>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include <tuple>

#include "AppShellKit/AboutView.hpp"
#include "Shell/ShellFixture.hpp"
#include "TervanquilApp/Shell/AboutWindow.hpp"
#include "TervanquilApp/Widgets/AppIcon.hpp"
#include "TervanquilApp/Shell/RiskNotice.hpp"
#include "TervanquilApp/MainWindow/ModeItems.hpp"
#include "TervanquilApp/Shell/WindowRegistry.hpp"
#include "TervanquilApp/Settings/PushSettings.hpp"

namespace tervanquil {
namespace {

// Builds one application per app() call and keeps the records its stub services write into, which
// the assertions read back.
class TervanquilAppTest : public testing::ShellTest {
protected:
    // The parsed arguments, tray flag, initial visibility and the noSingleInstance text go into
    // the options. The demo flag picks the model the application is built on.
    TervanquilApp& app(std::vector<std::string> arguments = {}, bool tray = false, bool initiallyVisible = true,
                       bool demo = false) {
        app_.reset(); // before its model goes
        AppServices services;
        // Step names are appended in call order, so a test compares the whole vector: {"catalog"}
        // right after launching, {"catalog", "pushSettings"} once the filter answers.
        services.pushSettings = [this](const managedconfig::ManagedConfig&, FilterModel&) { steps.push_back("pushSettings"); };
        services.startCatalog = [this](FilterModel&) { steps.push_back("catalog"); };
        // A question is recorded as an optional "conflict " prefix, then the app name, then the
        // host. For example conflict=true with "firefox-esr" gives "conflict firefox-esr <host>",
        // which the tests match with startsWith.
        services.enqueueDemo = [this](bool conflict, const QString& host, const QString& appName) {
            demoQuestions.push_back((conflict ? "conflict " : "") + appName + " " + host);
        };
        // The handed-over callback is kept so that a test can call it as the question panel's Show
        // Rules would.
        services.setOpenRules = [this](std::function<void()> open) { openRules = std::move(open); };
        services.quit = [this] { ++quits; };
        TervanquilApp::Options options;
        options.arguments = LaunchArguments::parse(arguments);
        options.trayAvailable = tray;
        options.initialVisibility = initiallyVisible;
        options.noSingleInstance = noSingleInstance;
        app_.emplace(model(demo), config_, *defaults_, dialogs, std::move(services), std::move(options));
        return *app_;
    }
    // Null when no window with that id exists. isOpen also needs it visible, so a window that was
    // never made counts as closed.
    QWidget* window(const char* id) const { return app_->windows().window(id); }
    bool isOpen(const char* id) const { return window(id) && window(id)->isVisible(); }
    // Flips endUserVisible in the stub filter's status and delivers that status, so the
    // application applies its visibility gate as on a real update.
    void setVisibility(bool visible) {
        filter.statusValue.endUserVisible = visible;
        receiveStatus();
    }

    // Read only when app() builds the options, so a test sets it before calling app().
    QString noSingleInstance;
    std::vector<std::string> steps;
    std::vector<QString> demoQuestions;
    std::function<void()> openRules;
    int quits = 0;
    // Declared last, so it is destroyed before the records its service lambdas write into through
    // this.
    std::optional<TervanquilApp> app_;
};

// The notice is already accepted, so the launch reaches the catalog step at once. The settings
// push waits for the filter's first answer.
TEST_F(TervanquilAppTest, TheStartUpStepRunsInOrderAndPushesTheSettingsOnConnection) {
    defaults_->setValue(RiskNotice::acceptedAtKey, "yes");
    auto& a = app();
    a.finishLaunching();
    EXPECT_EQ(steps, (std::vector<std::string>{"catalog"}));
    // The connection is answered asynchronously. The event loop runs until the model reports the
    // filter reachable, and only then can pushSettings have happened.
    ASSERT_TRUE(runUntil([&] { return model_->reachable(); }));
    EXPECT_EQ(steps, (std::vector<std::string>{"catalog", "pushSettings"}));
    EXPECT_EQ(filter.calls.at(0), "status"); // polling started
    EXPECT_TRUE(model_->promptsEnabled());
    ASSERT_TRUE(openRules);
    openRules();
    EXPECT_TRUE(isOpen("main"));
}

// What the application sends the filter as it connects, with the real
// settings push: nothing the filter keeps itself (the policy, the retention),
// whatever the user stored and whoever the user is, so that what an
// administrator set from the command line stays; a forced start mode only.
TEST_F(TervanquilAppTest, OnConnectionOnlyAForcedStartModeIsSent) {
    // Stored retention and timeout values plus a forced start mode. Only the forced mode may reach
    // the filter.
    defaults_->setValue(RiskNotice::acceptedAtKey, "yes");
    defaults_->setValue("HistoryRetentionDays", "30");
    defaults_->setValue("PromptTimeoutSeconds", "45.0");
    forced_->values["StartMode"] = "block";
    // historyAllowed stands for whether the user is an administrator. The outcome must be the same
    // either way.
    for (const bool administrator : {true, false}) {
        SCOPED_TRACE(administrator ? "administrator" : "ordinary user");
        app_.reset();
        filter.statusValue.historyAllowed = administrator;
        // Cleared so that a value sent in the previous pass cannot satisfy this pass's checks.
        filter.sentDays.reset();
        filter.sentPolicy.reset();
        filter.sentMode.reset();
        AppServices services;
        // The real pushSettings, unlike the recorder in app(), so what actually gets sent is
        // observed.
        services.pushSettings = [](const managedconfig::ManagedConfig& settings, FilterModel& filter) {
            pushSettings(settings, filter);
        };
        app_.emplace(model(), config_, *defaults_, dialogs, std::move(services), TervanquilApp::Options{});
        app_->finishLaunching();
        ASSERT_TRUE(runUntil([&] { return filter.sentMode.has_value(); }));
        // Any further sends land before the checks that nothing else was sent.
        settle();
        EXPECT_EQ(filter.sentMode, FilterMode::blockEverything());
        EXPECT_EQ(filter.sentPolicy, std::nullopt);
        EXPECT_EQ(filter.sentDays, std::nullopt);
    }
}

// The panel may come up after the autostart entry: the icon appears once a
// tray host does, within the wait, and not after it.
TEST_F(TervanquilAppTest, ATrayHostThatComesUpAfterTheLaunchGetsTheIcon) {
    // Each pass asks for a tray host that is missing at launch and that comes up either inside or
    // after the wait.
    defaults_->setValue(RiskNotice::acceptedAtKey, "yes");
    for (const bool withinTheWait : {true, false}) {
        SCOPED_TRACE(withinTheWait ? "within the wait" : "after the wait");
        app_.reset();
        bool hostUp = false;
        int asked = 0;
        TervanquilApp::Options options;
        options.arguments = LaunchArguments::parse(std::vector<std::string>{"--background"});
        // Counts how often the application polls for a tray host, so the second pass can prove
        // polling stops.
        options.trayAvailableNow = [&] {
            ++asked;
            return hostUp;
        };
        // Polling every 5 ms for at most 100 ms gives about 100 / 5 = 20 polls before the
        // application gives up.
        options.trayPollMs = 5;
        options.trayWaitMs = 100;
        app_.emplace(model(), config_, *defaults_, dialogs, AppServices{}, std::move(options));
        app_->finishLaunching();
        // A background launch with no tray host shows neither an icon nor the main window.
        EXPECT_FALSE(app_->trayIcon());
        EXPECT_FALSE(isOpen("main"));
        if (withinTheWait) {
            // The host appears after 20 ms, well within the 100 ms wait.
            QTest::qWait(20);
            hostUp = true;
            ASSERT_TRUE(QTest::qWaitFor([&] { return app_->trayIcon() != nullptr; }, 5000));
            EXPECT_TRUE(app_->trayIcon()->isVisible());
            EXPECT_EQ(app_->trayIcon()->contextMenu(), app_->trayMenu().menu());
        } else {
            // Asked a bounded number of times, then no more.
            ASSERT_TRUE(QTest::qWaitFor([&] { return asked >= 100 / 5; }, 5000));
            // Lets any last poll land before the count is taken. A host that appears later must
            // cause no further poll and no icon.
            QTest::qWait(50);
            const int settled = asked;
            hostUp = true;
            QTest::qWait(50);
            EXPECT_EQ(asked, settled);
            EXPECT_FALSE(app_->trayIcon());
        }
    }
}

// With demo data only the catalog step runs, and the filter receives no call at all, not even a
// status poll.
TEST_F(TervanquilAppTest, DemoModeNeitherPollsNorActivates) {
    auto& a = app({"--demo-data"}, false, true, true);
    a.finishLaunching();
    settle();
    EXPECT_EQ(steps, (std::vector<std::string>{"catalog"}));
    EXPECT_TRUE(filter.calls.empty());
    EXPECT_TRUE(model_->onConnected);
}

// Nothing recorded as accepted: the notice opens and prompts stay off until it is answered.
TEST_F(TervanquilAppTest, TheFirstStartShowsTheNoticeAndPromptsWaitForItsAcceptance) {
    auto& a = app();
    a.launch();
    ASSERT_TRUE(isOpen("notice"));
    EXPECT_FALSE(model_->promptsEnabled());
    EXPECT_EQ(window("notice")->windowTitle(), "Before you start");

    // Return triggers Continue. This records the acceptance time, enables prompts and closes the
    // notice.
    QTest::keyClick(window("notice"), Qt::Key_Return); // Continue
    EXPECT_TRUE(defaults_->contains(RiskNotice::acceptedAtKey));
    EXPECT_TRUE(model_->promptsEnabled());
    EXPECT_FALSE(isOpen("notice"));
    EXPECT_FALSE(RiskNotice::isNeeded(config_, *defaults_));

    // Quit (Escape) records nothing.
    defaults_->remove(RiskNotice::acceptedAtKey);
    // The key is removed, so the next launch shows the notice again.
    a.launch();
    QTest::keyClick(window("notice"), Qt::Key_Escape);
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(defaults_->contains(RiskNotice::acceptedAtKey));
}

// The notice is needed without a recorded acceptance, or when RiskNoticeEveryStart is on. The
// forced value outranks the user's.
TEST_F(TervanquilAppTest, WhetherTheNoticeIsNeeded) {
    struct Case {
        std::optional<QVariant> accepted;
        std::optional<std::string> forcedEveryStart;
        std::optional<QString> userEveryStart;
        bool needed;
    };
    // Traced: accepted 42, forced "true", user "false" gives needed, because the forced value
    // wins. Accepted 42, forced "false", user "true" gives not needed.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, true},
        {QVariant(QDateTime::currentDateTimeUtc()), std::nullopt, std::nullopt, false},
        {QVariant(42), std::nullopt, std::nullopt, false}, // any type counts
        {QVariant(42), std::nullopt, "true", true},
        {QVariant(42), "true", "false", true}, // forced over the user's
        {QVariant(42), "false", "true", false},
    };
    for (const auto& c : cases) {
        // Both stores are cleared per case so that no earlier case leaks into this one.
        defaults_->clear();
        forced_->values.clear();
        if (c.accepted) defaults_->setValue(RiskNotice::acceptedAtKey, *c.accepted);
        if (c.forcedEveryStart) forced_->values["RiskNoticeEveryStart"] = *c.forcedEveryStart;
        if (c.userEveryStart) defaults_->setValue("RiskNoticeEveryStart", *c.userEveryStart);
        EXPECT_EQ(RiskNotice::isNeeded(config_, *defaults_), c.needed)
            << c.accepted.has_value() << " " << c.forcedEveryStart.value_or("-") << " "
            << c.userEveryStart.value_or("-").toStdString();
    }
}

// The factories are registered before launch() so that the launch-argument windows are built by
// them and can be counted.
TEST_F(TervanquilAppTest, LaunchArgumentsOpenWindowsAndQueueDemoQuestions) {
    defaults_->setValue(RiskNotice::acceptedAtKey, true);
    auto& a = app({"--show", "settings", "--demo-detail", "--demo-prompt", "--demo-many", "--demo-conflict"});
    int settingsMade = 0;
    std::optional<ConnectionRecord> shownRecord;
    a.windows().registerWindow("settings", [&] {
        ++settingsMade;
        return new QWidget;
    });
    a.windows().registerConnectionWindow([&](const ConnectionRecord& record) {
        shownRecord = record;
        return new QWidget;
    });
    // --show settings opens the settings window once. --demo-detail opens a connection window for
    // the demo record. The three question flags together queue five demo questions.
    a.launch();
    EXPECT_EQ(settingsMade, 1);
    EXPECT_TRUE(isOpen("settings"));
    ASSERT_TRUE(shownRecord);
    EXPECT_EQ(shownRecord->flow.process.pid, 4242);
    EXPECT_EQ(shownRecord->flow.destination.port, 443);
    EXPECT_EQ(shownRecord->reason, Reason::mode(FilterMode::Kind::ask));
    ASSERT_EQ(demoQuestions.size(), 5u);
    EXPECT_TRUE(demoQuestions[0].startsWith("firefox-esr "));
    EXPECT_TRUE(demoQuestions[4].startsWith("conflict firefox-esr "));

    // An identifier nobody registered opens nothing.
    EXPECT_EQ(a.windows().open("nonsense"), nullptr);
}

// With no tray and nothing asked for, the main window opens at its 960x700 default size.
TEST_F(TervanquilAppTest, WithoutATrayTheMainWindowOpensAtLaunch) {
    defaults_->setValue(RiskNotice::acceptedAtKey, true);
    auto& a = app({}, false);
    a.finishLaunching();
    EXPECT_TRUE(isOpen("main"));
    EXPECT_EQ(window("main")->size(), QSize(960, 700));
    // Deleted by hand before the next application is built, whose launch asks for About instead.
    delete window("main");

    // A window asked for with --show stands in for it.
    auto& shown = app({"--show", "about"}, false);
    shown.finishLaunching();
    EXPECT_TRUE(isOpen("about"));
    EXPECT_FALSE(isOpen("main"));
}

// The application menu has to list these entries in this order, with separators skipped, and the
// keyboard shortcuts must act from the window.
TEST_F(TervanquilAppTest, WithoutATrayTheMainWindowCarriesTheApplicationMenu) {
    defaults_->setValue(RiskNotice::acceptedAtKey, true);
    auto& a = app({}, false);
    int settingsMade = 0;
    a.windows().registerWindow("settings", [&] {
        ++settingsMade;
        return new QWidget;
    });
    a.finishLaunching();
    auto* main = qobject_cast<QMainWindow*>(window("main"));
    ASSERT_TRUE(main);
    auto* menu = main->findChild<QMenu*>("applicationMenu");
    ASSERT_TRUE(menu);
    QStringList entries;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) entries << action->text();
    EXPECT_EQ(entries, (QStringList{"About Tervanquil", "Settings…", "Create Report…", "Show Admin Files",
                                    "Quit Tervanquil"}));

    // The shortcuts work from the window, as the user presses them.
    main->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(main));
    QTest::keyClick(main, Qt::Key_Comma, Qt::ControlModifier);
    // Ctrl+Comma built the settings window through the counted factory. It may now be active, so
    // the main window is activated again before Ctrl+Q.
    EXPECT_EQ(settingsMade, 1);
    main->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(main));
    QTest::keyClick(main, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    for (QAction* action : menu->actions())
        if (action->objectName() == "about") action->trigger();
    EXPECT_TRUE(isOpen("about"));

    // With a tray the tray menu has them; the window stays without.
    delete window("main");
    auto& withTray = app({}, true);
    withTray.windows().open("main");
    // With a tray the same entries live in the tray menu, so the main window gets no
    // applicationMenu child.
    EXPECT_FALSE(window("main")->findChild<QMenu*>("applicationMenu"));
}

// A background launch opens nothing, yet still enables prompts. showWindow then stands for what a
// later launch hands over.
TEST_F(TervanquilAppTest, ASecondLaunchOrTheBackgroundLaunchShowsTheRightWindow) {
    defaults_->setValue(RiskNotice::acceptedAtKey, true);
    // The session's autostart: nothing opens, also without a tray.
    auto& a = app({"--background"}, false);
    a.finishLaunching();
    EXPECT_TRUE(WindowRegistry::ordinaryWindows().empty());
    EXPECT_TRUE(model_->promptsEnabled());
    // What a later launch hands over brings its window up.
    a.showWindow("about");
    EXPECT_TRUE(isOpen("about"));
    settle();
    EXPECT_EQ(QApplication::activeWindow(), window("about"));
    // An empty id and an unknown id open nothing, so the About window stays the only ordinary
    // window.
    a.showWindow("");
    a.showWindow("nonsense");
    EXPECT_EQ(WindowRegistry::ordinaryWindows().size(), 1u);
}

// Launched from the menu or at login nobody reads standard error: where a
// later launch would start a second application, the user is told so once,
// with what to mend, and not again each time the application shows itself.
TEST_F(TervanquilAppTest, WithoutAPlaceToMeetALaterLaunchTheUserIsToldOnce) {
    // The tray is available but the application starts hidden, so the warning about a missing
    // single-instance place has to wait until it becomes visible.
    defaults_->setValue(RiskNotice::acceptedAtKey, true);
    noSingleInstance = "Tervanquil cannot make sure that it runs only once for you: /tmp/runtime-x is a link.";
    auto& a = app({"--background"}, true, false);
    a.finishLaunching();
    EXPECT_TRUE(dialogs.told.empty()) << "nothing shows while the organisation hides the application";
    setVisibility(true);
    ASSERT_EQ(dialogs.told.size(), 1u);
    EXPECT_EQ(dialogs.told[0].message, "Tervanquil may run twice for you.");
    EXPECT_EQ(dialogs.told[0].informativeText, noSingleInstance);
    // Hiding and showing again must not repeat the warning: it stays at one.
    setVisibility(false);
    setVisibility(true);
    EXPECT_EQ(dialogs.told.size(), 1u);
}

// No acceptance is recorded, so the notice opens together with the main window. After settling,
// the notice must still be the active window.
TEST_F(TervanquilAppTest, TheFirstStartNoticeOpensAboveTheMainWindowAndActive) {
    auto& a = app({}, false);
    a.finishLaunching();
    ASSERT_TRUE(isOpen("main"));
    ASSERT_TRUE(isOpen("notice"));
    // The window that came up after it does not cover it.
    settle();
    EXPECT_EQ(QApplication::activeWindow(), window("notice"));
}

// Until it is answered the notice holds every question back: minimised on
// its own, it comes back by every way that brings the application forward,
// in front of the main window; a window the user asked for by name comes
// up in front of both and takes the keys.
TEST_F(TervanquilAppTest, AMinimisedFirstStartNoticeComesBackWithTheApplication) {
    // The notice is not accepted, so it stays open through every route below.
    auto& a = app({}, false);
    a.finishLaunching();
    ASSERT_TRUE(isOpen("notice"));
    // Captures the application by reference and the action name by value, and triggers the tray
    // menu action found by that object name.
    const auto trayEntry = [&](const char* name) {
        return [&a, name] { a.trayMenu().menu()->findChild<QAction*>(name)->trigger(); };
    };
    // Each route is a name, what brings the application forward, and the window id that must end
    // up active.
    const std::tuple<const char*, std::function<void()>, const char*> routes[] = {
        {"Show Tervanquil", trayEntry("showMain"), "notice"},
        {"About Tervanquil", trayEntry("about"), "about"},
        {"Create Report", trayEntry("createReport"), "notice"},
        {"a later launch", [&a] { a.showWindow("main"); }, "notice"},
        {"a later launch asking for About", [&a] { a.showWindow("about"); }, "about"},
        {"the question panel's Show Rules", [this] { openRules(); }, "notice"},
    };
    for (const auto& [name, take, front] : routes) {
        SCOPED_TRACE(name);
        // Minimised afresh before every route, so each route has to bring it back by itself.
        window("notice")->setWindowState(Qt::WindowMinimized);
        settle();
        ASSERT_TRUE(window("notice")->isMinimized());
        take();
        settle();
        EXPECT_FALSE(window("notice")->isMinimized());
        EXPECT_TRUE(window("notice")->isVisible());
        EXPECT_EQ(QApplication::activeWindow(), window(front));
    }
    // None of the routes answered the notice, so prompts are still off.
    EXPECT_FALSE(model_->promptsEnabled());
}

// The stub filter refuses the change with this reason. The user must see it as the detail of one
// dialog.
TEST_F(TervanquilAppTest, ARefusedChangeIsToldToTheUser) {
    defaults_->setValue(RiskNotice::acceptedAtKey, true);
    auto& a = app({}, false);
    a.finishLaunching();
    receiveStatus();
    auto* main = qobject_cast<MainWindow*>(window("main"));
    ASSERT_TRUE(main);
    const std::string reason = "Not allowed: only an administrator or the user at this computer can change the filter.";
    filter.refusal = reason;
    // Block Everything asks for confirmation first, and the stub dialog answers yes.
    dialogs.answer = true; // "Block Everything" is confirmed first
    main->modeItems().action(FilterMode::Kind::blockEverything)->trigger();
    ASSERT_TRUE(runUntil([&] { return !dialogs.told.empty(); }));
    ASSERT_EQ(dialogs.told.size(), 1u);
    EXPECT_EQ(dialogs.told[0].message, "Tervanquil could not make this change.");
    EXPECT_EQ(dialogs.told[0].informativeText, QString::fromStdString(reason));
}

// A change the filter made but could not save yet (a full disk) is in force:
// the user hears that, not that it failed.
TEST_F(TervanquilAppTest, AChangeInForceButNotSavedIsToldAsSuch) {
    // The stub filter applies the change but reports the note below instead of success.
    defaults_->setValue(RiskNotice::acceptedAtKey, true);
    auto& a = app({}, false);
    a.finishLaunching();
    receiveStatus();
    auto* main = qobject_cast<MainWindow*>(window("main"));
    ASSERT_TRUE(main);
    const std::string note = "The change is in force but not saved yet. The settings file could not be written: "
                             "cannot write settings.json: No space left on device. The filter saves it as soon as "
                             "there is room; if it restarts before then, the change is lost.";
    filter.unsaved = note;
    main->modeItems().action(FilterMode::Kind::blockList)->trigger();
    ASSERT_TRUE(runUntil([&] { return !dialogs.told.empty(); }));
    ASSERT_EQ(dialogs.told.size(), 1u);
    EXPECT_EQ(dialogs.told[0].message, "The change is in force but not saved yet.");
    // The title is not repeated as the detail's first sentence.
    EXPECT_EQ(dialogs.told[0].informativeText,
              QString::fromStdString(note.substr(std::string_view("The change is in force but not saved yet. ").size())));
}

// The filter declines to register this user for prompts, so the main window shows the refusal bar
// with the reason.
TEST_F(TervanquilAppTest, TheMainWindowSaysWhenTheFilterWillNotAskThisUser) {
    defaults_->setValue(RiskNotice::acceptedAtKey, true);
    filter.promptRegistrationAnswer = false;
    auto& a = app({}, false);
    a.finishLaunching();
    receiveStatus();
    auto* bar = window("main")->findChild<QWidget*>("promptsRefusedBar");
    ASSERT_TRUE(bar);
    ASSERT_TRUE(runUntil([&] { return model_->promptsRefused(); }));
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(window("main")->findChild<QLabel*>("promptsRefused")->text().contains("active local session"));

    filter.promptRegistrationAnswer = true;
    // The next registration attempt succeeds, and the bar hides again.
    model_->setPromptsEnabled(true); // tries again, as every successful refresh does
    ASSERT_TRUE(runUntil([&] { return !model_->promptsRefused(); }));
    EXPECT_FALSE(bar->isVisible());
}

// Without logind nobody is the user of the active local session: the banner
// and the tray's line say so rather than leave the user to wonder why.
TEST_F(TervanquilAppTest, WithoutASessionManagerTheWindowAndTheTraySayNobodyIsKnownToBeAtThisComputer) {
    // No session manager: the refusal reason names that instead, both in the window banner and in
    // a visible tray menu line.
    defaults_->setValue(RiskNotice::acceptedAtKey, true);
    filter.promptRegistrationAnswer = false;
    sessionManager = false;
    auto& a = app({}, true);
    a.finishLaunching();
    a.windows().open("main");
    ASSERT_TRUE(runUntil([&] { return model_->promptsRefused(); }));
    const QString why = "no session manager says who is at this computer";
    EXPECT_TRUE(window("main")->findChild<QLabel*>("promptsRefused")->text().contains(why));
    QAction* line = a.trayMenu().menu()->findChild<QAction*>("promptsRefusedLine");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->isVisible());
    EXPECT_TRUE(line->text().contains(why));
}

// Starting hidden with a tray: the icon exists but is hidden, the launch step is held back and
// opening a window returns null.
TEST_F(TervanquilAppTest, TheVisibilityGateClosesWindowsAndRefusesThemWhileHidden) {
    defaults_->setValue(RiskNotice::acceptedAtKey, true);
    // A hiding profile hides the application before the first status: no
    // launch step, no tray icon.
    auto& a = app({"--show", "about"}, true, false);
    a.finishLaunching();
    EXPECT_FALSE(a.visible());
    EXPECT_FALSE(a.trayIcon()->isVisible());
    EXPECT_FALSE(model_->promptsEnabled());
    EXPECT_EQ(a.windows().open("main"), nullptr);

    // Becoming visible runs the held-back launch step, shows the icon and opens the About window
    // that --show asked for.
    setVisibility(true);
    EXPECT_TRUE(a.trayIcon()->isVisible());
    EXPECT_TRUE(model_->promptsEnabled()); // the launch step ran now
    EXPECT_TRUE(isOpen("about"));
    a.windows().open("main");
    // A tool window like the prompt panel, used to check that hiding leaves it alone.
    QWidget panel(nullptr, Qt::Tool);
    panel.show();

    setVisibility(false);
    EXPECT_FALSE(isOpen("main"));
    EXPECT_FALSE(isOpen("about"));
    EXPECT_TRUE(panel.isVisible()); // the prompt panel is not the policy's
    EXPECT_FALSE(a.trayIcon()->isVisible());
    EXPECT_EQ(a.windows().open("main"), nullptr);

    // Shown again: the tray icon comes back, no window reopens by itself
    // (beyond what the launch arguments ask for).
    setVisibility(true);
    EXPECT_TRUE(a.trayIcon()->isVisible());
    EXPECT_FALSE(isOpen("main"));
    EXPECT_NE(a.windows().open("main"), nullptr);
}

// The pixel at the centre of a 32x32 rendering of the icon is fully opaque once the filter
// answers. Before that it is at about half, 255 / 2 ≈ 128, with 2 of slack for rounding.
TEST_F(TervanquilAppTest, TheTrayIconIsAtHalfOpacityWhileTheFilterDoesNotAnswer) {
    auto& a = app({}, true);
    const auto centreAlpha = [&] { return qAlpha(a.trayIcon()->icon().pixmap(32, 32).toImage().pixel(16, 16)); };
    const int unreachable = centreAlpha();
    receiveStatus();
    const int reachable = centreAlpha();
    EXPECT_EQ(reachable, 255);
    EXPECT_NEAR(unreachable, 128, 2);
}

// Before any status the single component reads "Not reachable" with a dash as its version. A
// status with a version turns it into "Running" with that version.
TEST_F(TervanquilAppTest, TheAboutWindowNamesTheFilterAndTheLinkedLibraries) {
    model();
    auto info = aboutInfo(*model_);
    EXPECT_EQ(info.appName, "Tervanquil");
    EXPECT_FALSE(info.description.contains("Mac"));
    EXPECT_TRUE(info.description.contains("this computer"));
    ASSERT_EQ(info.components.size(), 1u);
    EXPECT_EQ(info.components[0], (appshell::AboutInfo::Component{"Network filter", "Not reachable", "\u2013", false}));

    filter.statusValue.extensionVersion = "0.1.0 (1)";
    receiveStatus();
    info = aboutInfo(*model_);
    EXPECT_EQ(info.components[0], (appshell::AboutInfo::Component{"Network filter", "Running", "0.1.0 (1)", true}));
    std::vector<QString> credited;
    for (const auto& credit : info.credits) credited.push_back(credit.name);
    for (const char* library : {"Qt 6", "asio", "libplist", "libsodium", "ICU", "libsystemd", "cairo", "Pango",
                                "OpenSSL"})
        EXPECT_NE(std::find(credited.begin(), credited.end(), library), credited.end()) << library;
    EXPECT_EQ(info.credits.front().license, "LGPL-3.0");

    // The panel's icon is the application's, so no empty band shows.
    QApplication::setWindowIcon(appIcon());
    std::unique_ptr<QWidget> about(makeAboutWindow(*model_));
    const auto* icon = about->findChild<QLabel*>("appIcon");
    ASSERT_TRUE(icon);
    EXPECT_FALSE(icon->pixmap().isNull());
    EXPECT_EQ(about->windowTitle(), "About Tervanquil");
}

// The About window is made before any status arrives, and its labels have to follow each later
// change of reachability.
TEST_F(TervanquilAppTest, AnOpenAboutWindowFollowsTheFilter) {
    model();
    // Opened at launch, before the filter first answered.
    std::unique_ptr<QWidget> about(makeAboutWindow(*model_));
    const auto detail = [&] { return about->findChild<QLabel*>("componentDetail")->text(); };
    EXPECT_EQ(detail(), "Not reachable");
    filter.statusValue.extensionVersion = "0.1.0 (1)";
    receiveStatus();
    EXPECT_EQ(detail(), "Running");
    EXPECT_EQ(about->findChild<QLabel*>("componentVersion")->text(), "0.1.0 (1)");
    EXPECT_EQ(about->findChildren<QWidget*>("componentRow").size(), 1);

    // A failing status poll makes the model unreachable, and the open window goes back to "Not
    // reachable".
    filter.statusFailure = "gone";
    model_->refresh(false);
    ASSERT_TRUE(runUntil([&] { return !model_->reachable(); }));
    EXPECT_EQ(detail(), "Not reachable");
}

// The tool window is the widest at 900 but does not count, so the 500-wide window is chosen over
// the 300-wide one.
TEST_F(TervanquilAppTest, TheSnapshotIsOfTheWidestWindow) {
    QWidget narrow;
    narrow.resize(300, 200);
    narrow.show();
    QWidget wide;
    wide.resize(500, 240);
    wide.show();
    QWidget tool(nullptr, Qt::Tool);
    tool.resize(900, 100);
    tool.show();
    EXPECT_EQ(TervanquilApp::widestWindow(), &wide);

    const QString path = directory_.filePath("snapshot.png");
    ASSERT_TRUE(TervanquilApp::writeSnapshot(&wide, path));
    const QImage picture(path, "PNG");
    ASSERT_FALSE(picture.isNull());
    // The picture is in device pixels. At a ratio of 2, for example, it is 1000x480.
    EXPECT_EQ(picture.size(), QSize(500, 240) * wide.devicePixelRatio());
    // Without a window nothing is written, and the call reports failure.
    EXPECT_FALSE(TervanquilApp::writeSnapshot(nullptr, path));
}

TEST_F(TervanquilAppTest, ARecordAlreadyShownIsBroughtToTheFrontInsteadOfOpeningAgain) {
    auto& a = app();
    int made = 0;
    a.windows().registerConnectionWindow([&](const ConnectionRecord&) {
        ++made;
        return new QWidget;
    });
    // The second record differs only in its flow id, so it has to get a window of its own.
    const ConnectionRecord first = TervanquilApp::demoDetailRecord();
    ConnectionRecord second = first;
    second.flow.id = UUID::random();

    QWidget* window = a.windows().openConnection(first);
    ASSERT_NE(window, nullptr);
    QWidget* other = a.windows().openConnection(second);
    ASSERT_NE(other, window);
    ASSERT_TRUE(runUntil([&] { return QApplication::activeWindow() == other; }));

    // Opening the first record again returns its existing window and activates it, without calling
    // the factory a third time.
    EXPECT_EQ(a.windows().openConnection(first), window);
    EXPECT_EQ(made, 2);
    EXPECT_TRUE(runUntil([&] { return QApplication::activeWindow() == window; }));

    // Once closed, the record opens in a new window.
    window->close();
    // Delivers any deferred deletion the close scheduled before the record is opened again, which
    // has to build a third window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_NE(a.windows().openConnection(first), nullptr);
    EXPECT_EQ(made, 3);
    // Deletes the windows made here, since the test holds them only as raw pointers.
    delete a.windows().openConnection(first);
    delete other;
}

} // namespace
} // namespace tervanquil

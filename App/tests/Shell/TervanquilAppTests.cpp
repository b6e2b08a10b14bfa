#include "TervanquilApp/Shell/TervanquilApp.hpp"

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include "AppShellKit/AboutView.hpp"
#include "Shell/ShellFixture.hpp"
#include "TervanquilApp/Shell/AboutWindow.hpp"
#include "TervanquilApp/Shell/AppIcon.hpp"
#include "TervanquilApp/Shell/RiskNotice.hpp"
#include "TervanquilApp/Shell/WindowRegistry.hpp"

namespace tervanquil {
namespace {

class TervanquilAppTest : public testing::ShellTest {
protected:
    TervanquilApp& app(std::vector<std::string> arguments = {}, bool tray = false, bool initiallyVisible = true,
                       bool demo = false) {
        app_.reset(); // before its model goes
        AppServices services;
        services.pushSettings = [this](const managedconfig::ManagedConfig&, FilterModel&) { steps.push_back("pushSettings"); };
        services.startCatalog = [this](FilterModel&) { steps.push_back("catalog"); };
        services.activateInstaller = [this] { steps.push_back("installer"); };
        services.enqueueDemo = [this](bool conflict, const QString& host, const QString& appName) {
            demoQuestions.push_back((conflict ? "conflict " : "") + appName + " " + host);
        };
        services.setOpenRules = [this](std::function<void()> open) { openRules = std::move(open); };
        services.quit = [this] { ++quits; };
        TervanquilApp::Options options;
        options.arguments = LaunchArguments::parse(arguments);
        options.trayAvailable = tray;
        options.initialVisibility = initiallyVisible;
        app_.emplace(model(demo), config_, *defaults_, dialogs, std::move(services), std::move(options));
        return *app_;
    }
    QWidget* window(const char* id) const { return app_->windows().window(id); }
    bool isOpen(const char* id) const { return window(id) && window(id)->isVisible(); }
    void setVisibility(bool visible) {
        filter.statusValue.endUserVisible = visible;
        receiveStatus();
    }

    std::vector<std::string> steps;
    std::vector<QString> demoQuestions;
    std::function<void()> openRules;
    int quits = 0;
    std::optional<TervanquilApp> app_;
};

TEST_F(TervanquilAppTest, TheStartUpStepRunsInOrderAndPushesTheSettingsOnConnection) {
    defaults_->setValue(RiskNotice::acceptedAtKey, "yes");
    auto& a = app();
    a.finishLaunching();
    EXPECT_EQ(steps, (std::vector<std::string>{"catalog", "installer"}));
    ASSERT_TRUE(runUntil([&] { return model_->reachable(); }));
    EXPECT_EQ(steps, (std::vector<std::string>{"catalog", "installer", "pushSettings"}));
    EXPECT_EQ(filter.calls.at(0), "status"); // polling started
    EXPECT_TRUE(model_->promptsEnabled());
    ASSERT_TRUE(openRules);
    openRules();
    EXPECT_TRUE(isOpen("main"));
}

TEST_F(TervanquilAppTest, DemoModeNeitherPollsNorActivates) {
    auto& a = app({"--demo-data"}, false, true, true);
    a.finishLaunching();
    settle();
    EXPECT_EQ(steps, (std::vector<std::string>{"catalog"}));
    EXPECT_TRUE(filter.calls.empty());
    EXPECT_TRUE(model_->onConnected);
}

TEST_F(TervanquilAppTest, TheFirstStartShowsTheNoticeAndPromptsWaitForItsAcceptance) {
    auto& a = app();
    a.launch();
    ASSERT_TRUE(isOpen("notice"));
    EXPECT_FALSE(model_->promptsEnabled());
    EXPECT_EQ(window("notice")->windowTitle(), "Before you start");

    QTest::keyClick(window("notice"), Qt::Key_Return); // Continue
    EXPECT_TRUE(defaults_->contains(RiskNotice::acceptedAtKey));
    EXPECT_TRUE(model_->promptsEnabled());
    EXPECT_FALSE(isOpen("notice"));
    EXPECT_FALSE(RiskNotice::isNeeded(config_, *defaults_));

    // Quit (Escape) records nothing.
    defaults_->remove(RiskNotice::acceptedAtKey);
    a.launch();
    QTest::keyClick(window("notice"), Qt::Key_Escape);
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(defaults_->contains(RiskNotice::acceptedAtKey));
}

TEST_F(TervanquilAppTest, WhetherTheNoticeIsNeeded) {
    struct Case {
        std::optional<QVariant> accepted;
        std::optional<std::string> forcedEveryStart;
        std::optional<QString> userEveryStart;
        bool needed;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, true},
        {QVariant(QDateTime::currentDateTimeUtc()), std::nullopt, std::nullopt, false},
        {QVariant(42), std::nullopt, std::nullopt, false}, // any type counts
        {QVariant(42), std::nullopt, "true", true},
        {QVariant(42), "true", "false", true}, // forced over the user's
        {QVariant(42), "false", "true", false},
    };
    for (const auto& c : cases) {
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
    a.launch();
    EXPECT_EQ(settingsMade, 1);
    EXPECT_TRUE(isOpen("settings"));
    ASSERT_TRUE(shownRecord);
    EXPECT_EQ(shownRecord->flow.process.pid, 4242);
    EXPECT_EQ(shownRecord->flow.destination.port, 443);
    EXPECT_EQ(shownRecord->reason, Reason::mode(FilterMode::Kind::ask));
    ASSERT_EQ(demoQuestions.size(), 5u);
    EXPECT_TRUE(demoQuestions[0].startsWith("Safari "));
    EXPECT_TRUE(demoQuestions[4].startsWith("conflict Safari "));

    // An identifier nobody registered opens nothing.
    EXPECT_EQ(a.windows().open("nonsense"), nullptr);
}

TEST_F(TervanquilAppTest, WithoutATrayTheMainWindowOpensAtLaunch) {
    defaults_->setValue(RiskNotice::acceptedAtKey, true);
    auto& a = app({}, false);
    a.finishLaunching();
    EXPECT_TRUE(isOpen("main"));
    EXPECT_EQ(window("main")->size(), QSize(960, 700));
    delete window("main");

    // A window asked for with --show stands in for it.
    auto& shown = app({"--show", "about"}, false);
    shown.finishLaunching();
    EXPECT_TRUE(isOpen("about"));
    EXPECT_FALSE(isOpen("main"));
}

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

    setVisibility(true);
    EXPECT_TRUE(a.trayIcon()->isVisible());
    EXPECT_TRUE(model_->promptsEnabled()); // the launch step ran now
    EXPECT_TRUE(isOpen("about"));
    a.windows().open("main");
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

TEST_F(TervanquilAppTest, TheTrayIconIsAtHalfOpacityWhileTheFilterDoesNotAnswer) {
    auto& a = app({}, true);
    const auto centreAlpha = [&] { return qAlpha(a.trayIcon()->icon().pixmap(32, 32).toImage().pixel(16, 16)); };
    const int unreachable = centreAlpha();
    receiveStatus();
    const int reachable = centreAlpha();
    EXPECT_EQ(reachable, 255);
    EXPECT_NEAR(unreachable, 128, 2);
}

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
    for (const char* library : {"Qt 6", "asio", "libplist", "libsodium", "ICU", "libsystemd"})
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
    EXPECT_EQ(picture.size(), QSize(500, 240) * wide.devicePixelRatio());
    EXPECT_FALSE(TervanquilApp::writeSnapshot(nullptr, path));
}

TEST_F(TervanquilAppTest, ARecordAlreadyShownIsBroughtToTheFrontInsteadOfOpeningAgain) {
    auto& a = app();
    int made = 0;
    a.windows().registerConnectionWindow([&](const ConnectionRecord&) {
        ++made;
        return new QWidget;
    });
    const ConnectionRecord first = TervanquilApp::demoDetailRecord();
    ConnectionRecord second = first;
    second.flow.id = UUID::random();

    QWidget* window = a.windows().openConnection(first);
    ASSERT_NE(window, nullptr);
    QWidget* other = a.windows().openConnection(second);
    ASSERT_NE(other, window);
    ASSERT_TRUE(runUntil([&] { return QApplication::activeWindow() == other; }));

    EXPECT_EQ(a.windows().openConnection(first), window);
    EXPECT_EQ(made, 2);
    EXPECT_TRUE(runUntil([&] { return QApplication::activeWindow() == window; }));

    // Once closed, the record opens in a new window.
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_NE(a.windows().openConnection(first), nullptr);
    EXPECT_EQ(made, 3);
    delete a.windows().openConnection(first);
    delete other;
}

} // namespace
} // namespace tervanquil

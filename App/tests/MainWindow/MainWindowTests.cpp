/*
 * Tests MainWindow on the ShellTest fixture: which section is shown and stored under
 * MainWindow::sectionKey, and how tabs, keys and the wheel change it. It also covers the subtitle
 * built from the fake filter's status; the bars shown for an unreachable filter, for warnings and
 * for installer status; the model's watcher count across showing and hiding; and the presenting of
 * report requests. window() builds a window whose four section views are QLabels, counted in made,
 * so a test can tell when a section view is made anew. child() finds widgets by object name.
 */
#include "TervanquilApp/MainWindow/MainWindow.hpp"

#include <algorithm>
#include <map>

#include <QLabel>
#include <QPointer>
#include <QTabBar>
#include <QTest>
#include <QWheelEvent>
#include <QToolButton>

#include "Shell/ShellFixture.hpp"
#include "Widgets/WrappedLines.hpp"

namespace tervanquil {
namespace {

class MainWindowTest : public testing::ShellTest {
protected:
    // Hooks are moved into the window; each test builds at most one window at a time through this
    // helper.
    MainWindow& window(MainWindow::Hooks hooks = {}) {
        window_ = new MainWindow(model(), *defaults_, dialogs, std::move(hooks));
        for (const char* id : {"Connections", "Applications", "Network", "Rules"}) {
            // Each call of a factory counts itself under its id and makes a fresh label, so a
            // count of 2 means the view was made twice.
            window_->addSection(id, id, [this, id] {
                ++made[id];
                auto* view = new QLabel(id);
                views.emplace_back(view);
                return view;
            });
        }
        return *window_;
    }
    template <class T>
    T* child(const char* name) const {
        // Returns null when no child of that type has the name.
        return window_->findChild<T*>(name);
    }

    // QPointer becomes null when a test deletes the window, and the next window() call replaces
    // it.
    QPointer<MainWindow> window_;
    std::map<std::string, int> made;
    // QPointers turn null when the window deletes a view, which lets tests see a previous view go.
    std::vector<QPointer<QWidget>> views;
};

TEST_F(MainWindowTest, TheStoredSectionIsShownWhenItNamesOneExactly) {
    struct Case {
        QString stored;
        QString shown;
    };
    // Only an exact, case-sensitive match is honoured; "rules", an unknown word and an empty value
    // all fall back to Connections.
    const Case cases[] = {{"Rules", "Rules"}, {"rules", "Connections"}, {"Firewall", "Connections"}, {"", "Connections"}};
    for (const auto& c : cases) {
        defaults_->setValue(MainWindow::sectionKey, c.stored);
        auto& w = window();
        EXPECT_EQ(w.selectedSection(), c.shown) << c.stored.toStdString();
        EXPECT_EQ(w.titleText(), c.shown);
        EXPECT_EQ(w.sectionView()->property("sectionID").toString(), c.shown);
        // A word that names no section stays stored until a tab is chosen.
        EXPECT_EQ(defaults_->value(MainWindow::sectionKey).toString(), c.stored);
        // Deleted before the next case so each case starts from its own stored value.
        delete window_.data();
    }
}

TEST_F(MainWindowTest, ChoosingATabStoresItAndMakesTheSectionViewAnew) {
    auto& w = window();
    EXPECT_EQ(made["Connections"], 1);
    QPointer<QWidget> first = w.sectionView();
    auto* tabs = child<QTabBar>("sectionTabs");
    ASSERT_TRUE(tabs);
    EXPECT_EQ(tabs->count(), 4);
    w.show();
    // Tab 3 is Rules, the fourth section added in window().
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(3).center());
    EXPECT_EQ(defaults_->value(MainWindow::sectionKey).toString(), "Rules");
    EXPECT_EQ(tabs->currentIndex(), 3);
    EXPECT_TRUE(first.isNull()); // the previous section's view is gone
    w.selectSection("Connections");
    // Returning to Connections makes its view again (count 2), while Rules was made only once.
    EXPECT_EQ(made["Connections"], 2);
    EXPECT_EQ(made["Rules"], 1);
}

TEST_F(MainWindowTest, TheKeyboardAndTheWheelOverTheTabsChooseTheSectionToo) {
    auto& w = window();
    w.show();
    auto* tabs = child<QTabBar>("sectionTabs");
    tabs->setFocus();
    // From the first tab, Right moves to Applications.
    QTest::keyClick(tabs, Qt::Key_Right);
    EXPECT_EQ(w.sectionView()->property("sectionID").toString(), "Applications");
    EXPECT_EQ(w.titleText(), "Applications");
    EXPECT_EQ(defaults_->value(MainWindow::sectionKey).toString(), "Applications");

    const QPointF over = tabs->tabRect(1).center();
    // One wheel notch downwards (delta -120) over tab 1.
    QWheelEvent down(over, tabs->mapToGlobal(over), {}, {0, -120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                     false);
    QApplication::sendEvent(tabs, &down);
    // Whether the wheel switches tabs depends on the style, so the test requires only that the tab
    // changed and that view and stored key follow it.
    ASSERT_NE(tabs->currentIndex(), 1) << "this style does not scroll tabs with the wheel";
    EXPECT_EQ(w.sectionView()->property("sectionID").toString(), tabs->tabText(tabs->currentIndex()));
    EXPECT_EQ(defaults_->value(MainWindow::sectionKey).toString(), tabs->tabText(tabs->currentIndex()));
}

TEST_F(MainWindowTest, SizeTitleAndSubtitle) {
    auto& w = window();
    EXPECT_EQ(w.size(), QSize(960, 700));
    EXPECT_EQ(w.minimumSize(), QSize(760, 420));
    EXPECT_EQ(w.subtitleText(), "");
    struct Case {
        std::int64_t rules;
        std::int64_t waiting;
        std::optional<std::int64_t> droppedUnasked;
        QString subtitle;
    };
    // "rules" takes no singular form, and a drop count of 0 is left out just like an absent one,
    // while the dropped packets get singular and plural wording.
    const Case cases[] = {{1, 0, std::nullopt, "1 rules"},
                          {0, 2, std::nullopt, "0 rules, 2 waiting"},
                          {12, 3, 0, "12 rules, 3 waiting"},
                          {12, 513, 40, "12 rules, 513 waiting, 40 packets of new connections dropped unasked"},
                          {12, 0, 1, "12 rules, 1 packet of a new connection dropped unasked"}};
    for (const auto& c : cases) {
        filter.statusValue.ruleCount = c.rules;
        filter.statusValue.flowsPending = c.waiting;
        filter.statusValue.flowsDroppedUnasked = c.droppedUnasked;
        receiveStatus();
        EXPECT_EQ(child<QLabel>("subtitle")->text(), c.subtitle);
    }
}

TEST_F(MainWindowTest, TheBarAndThePickerFollowReachability) {
    int installs = 0;
    MainWindow::Hooks hooks;
    hooks.installOrUpdate = [&] { ++installs; };
    auto& w = window(std::move(hooks));
    w.show();
    auto* bar = child<QWidget>("unreachableBar");
    auto* picker = child<QToolButton>("modePicker");
    EXPECT_TRUE(bar->isVisible());
    EXPECT_FALSE(picker->isVisible());
    // Without an installerStatus hook the bar still shows "Not installed" and offers the install
    // button.
    EXPECT_EQ(child<QLabel>("installerStatus")->text(), "Not installed");
    child<QPushButton>("installOrUpdate")->click();
    EXPECT_EQ(installs, 1);

    receiveStatus();
    // The toolbar lays out its items on the next turn.
    settle(); // the toolbar lays out its items on the next turn
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(picker->isVisible());
    EXPECT_EQ(picker->text(), "Mode: Ask");
    EXPECT_EQ(picker->toolTip(), "How Tervanquil treats new connections");

    // Makes the next status read fail, so the model turns unreachable.
    filter.statusFailure = "gone";
    model_->refresh(false);
    ASSERT_TRUE(runUntil([&] { return !model_->reachable(); }));
    settle();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_FALSE(picker->isVisible());
}

// Where the service cannot be switched (no systemd) the bar says why and
// what to do instead, and offers no button that could only fail.
TEST_F(MainWindowTest, TheBarOffersNoInstallWhereNothingCanBeInstalled) {
    MainWindow::Hooks hooks;
    hooks.installerStatus = [] { return QStringLiteral("systemd is not running on this computer"); };
    auto& w = window(std::move(hooks));
    w.show();
    EXPECT_TRUE(child<QWidget>("unreachableBar")->isVisible());
    EXPECT_EQ(child<QLabel>("installerStatus")->text(), "systemd is not running on this computer");
    // No install button is made at all when the hook reports that nothing can be installed.
    EXPECT_EQ(w.findChild<QPushButton*>("installOrUpdate"), nullptr);
}

TEST_F(MainWindowTest, TheFiltersWarningsShowOneALineWhileItRunsAndGoWhenItStopsReportingThem) {
    auto& w = window();
    w.show();
    auto* bar = child<QWidget>("warningsBar");
    auto* text = child<QLabel>("filterWarnings");
    ASSERT_TRUE(bar && text);
    EXPECT_FALSE(bar->isVisible());

    // A warning's own line break or direction mark must not make two
    // warnings of one or turn its words around.
    filter.statusValue.warnings = {"The latest rule changes are not saved yet.", "two\nlines \u202Eright"};
    receiveStatus();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_EQ(text->text().toStdString(), "The latest rule changes are not saved yet.\ntwo\\nlines \\u{202E}right");

    filter.statusValue.warnings = {};
    receiveStatus();
    EXPECT_FALSE(bar->isVisible());

    // When the filter stops, the bar that says so is all there is to say.
    filter.statusValue.warnings = {"The UDP socket match could not be pinned."};
    receiveStatus();
    EXPECT_TRUE(bar->isVisible());
    filter.statusFailure = "gone";
    model_->refresh(false);
    ASSERT_TRUE(runUntil([&] { return !model_->reachable(); }));
    settle();
    // The warnings bar hides once the filter is unreachable, even though the last status had a
    // warning.
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(child<QWidget>("unreachableBar")->isVisible());
}

TEST_F(MainWindowTest, TheBarShowsTheInstallersProgressAndFailure) {
    QString installer = "Installed, not enabled";
    std::function<void()> changed;
    MainWindow::Hooks hooks;
    hooks.installerStatus = [&] { return installer; };
    // The window hands over a callback; calling it makes the bar read installerStatus again.
    hooks.followInstaller = [&](QObject*, std::function<void()> then) { changed = std::move(then); };
    window(std::move(hooks));
    auto* status = child<QLabel>("installerStatus");
    EXPECT_EQ(status->text(), "Installed, not enabled");
    ASSERT_TRUE(changed);
    // A progress status and then a failure, each shown as soon as the callback runs.
    for (const char* text : {"Waiting for approval in the administrator password prompt", "Failed: denied"}) {
        installer = text;
        changed();
        EXPECT_EQ(status->text(), text);
    }
}

// The help for a computer without systemd wraps in the bar at the window's
// smallest width without splitting the path of the program to start.
TEST_F(MainWindowTest, TheBarWrapsItsHelpAroundThePathNotThroughIt) {
    const QString help = "systemd is not running on this computer, so the filter service cannot be switched through "
                         "it. As root (for example with sudo), start the filter with /usr/sbin/tervanquil-filter.";
    MainWindow::Hooks hooks;
    hooks.installerStatus = [&] { return help; };
    auto& w = window(std::move(hooks));
    w.resize(w.minimumSize());
    w.show();
    settle();
    const QStringList lines = testing::wrappedLines(*child<QLabel>("installerStatus"));
    ASSERT_GT(lines.size(), 1) << "the help fits on one line: nothing to wrap";
    // Joining with nothing gives back the whole text, so no character is lost or added where lines
    // break.
    EXPECT_EQ(lines.join(QString()), help);
    // The path appears whole within one wrapped line.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const QString& line) { return line.contains("/usr/sbin/tervanquil-filter"); }))
        << lines.join('|').toStdString();
}

TEST_F(MainWindowTest, WatchesWhileShownAndBalancesOverReopening) {
    auto& w = window();
    EXPECT_EQ(model_->watchers(), 0);
    w.show();
    // Showing registers one watcher on the model and hiding removes it; showing twice in a row
    // still counts one.
    EXPECT_EQ(model_->watchers(), 1);
    w.hide();
    EXPECT_EQ(model_->watchers(), 0);
    w.show();
    w.show();
    EXPECT_EQ(model_->watchers(), 1);
    delete window_.data();
    // Deleting the window while shown also gives its watcher back.
    EXPECT_EQ(model_->watchers(), 0);
}

TEST_F(MainWindowTest, AReportRequestIsPresentedAndClearedOnceShown) {
    std::vector<QUuid> presented;
    std::function<void()> close;
    MainWindow::Hooks hooks;
    hooks.presentReport = [&](QWidget*, const UIRequests::ReportRequest& request, std::function<void()> done) {
        presented.push_back(request.id);
        close = std::move(done);
    };
    // The next dialog's `done` replaces this one's while it runs.
    const auto closeDialog = [&close] {
        // Taken out of close before the call, so done() may store the next dialog's callback in
        // close.
        const auto done = std::move(close);
        done();
    };
    auto& w = window(std::move(hooks));
    const QUuid id = QUuid::createUuid();
    // Set before the window is shown, so it must wait.
    UIRequests::shared().setReport(UIRequests::ReportRequest{id, {}, {}});
    EXPECT_TRUE(presented.empty()); // not shown yet: no window on screen
    w.show();
    // Once the window is on screen: a sheet on a window not yet there came up alone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !presented.empty(); }));
    ASSERT_EQ(presented, std::vector<QUuid>{id});
    // A presented request is cleared from the shared store.
    EXPECT_FALSE(UIRequests::shared().report());

    // One made while the dialog is open waits for it, and is not lost with it.
    const QUuid waiting = QUuid::createUuid();
    UIRequests::shared().setReport(UIRequests::ReportRequest{waiting, {}, {}});
    // A request made while a dialog is open is held until that dialog closes.
    EXPECT_EQ(presented.size(), 1u);
    closeDialog();
    EXPECT_EQ(presented, (std::vector<QUuid>{id, waiting}));
    EXPECT_FALSE(UIRequests::shared().report());
    closeDialog();

    UIRequests::shared().setReport(UIRequests::ReportRequest{QUuid::createUuid(), {}, {}});
    // With the window shown and no dialog open, a request is presented at once.
    EXPECT_EQ(presented.size(), 3u); // at once while the window is open
    closeDialog();
}

} // namespace
} // namespace tervanquil

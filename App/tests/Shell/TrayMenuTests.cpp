/*
 * Tests the tray menu built over the shell fixture's model, with the fixture's fake filter
 * supplying status and prompt answers. Entries are looked up by object name, and the menu's
 * callbacks only record what they were asked to do, so each test reads the outcome from opened,
 * revealed and quits. tray() has to be called before entry() or any read of tray_.
 */
#include "TervanquilApp/Shell/TrayMenu.hpp"

#include <QAction>
#include <QMenu>

#include "Shell/ShellFixture.hpp"
#include "TervanquilApp/MainWindow/ModeItems.hpp"
#include "TervanquilApp/Styling/Styling.hpp"

namespace tervanquil {
namespace {

class TrayMenuTest : public testing::ShellTest {
protected:
    // Builds ModeItems first and then the TrayMenu, because the menu takes a reference to *items_.
    // The item factory returns nullptr, so no item opens a real window.
    TrayMenu& tray() {
        items_.emplace(model(), dialogs, [] { return nullptr; });
        TrayMenu::Actions actions;
        actions.openWindow = [this](const QString& id) { opened.push_back(id); };
        actions.revealAdminFiles = [this] { ++revealed; };
        actions.quit = [this] { ++quits; };
        tray_.emplace(*model_, *items_, std::move(actions));
        return *tray_;
    }
    // Finds the action among the menu's children by objectName and returns null when none matches.
    // tray_ has to be engaged already.
    QAction* entry(const char* name) { return tray_->menu()->findChild<QAction*>(name); }

    std::vector<QString> opened;
    int revealed = 0;
    int quits = 0;
    // Optional, so construction waits until a test has set the fixture's state, as
    // promptRegistrationAnswer is set before tray().
    std::optional<ModeItems> items_;
    std::optional<TrayMenu> tray_;
};

TEST_F(TrayMenuTest, EntriesInOrderWithTheirShortcutsAndNoneDisabled) {
    tray();
    std::vector<QString> texts;
    for (QAction* action : tray_->menu()->actions()) {
        // Hidden actions are left out, such as promptsRefusedLine until the filter refuses
        // prompts.
        if (!action->isVisible()) continue;
        texts.push_back(action->isSeparator() ? "-" : action->text());
        // Only the status line is exempt from the enabled check.
        if (action->objectName() != "statusLine") {
            EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
        }
    }
    // Before any status arrives, the first entry reads as not running.
    EXPECT_EQ(texts, (std::vector<QString>{"Network filter not running", "-", "Monitor Only", "Ask", "Block List",
                                           "Allow Everything", "Block Everything", "Allow Everything for", "-",
                                           "Show Tervanquil", "Show Admin Files", "Create Report…", "Settings…", "-",
                                           "About Tervanquil", "Quit Tervanquil"}));
    EXPECT_EQ(entry("showMain")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_0));
    EXPECT_EQ(entry("settings")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(entry("quit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

TEST_F(TrayMenuTest, TheStatusLineFollowsTheFilter) {
    tray();
    QAction* line = entry("statusLine");
    struct Case {
        std::int64_t rules;
        std::int64_t waiting;
        std::optional<std::int64_t> droppedUnasked;
        QString text;
    };
    // The waiting part is dropped at 0 waiting, and the dropped part only appears when there is a
    // nonzero value ({0, 1, 0} shows none). Rules stay plural ("1 rules"), while one dropped
    // packet takes the singular wording.
    const Case cases[] = {
        {12, 2, std::nullopt, "12 rules, 2 waiting"},
        {1, 0, std::nullopt, "1 rules"},
        {0, 1, 0, "0 rules, 1 waiting"},
        {3, 513, 4021, "3 rules, 513 waiting, 4021 packets of new connections dropped unasked"},
        {3, 0, 1, "3 rules, 1 packet of a new connection dropped unasked"},
    };
    for (const auto& c : cases) {
        filter.statusValue.ruleCount = c.rules;
        filter.statusValue.flowsPending = c.waiting;
        filter.statusValue.flowsDroppedUnasked = c.droppedUnasked;
        receiveStatus();
        EXPECT_EQ(line->text(), c.text);
    }

    // The filter stops answering: the model keeps its last status, the line
    // says it is not running.
    filter.statusFailure = "The filter could not be reached.";
    // The refresh fails, so the wait is for reachable() to turn false. status() still holds the
    // last value, yet the line follows reachability.
    model_->refresh(false);
    ASSERT_TRUE(runUntil([&] { return !model_->reachable(); }));
    ASSERT_TRUE(model_->status());
    EXPECT_EQ(line->text(), "Network filter not running");
}

TEST_F(TrayMenuTest, ALineSaysWhenTheFilterWillNotAskThisUser) {
    // Set before tray(), so the filter refuses when prompts are enabled below.
    filter.promptRegistrationAnswer = false;
    tray();
    QAction* refused = entry("promptsRefusedLine");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->isVisible());
    receiveStatus();
    model_->setPromptsEnabled(true);
    // The refusal arrives asynchronously, so the check waits on it.
    ASSERT_TRUE(runUntil([&] { return model_->promptsRefused(); }));
    EXPECT_TRUE(refused->isVisible());
    EXPECT_TRUE(refused->text().contains("active local session"));
    EXPECT_FALSE(refused->isEnabled()); // a line of text, not an action
}

TEST_F(TrayMenuTest, EntriesOpenTheirWindowsAndCreateReportLeavesARequest) {
    tray();
    // UIRequests::shared() outlives the test, so it is cleared before and after.
    UIRequests::shared().setReport(std::nullopt);
    entry("createReport")->trigger();
    ASSERT_TRUE(UIRequests::shared().report());
    EXPECT_TRUE(UIRequests::shared().report()->records.empty());
    EXPECT_TRUE(UIRequests::shared().report()->filter.isEmpty());
    UIRequests::shared().setReport(std::nullopt);

    entry("showMain")->trigger();
    entry("settings")->trigger();
    entry("about")->trigger();
    entry("showAdminFiles")->trigger();
    entry("quit")->trigger();
    // Create Report also opens "main", which gives the first of the two "main" entries. Show Admin
    // Files and Quit go to their own counters.
    EXPECT_EQ(opened, (std::vector<QString>{"main", "main", "settings", "about"}));
    EXPECT_EQ(revealed, 1);
    EXPECT_EQ(quits, 1);
}

} // namespace
} // namespace tervanquil

#include "TervanquilApp/MainWindow/ModeItems.hpp"

#include <QAction>
#include <QMenu>

#include "Shell/ShellFixture.hpp"
#include "TervanquilApp/MainWindow/MainWindow.hpp"

namespace tervanquil {
namespace {

using Kind = FilterMode::Kind;

class ModeItemsTest : public testing::ShellTest {
protected:
    ModeItems& items() {
        items_.emplace(model(), dialogs, [] { return nullptr; }, [this] { return now; });
        items_->addTo(&menu);
        return *items_;
    }
    std::vector<QString> texts(QMenu& of) const {
        std::vector<QString> result;
        for (QAction* action : of.actions()) result.push_back(action->isSeparator() ? "-" : action->text());
        return result;
    }
    Kind checked() const {
        for (const Kind kind : ModeItems::kinds())
            if (items_->action(kind)->isChecked()) return kind;
        ADD_FAILURE() << "no item is checked";
        return Kind::ask;
    }

    Date now{std::chrono::seconds(1'800'000'000)};
    QMenu menu;
    std::optional<ModeItems> items_;
};

TEST_F(ModeItemsTest, FiveModesThenTheTimedChoicesWithMonitorOnlyCheckedBeforeAnyStatus) {
    items();
    EXPECT_EQ(texts(menu), (std::vector<QString>{"Monitor Only", "Ask", "Block List", "Allow Everything",
                                                 "Block Everything", "Allow Everything for"}));
    auto* timed = menu.findChild<QMenu*>("allowEverythingFor");
    ASSERT_TRUE(timed);
    EXPECT_EQ(texts(*timed), (std::vector<QString>{"5 minutes", "15 minutes", "60 minutes"}));
    EXPECT_EQ(checked(), Kind::monitorOnly);
    EXPECT_EQ(MainWindow::pickerTitle(*model_), "Mode: Monitor Only");
}

TEST_F(ModeItemsTest, TheCheckAndTitleFollowTheStatusEvenForAnExpiredAllowEverything) {
    items();
    filter.statusValue.mode = FilterMode::allowEverything(now - std::chrono::hours(1));
    receiveStatus();
    EXPECT_EQ(checked(), Kind::allowEverything);
    EXPECT_EQ(MainWindow::pickerTitle(*model_), "Mode: Allow Everything");

    // A choice the filter refuses (a forced mode) leaves the check where the
    // status puts it.
    filter.statusValue.mode = FilterMode::blockList();
    filter.refusal = "Not allowed: this setting is managed by your organisation.";
    receiveStatus();
    items_->action(Kind::monitorOnly)->trigger();
    ASSERT_TRUE(runUntil([&] { return count("setMode") == 1 && count("status") >= 3; }));
    settle();
    EXPECT_EQ(checked(), Kind::blockList);
}

TEST_F(ModeItemsTest, EachChoiceSendsItsMode) {
    items();
    struct Case {
        Kind chosen;
        FilterMode sent;
    };
    const Case cases[] = {
        {Kind::monitorOnly, FilterMode::monitorOnly()},
        {Kind::blockList, FilterMode::blockList()},
        {Kind::allowEverything, FilterMode::allowEverything()}, // without an end
    };
    model_->setPromptsEnabled(true);
    for (const auto& c : cases) {
        filter.sentMode.reset();
        items_->action(c.chosen)->trigger();
        ASSERT_TRUE(runUntil([&] { return filter.sentMode.has_value(); }));
        EXPECT_EQ(*filter.sentMode, c.sent) << ModeItems::title(c.chosen).toStdString();
    }
    // The timed choices end exactly that many minutes after the click.
    for (QAction* timed : menu.findChild<QMenu*>("allowEverythingFor")->actions()) {
        filter.sentMode.reset();
        timed->trigger();
        ASSERT_TRUE(runUntil([&] { return filter.sentMode.has_value(); }));
        EXPECT_EQ(*filter.sentMode, FilterMode::allowEverything(now + std::chrono::minutes(timed->data().toInt())));
    }
}

TEST_F(ModeItemsTest, BlockEverythingIsSentOnlyAfterTheConfirmation) {
    items();
    dialogs.answer = false;
    items_->action(Kind::blockEverything)->trigger();
    settle();
    EXPECT_EQ(count("setMode"), 0);
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_EQ(dialogs.asked[0].message, "Block every connection?");
    EXPECT_EQ(dialogs.asked[0].confirmTitle, "Block Everything");
    EXPECT_TRUE(dialogs.asked[0].destructive);
    EXPECT_EQ(checked(), Kind::monitorOnly);

    dialogs.answer = true;
    items_->action(Kind::blockEverything)->trigger();
    ASSERT_TRUE(runUntil([&] { return count("setMode") == 1; }));
    settle();
    EXPECT_EQ(count("setMode"), 1);
    EXPECT_EQ(filter.sentMode, FilterMode::blockEverything());
}

TEST_F(ModeItemsTest, AskBeforeTheNoticeOpensTheNoticeInstead) {
    items();
    int notices = 0;
    model_->onNeedsNotice = [&] { ++notices; };
    items_->action(Kind::ask)->trigger();
    settle();
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(count("setMode"), 0);
}

} // namespace
} // namespace tervanquil

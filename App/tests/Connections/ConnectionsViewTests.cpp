/*
 * Tests of the Connections list view, built on a shared fixture. Each test feeds records to the
 * model with arrive(), builds the view with makeView(), then works its widgets, found by object
 * name, and checks the rows shown, the selection, texts, pixels or geometry. The hold tests cover
 * live updating being off: a selection, or a scroll away from the top, keeps the shown snapshot
 * while the "newer" button counts the records that wait. With live updating on, only Pause holds.
 * The other tests cover the filter field, the row menu's requests to the fake filter, escaping of
 * hidden characters, counted records, the detail pane's heights and the column widths at narrow
 * and wide sizes.
 */
#include "TervanquilApp/Connections/ConnectionsView.hpp"

#include <QAccessible>
#include <QCheckBox>
#include <QHeaderView>
#include <QStyle>
#include <QAction>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolButton>

#include "Connections/ViewFixture.hpp"
#include "NetworkViews/NetworkFakes.hpp"
#include "TervanquilApp/Connections/ConnectionTexts.hpp"
#include "TervanquilApp/Connections/ConnectionsTableModel.hpp"
#include "TervanquilApp/Connections/FilterHelp.hpp"
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"
#include "TervanquilApp/NetworkViews/PathData.hpp"
#include "TervanquilApp/NetworkViews/PathViews.hpp"
#include "TervanquilApp/Styling/Styling.hpp"
#include "TervanquilCore/Model/Descriptions.hpp"
#include "TervanquilCore/Records/ConnectionFilter.hpp"

namespace tervanquil {
namespace {

using testing::connection;

// Builds `count` allowed records for the same program on port 443, with hosts
// "h<offset+i>.example". The last argument starts at 10'000 - offset and falls by one per record,
// so history(2, 100) gives h100 and h101 with 9900 and 9899.
std::vector<ConnectionRecord> history(int count, int offset = 0) {
    std::vector<ConnectionRecord> records;
    for (int i = 0; i < count; ++i) {
        // The offset keeps hosts and ids apart between batches, so records appended later never
        // repeat an earlier one.
        records.push_back(connection("/usr/bin/curl", "h" + std::to_string(offset + i) + ".example", std::nullopt, 443,
                                     Verdict::allow, 10'000 - offset - i));
    }
    return records;
}

// Returns the first entry whose text matches exactly, or nullptr; the tests also use the null
// result to check that an entry is absent.
QAction* action(QMenu& menu, const QString& text) {
    for (QAction* item : menu.actions()) {
        if (item->text() == text) return item;
    }
    return nullptr;
}

// Collects the entry texts in menu order and skips separators, so a comparison with a list does
// not depend on where separators fall.
QStringList texts(QMenu& menu) {
    QStringList all;
    for (QAction* item : menu.actions()) {
        if (!item->isSeparator()) all << item->text();
    }
    return all;
}

// One view per test, owned by view_. The openWindow callback records what would open instead of
// opening a window.
class ConnectionsViewTest : public testing::ViewFixture {
protected:
    // The view gets the fixture's preferences, requests and io executor. A second call replaces
    // the first view. The view is shown at 900×500 and events are processed once, so layout and
    // the model's current history are in place before any check.
    ConnectionsView& makeView(bool selectFirst = false, NetworkModel* network = nullptr) {
        ConnectionsView::Options options;
        options.network = network;
        options.selectFirst = selectFirst;
        options.preferences = &preferences;
        options.requests = &requests;
        options.executor = io.get_executor();
        options.openWindow = [this](const ConnectionRecord& record) { opened.push_back(record); };
        view_ = std::make_unique<ConnectionsView>(model, std::move(options));
        view_->resize(900, 500);
        view_->show();
        QApplication::processEvents();
        return *view_;
    }

    // Lookups by object name; they return null if the widget is renamed.
    QPushButton* newer() const { return view_->findChild<QPushButton*>("newerButton"); }
    QTableView* table() const { return view_->findChild<QTableView*>("connectionsTable"); }

    // requests is declared before view_, so it is destroyed after the view that holds a pointer to
    // it.
    UIRequests requests;
    std::vector<ConnectionRecord> opened;
    std::unique_ptr<ConnectionsView> view_;
};

// Live off: a selected row holds the list; the button counts and catches up,
// clearing the selection releases it.
TEST_F(ConnectionsViewTest, ASelectionHoldsTheListUntilCaughtUpOrCleared) {
    // Live updating off: from here a selection is enough to hold the list.
    preferences.setLive(false);
    arrive(history(3));
    auto& view = makeView();
    // Selecting the first record starts the hold.
    view.setSelection({model.history().front().id()});

    // A copy of the three records, to compare with the held snapshot.
    const auto first = model.history();
    auto more = first;
    for (auto& record : history(2, 100)) more.push_back(record);
    // Five records arrive. The view keeps the three it had and the button counts the difference: 5
    // - 3 = 2.
    arrive(more);
    EXPECT_EQ(view.held().snapshot, first);
    EXPECT_EQ(view.records().size(), 3u);
    ASSERT_TRUE(newer()->isVisible());
    EXPECT_EQ(newer()->text(), QString("2 newer — Show"));

    // Show catches up to all five and keeps the one selected row, which is why the hold can end
    // while the selection stays.
    newer()->click();
    EXPECT_EQ(view.records().size(), 5u);
    EXPECT_EQ(view.selection().size(), 1u);
    EXPECT_FALSE(newer()->isVisible());

    // A sixth record arrives and is held behind the selection. Clearing the selection then shows
    // it at once, with no button left.
    more.push_back(history(1, 200).front());
    arrive(more);
    EXPECT_EQ(view.records().size(), 5u);
    view.setSelection({});
    EXPECT_EQ(view.records().size(), 6u);
    EXPECT_FALSE(newer()->isVisible());
}

// Live off: scrolled away from the top holds; back at the top it releases and
// shows the newest at once.
TEST_F(ConnectionsViewTest, ScrollingAwayFromTheTopHoldsAndScrollingBackReleases) {
    preferences.setLive(false);
    arrive(history(200));
    makeView();
    QScrollBar* bar = table()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 50);
    bar->setValue(3); // within the tolerance: still at the top
    EXPECT_FALSE(view_->held().isHeld());
    // 40 lies past the tolerance that 3 stayed within, so the list is now held.
    bar->setValue(40);
    ASSERT_TRUE(view_->held().isHeld());

    auto more = model.history();
    more.push_back(history(1, 500).front());
    arrive(more);
    EXPECT_EQ(view_->records().size(), 200u);
    EXPECT_EQ(newer()->text(), QString("1 newer — Show"));
    // Back at the top the hold ends. The record from offset 500 carries 9500, below every earlier
    // value, and it lists first.
    bar->setValue(0);
    EXPECT_EQ(view_->records().size(), 201u);
    EXPECT_EQ(view_->records().front().id(), more.back().id());
}

// Live on: scrolling and selecting follow; only Pause holds, and Resume
// releases at once.
TEST_F(ConnectionsViewTest, LiveFollowsUntilPausedAndResumeReleases) {
    // Live updating is left at its default here, which these steps show to be on.
    arrive(history(200));
    makeView();
    // Both scrolling away and selecting are done, yet the new record still shows (201): with live
    // updating on neither holds.
    table()->verticalScrollBar()->setValue(40);
    view_->setSelection({model.history().front().id()});
    auto more = model.history();
    more.push_back(history(1, 500).front());
    arrive(more);
    EXPECT_EQ(view_->records().size(), 201u);

    auto* pause = view_->findChild<QPushButton*>("pauseButton");
    // Pause holds even with live updating on, and its button turns into Resume.
    pause->click();
    EXPECT_EQ(pause->text(), QString("Resume"));
    more.push_back(history(1, 600).front());
    arrive(more);
    EXPECT_EQ(view_->records().size(), 201u);
    EXPECT_EQ(newer()->text(), QString("1 newer — Show"));
    // Resume releases at once: 202 rows, with no Show click needed.
    pause->click();
    EXPECT_EQ(view_->records().size(), 202u);
    EXPECT_EQ(pause->text(), QString("Pause"));
}

// The status label reads "matching of total", an error text when the expression is incomplete, and
// the empty text when nothing matches.
TEST_F(ConnectionsViewTest, TheFieldNarrowsTheRowsOrShowsItsErrorOverEveryRow) {
    auto records = history(4);
    records[1].verdict = Verdict::deny;
    arrive(records);
    makeView();
    auto* field = view_->findChild<QLineEdit*>("filterField");
    auto* status = view_->findChild<QLabel*>("filterStatus");
    // "denied" matches only the record whose verdict was changed to deny.
    field->setText("denied");
    ASSERT_EQ(view_->records().size(), 1u);
    EXPECT_EQ(view_->records().front().id(), records[1].id());
    EXPECT_EQ(status->text(), QString("1 of 4"));
    // An expression missing its value filters nothing: all four rows stay and the status shows the
    // error.
    field->setText("port ==");
    EXPECT_EQ(status->text(), QString("A value is missing"));
    EXPECT_EQ(view_->records().size(), 4u);
    // A valid expression that matches no record leaves the table empty and says why.
    field->setText("nothing.like.this");
    EXPECT_EQ(view_->findChild<QLabel*>("emptyText")->text(), QString("Nothing matches the filter."));
}

TEST_F(ConnectionsViewTest, RowMenuForOneConnectionMakesRulesCapturesAndFilters) {
    // The program path holds double quotes. The lookalike differs only by lacking them, so the app
    // filter must quote and escape the path.
    auto target = connection("/opt/say \"hi\"", "api.example.org", "198.51.100.7", 443, Verdict::deny);
    target.flow.process.teamID = "T1";
    auto lookalike = connection("/opt/say hi", "api.example.org", "198.51.100.7", 443);
    arrive({lookalike, target});
    makeView();
    // An empty set of ids gives no menu at all.
    EXPECT_EQ(view_->rowMenu({}), nullptr);

    auto menu = view_->rowMenu({target.id()});
    ASSERT_TRUE(menu);
    EXPECT_EQ(texts(*menu), (QStringList{QString::fromStdString(ConnectionTexts::connectionTitle(target.flow)), "Allow",
                                         "Deny", "Open Details", "Record Next Connections", "Filter by This App",
                                         "Filter by This Destination"}));
    // The first entry is the connection's title, shown as a heading and disabled.
    EXPECT_FALSE(menu->actions().front()->isEnabled());
    QMenu* deny = action(*menu, "Deny")->menu();
    // The Deny submenu has one entry per scope that availableScopes offers for this flow.
    ASSERT_EQ(deny->actions().size(), static_cast<int>(availableScopes(target.flow).size()));
    deny->actions().front()->trigger();
    // runUntil is needed because the rule request goes out through the executor, not at once.
    ASSERT_TRUE(runUntil([&] { return filter.count("addRule") == 1; }));
    EXPECT_EQ(filter.sentRule->verdict, Verdict::deny);
    EXPECT_TRUE(filter.sentRule->matches(target.flow));
    EXPECT_EQ(filter.sentRule->duration.kind, RuleDuration::Kind::always);

    action(*menu, "Open Details")->trigger();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front(), target);

    // at(1) picks the second entry of the recording submenu, whose request equals forFlow with
    // true and the default duration.
    action(*menu, "Record Next Connections")->menu()->actions().at(1)->trigger();
    ASSERT_TRUE(runUntil([&] { return filter.sentCapture.has_value(); }));
    const auto expected = CaptureRequest::forFlow(target.flow, true, CaptureRequest::defaultDuration);
    EXPECT_EQ(filter.sentCapture->app, expected.app);
    EXPECT_EQ(filter.sentCapture->destination, expected.destination);
    EXPECT_EQ(filter.sentCapture->port, 443);

    // The quoted name selects that program alone, not its lookalike.
    action(*menu, "Filter by This App")->trigger();
    ASSERT_EQ(view_->records().size(), 1u);
    EXPECT_EQ(view_->records().front().id(), target.id());
    // The destination filter replaces the app filter instead of adding to it. Both records share
    // the host, so two rows show.
    action(*menu, "Filter by This Destination")->trigger();
    EXPECT_EQ(view_->expression(), QString("host == \"api.example.org\""));
    EXPECT_EQ(view_->records().size(), 2u);
}

// A program named to read as a document, a host name that runs on into a
// second line: the table, its tooltips, the result card and the row menu show
// what the names hold, and filtering by the program still finds it.
TEST_F(ConnectionsViewTest, OutsideTextShowsItsHiddenCharactersAsEscapes) {
    // The path holds markup and U+202E, and the host holds a newline: each could make the text
    // read differently from what it holds.
    const auto target = connection("/tmp/<b>x</b>/invoice\u202Efdp.exe", "evil.example\nfirefox", "198.51.100.7", 443);
    arrive({target});
    makeView();
    view_->setSelection({target.id()});
    QApplication::processEvents();

    const auto* shown = table()->model();
    // The App cell shows the path's last component with the override written as an escape.
    EXPECT_EQ(shown->index(0, ConnectionsTableModel::appColumn).data().toString(), QString("invoice\\u{202E}fdp.exe"));
    // A tooltip reads markup: what it shows is the path as it is.
    const QString tooltip = shown->index(0, ConnectionsTableModel::appColumn).data(Qt::ToolTipRole).toString();
    EXPECT_EQ(QTextDocumentFragment::fromHtml(tooltip).toPlainText(), QString("/tmp/<b>x</b>/invoice\\u{202E}fdp.exe"));
    EXPECT_EQ(shown->index(0, ConnectionsTableModel::destinationColumn).data().toString(),
              QString("evil.example\\nfirefox"));
    // The override would otherwise run on through the arrow into the destination.
    const QString title = "invoice\\u{202E}fdp.exe → evil.example\\nfirefox:443";
    EXPECT_EQ(view_->findChild<QLabel*>("detailTitle")->text(), title);
    const auto menu = view_->rowMenu({target.id()});
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->actions().front()->text(), title);
    // No scope entry may carry the raw override or a raw newline.
    for (QAction* scope : action(*menu, "Deny")->menu()->actions()) {
        EXPECT_FALSE(scope->text().contains(QChar(0x202E)) || scope->text().contains('\n')) << scope->text().toStdString();
    }

    // Filtering by the app still matches the record by its real name, not by the escaped text.
    action(*menu, "Filter by This App")->trigger();
    ASSERT_EQ(view_->records().size(), 1u);
}

// A program whose name spells out an escape, and one whose name hides its
// end behind a wide space and a long run of spaces: neither reads like the
// name it imitates.
TEST_F(ConnectionsViewTest, ANameThatSpellsAnEscapeOrHidesItsEndReadsAsWhatItHolds) {
    // Three names: one spelling the escape text literally, one hiding "evil" behind U+3000 and 200
    // spaces, and one with the real override.
    arrive({connection("/tmp/invoice\\u{202E}fdp.exe", "a.example", "198.51.100.7", 443),
            connection("/tmp/ssh\u3000" + std::string(200, ' ') + "evil", "b.example", "198.51.100.8", 443),
            connection("/tmp/invoice\u202Efdp.exe", "c.example", "198.51.100.9", 443)});
    makeView();
    QStringList names;
    const auto* shown = table()->model();
    for (int row = 0; row < shown->rowCount(); ++row)
        names << shown->index(row, ConnectionsTableModel::appColumn).data().toString();
    // Sorting makes the check independent of row order.
    names.sort();
    EXPECT_EQ(names, (QStringList{"invoice\\\\u{202E}fdp.exe", "invoice\\u{202E}fdp.exe",
                                  "ssh\\u{3000}\\u{0020}{200}evil"}));
}

TEST_F(ConnectionsViewTest, RowMenuForSeveralConnectionsSendsEveryFlowAndKeepsOfferingWhileLocked) {
    auto records = history(3);
    arrive(records);
    makeView();
    std::set<UUID> all;
    for (const auto& record : records) all.insert(record.id());
    auto menu = view_->rowMenu(all);
    ASSERT_TRUE(menu);
    // With several records the heading gives their count, and entries for a single connection are
    // left out.
    EXPECT_EQ(menu->actions().front()->text(), QString("3 Connections"));
    EXPECT_EQ(action(*menu, "Open Details"), nullptr);
    EXPECT_EQ(action(*menu, "Record Next Connections"), nullptr);

    // "Host and port" is the first scope: three flows, three different rules.
    action(*menu, "Allow")->menu()->actions().front()->trigger();
    // One trigger sends one rule per chosen flow: three addRule calls.
    ASSERT_TRUE(runUntil([&] { return filter.count("addRule") == 3; }));

    // Rules managed by the organisation: the filter refuses, the model keeps
    // the refusal as its last error, and the menu is offered as before.
    filter.refusal = "Not allowed: rules are managed by your organisation.";
    auto locked = view_->rowMenu({records.front().id()});
    action(*locked, "Deny")->menu()->actions().front()->trigger();
    // The refusal reaches the model asynchronously and is kept as its last error.
    ASSERT_TRUE(runUntil([&] { return model.lastError().has_value(); }));
    EXPECT_EQ(*model.lastError(), QString("Not allowed: rules are managed by your organisation."));
    // A refusal does not disable the menu; Allow is still offered.
    EXPECT_TRUE(action(*view_->rowMenu({records.front().id()}), "Allow")->isEnabled());
}

TEST_F(ConnectionsViewTest, DoubleClickOpensTheFirstFiveChosenInTableOrder) {
    auto records = history(7);
    arrive(records);
    makeView();
    std::set<UUID> all;
    for (const auto& record : records) all.insert(record.id());
    // Seven records are chosen but only five windows open. They follow the order the table shows,
    // not the set's id order.
    view_->openChosen(all);
    ASSERT_EQ(opened.size(), 5u);
    const auto shown = view_->records();
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(opened[i].id(), shown[i].id());
}

TEST_F(ConnectionsViewTest, TheCaptureAlertShowsTheFiltersAnswerWithTheNoteAndClearsIt) {
    arrive(history(1));
    makeView();
    // Gives the fake filter a capture status to answer with once recording starts.
    filter.captureStatusValue = CaptureStatus{};
    model.startCapture(model.history().front().flow, false);
    QMessageBox* alert = nullptr;
    // The alert appears after the filter's answer, so the test waits for it by object name.
    ASSERT_TRUE(runUntil([&] { return (alert = view_->findChild<QMessageBox*>("captureAlert")) != nullptr; }));
    EXPECT_EQ(alert->windowTitle(), QString("Recording"));
    EXPECT_EQ(alert->text(), QString("Recording.\n\n") + QString::fromUtf8(ConnectionTexts::captureNote));
    auto* capture = view_->findChild<QWidget*>("captureButton");
    ASSERT_TRUE(runUntil([&] { return capture->isVisible(); }));
    // Dismissing the alert clears the model's capture message.
    alert->button(QMessageBox::Ok)->click();
    EXPECT_FALSE(model.captureMessage().has_value());
}

TEST_F(ConnectionsViewTest, SelectFirstWaitsForTheFirstHistoryAndHappensOnce) {
    makeView(true);
    // Nothing is selected until the first history arrives.
    EXPECT_TRUE(view_->selection().empty());
    auto records = history(2);
    arrive(records);
    // The first arrival selects the first record shown.
    EXPECT_EQ(view_->selection(), (std::set<UUID>{records.front().id()}));
    ASSERT_TRUE(view_->selectedRecord());
    // After the selection is cleared, a later arrival does not select again: selecting first
    // happens only once.
    view_->setSelection({});
    records.push_back(history(1, 50).front());
    arrive(records);
    EXPECT_TRUE(view_->selection().empty());
}

TEST_F(ConnectionsViewTest, EmptyTextsSayWhyNothingIsListed) {
    makeView();
    auto* empty = view_->findChild<QLabel*>("emptyText");
    EXPECT_EQ(empty->text(), QString("No connections yet."));
    // The fake status now denies the history, and a refresh makes the empty text say why.
    filter.statusValue.historyAllowed = false;
    model.refresh(false);
    ASSERT_TRUE(runUntil([&] { return model.status().has_value(); }));
    EXPECT_EQ(empty->text(), QString("The connection history is only visible to administrators."));
}

// The help's examples show as typed, its wrapped meanings are never cut,
// and a click puts the example into the field.
TEST_F(ConnectionsViewTest, FilterHelpShowsEveryExampleAndMeaningWhole) {
    makeView();
    view_->findChild<QToolButton*>("filterHelpButton")->click();
    auto* help = view_->findChild<FilterHelp*>("filterHelp");
    ASSERT_TRUE(help && help->isVisible());
    QApplication::processEvents();
    // QWidget:: is spelled out because FilterHelp's own member named width hides QWidget::width.
    EXPECT_EQ(help->QWidget::width(), FilterHelp::width);

    for (const auto& reference : ConnectionFilter::reference()) {
        // Each reference entry has a button named "example:" followed by its field text.
        auto* button = help->findChild<QPushButton*>("example:" + QString::fromUtf8(reference.field.data()));
        ASSERT_NE(button, nullptr) << reference.field;
        // Its accessible name, the text a screen reader gets, must be the example exactly as
        // typed.
        const QString shown = QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name);
        EXPECT_EQ(shown.toStdString(), std::string(reference.example)) << reference.field;
    }
    // Every wrapped label must be tall enough for its text at its width and end inside the help's
    // contents.
    for (auto* label : help->findChildren<QLabel*>()) {
        if (!label->wordWrap()) continue;
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        EXPECT_LE(label->geometry().bottom(), help->contentsRect().bottom()) << label->text().toStdString();
    }

    // The clicked button is found by its field text; what enters the field is that entry's
    // example, and the help then closes.
    help->findChild<QPushButton*>("example:app.apple  ip.private  ip.v6")->click();
    EXPECT_EQ(view_->findChild<QLineEdit*>("filterField")->text(), QString("!app.apple && !ip.private"));
    EXPECT_FALSE(help->isVisible());
}

// With details on the pane is at least 250 high whether or not a connection
// is chosen; with details off it is 112, neither more nor less.
TEST_F(ConnectionsViewTest, TheDetailPaneFollowsTheDetailsSettingNotTheSelection) {
    preferences.setShowsFlowDetails(true);
    arrive({connection("/usr/bin/curl", "example.org", "93.184.216.34", 443)});
    makeView();
    // A taller window, so the pane's height is not limited by a small window.
    view_->resize(960, 700);
    view_->show();
    QCoreApplication::processEvents();
    auto* pane = view_->findChild<QWidget*>("detailPane");
    ASSERT_NE(pane, nullptr);
    // With details on, the pane stays at least 250 high whether a record is selected, then
    // cleared.
    EXPECT_GE(pane->height(), 250);
    view_->setSelection({model.history().front().id()});
    QCoreApplication::processEvents();
    EXPECT_GE(pane->height(), 250);
    view_->setSelection({});
    QCoreApplication::processEvents();
    EXPECT_GE(pane->height(), 250);

    // The toggle writes the preference, and the pane then sits at exactly 112 regardless of
    // selection.
    view_->findChild<QCheckBox*>("detailsToggle")->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(preferences.showsFlowDetails());
    EXPECT_EQ(pane->height(), 112);
    view_->setSelection({model.history().front().id()});
    QCoreApplication::processEvents();
    EXPECT_EQ(pane->height(), 112);
}

// Between the choice of a record and its stages the pane says the path is
// being worked out; the stages then take its place.
TEST_F(ConnectionsViewTest, ThePaneSaysThePathIsWorkedOutUntilItsStagesArrive) {
    preferences.setShowsFlowDetails(true);
    // A fake probe lets the test finish the gathering and answer the route lookup by hand.
    testing::FakeProbe probe;
    NetworkModel network(probe.options());
    arrive({connection("/usr/bin/curl", "example.org", "93.184.216.34", 443)});
    makeView(false, &network);
    view_->setSelection({model.history().front().id()});
    auto* waiting = view_->findChild<QLabel*>("pathWaiting");
    auto* summary = view_->findChild<PathSummary*>();
    ASSERT_TRUE(waiting && summary);
    EXPECT_TRUE(waiting->isVisible());
    EXPECT_EQ(waiting->text(), QString("Working out the path…"));
    EXPECT_FALSE(summary->isVisible());

    // The pause before the lookups, advanced rather than waited for.
    view_->findChild<PathData*>()->findChild<QTimer*>()->start(0);
    // One gathering starts. After it finishes, one route lookup waits and is answered with no
    // route.
    ASSERT_TRUE(runUntil([&] { return probe.gatherings.size() == 1; }));
    probe.finish();
    ASSERT_TRUE(runUntil([&] { return probe.routes.size() == 1; }));
    probe.routes.front()(std::nullopt);
    // Once stages exist, the waiting text gives way to the summary.
    ASSERT_TRUE(runUntil([&] { return !summary->stages().empty(); }));
    EXPECT_FALSE(waiting->isVisible());
    EXPECT_TRUE(summary->isVisible());
}

// A record the filter booked for a flood of flows says in its row, its
// tooltip and the detail pane how many connections it stands for and when
// they came; the export counts them all and its rows. An ordinary record says
// nothing more. The count is written as every count is, also where the
// locale groups digits.
TEST_F(ConnectionsViewTest, ACountedRecordSaysHowManyConnectionsItStandsFor) {
    // The previous default locale is saved here and restored at the end of the test.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // One record standing for 4812 connections over eight seconds.
    const auto flood = testing::counted(connection("/usr/bin/curl", "example.org", "93.184.216.34", 443, Verdict::deny, 30),
                                        4812, std::chrono::seconds(8));
    arrive({connection("/usr/bin/ssh", std::nullopt, "10.0.0.5", 22, Verdict::allow, 40), flood,
            connection("/usr/bin/dig", "example.net", "192.0.2.1", 53, Verdict::allow, 20)});
    makeView();
    // The span runs from the record's first date to its last date, both written as times of day.
    const QString span = "from " + ConnectionsTableModel::timeOfDay(flood.flow.date) + " to " +
                         ConnectionsTableModel::timeOfDay(*flood.lastDate);

    auto* rows = table()->model();
    const auto cell = [&](int row, int column, int role = Qt::DisplayRole) {
        return rows->index(row, column).data(role).toString();
    };
    // Newest first: dig, the flood, ssh.
    EXPECT_EQ(cell(0, ConnectionsTableModel::appColumn), QString("dig"));
    // The count follows the name without grouping, even though the default locale was set to US
    // English.
    EXPECT_EQ(cell(1, ConnectionsTableModel::appColumn), QString("curl ×4812"));
    EXPECT_EQ(cell(2, ConnectionsTableModel::appColumn), QString("ssh"));
    EXPECT_EQ(cell(1, ConnectionsTableModel::destinationColumn), QString("example.org"));
    EXPECT_EQ(QTextDocumentFragment::fromHtml(cell(1, ConnectionsTableModel::appColumn, Qt::ToolTipRole)).toPlainText(),
              "/usr/bin/curl\n4812 connections " + span);
    // An ordinary record's tooltip mentions no connection count.
    EXPECT_FALSE(cell(0, ConnectionsTableModel::appColumn, Qt::ToolTipRole).contains("connections"));
    // Shown whole at the list's first width.
    const QRect shown = table()->visualRect(rows->index(1, ConnectionsTableModel::appColumn));
    // The cell must hold its text plus 8 pixels, so the count is not cut at the list's first
    // width.
    EXPECT_GE(shown.width(), table()->fontMetrics().horizontalAdvance("curl ×4812") + 8);

    auto* note = view_->findChild<QLabel*>("detailNote");
    view_->setSelection({flood.id()});
    QApplication::processEvents();
    // The note appends the count and span to the usual result note; an ordinary record gets the
    // note alone.
    EXPECT_EQ(note->text(), QString::fromStdString(ConnectionTexts::resultNote(flood)) + " · 4812 connections " + span);
    view_->setSelection({model.history().front().id()});
    QApplication::processEvents();
    EXPECT_EQ(note->text(), QString::fromStdString(ConnectionTexts::resultNote(model.history().front())));

    // 4812 + 1 + 1 = 4814 connections over 3 records.
    EXPECT_EQ(view_->findChild<QPushButton*>("exportButton")->toolTip(),
              "Save the 4814 connections the filter shows (3 records), with everything known about them");
    QLocale::setDefault(before);
}

// The result note sits on a capsule tinted with the accent colour.
TEST_F(ConnectionsViewTest, TheResultNoteSitsOnATintedCapsule) {
    arrive(history(1));
    makeView();
    view_->setSelection({model.history().front().id()});
    QApplication::processEvents();
    auto* note = view_->findChild<QLabel*>("detailNote");
    ASSERT_TRUE(note->isVisible());
    const QImage drawn = note->grab().toImage();
    // A pixel 4 in from the left at mid-height, inside the capsule.
    const QColor inside = drawn.pixelColor(4, drawn.height() / 2);
    const QColor background = note->parentWidget()->palette().color(QPalette::Window);
    const QColor accent = view_->palette().color(QPalette::Highlight);
    EXPECT_NE(inside.rgb(), background.rgb());
    // Moved from the background towards the accent colour.
    const auto distance = [](const QColor& a, const QColor& b) {
        // The sum of channel differences, used as a rough distance between colours.
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    };
    // The capsule must lie nearer the accent than the plain background does.
    EXPECT_LT(distance(inside, accent), distance(background, accent));
}

// The Result column is the shared verdict label: a denial on its faint red
// capsule, an allowance without one; the words stay the cell's text for
// screen readers and copies.
TEST_F(ConnectionsViewTest, TheResultColumnIsTheSharedVerdictLabel) {
    arrive({connection("/usr/bin/curl", "denied.example", std::nullopt, 443, Verdict::deny, 1),
            connection("/usr/bin/curl", "allowed.example", std::nullopt, 443, Verdict::allow, 2)});
    makeView();
    QTableView* view = table();
    // One grab of the viewport serves both cells.
    const QImage drawn = view->viewport()->grab().toImage();
    // A deny label is built only for its background colour, which is translucent.
    const VerdictLabel pill(Verdict::deny, "Allowed", "Denied");
    const QColor base = view->palette().color(QPalette::Base);
    const QColor fill = pill.background();
    // Composites the fill over the base by its alpha: a base of 1.0, a fill of 0.8 and an alpha of
    // 0.25 give 0.95.
    const auto blend = [&](float under, float over) { return under + (over - under) * fill.alphaF(); };
    const QColor tint = QColor::fromRgbF(blend(base.redF(), fill.redF()), blend(base.greenF(), fill.greenF()),
                                         blend(base.blueF(), fill.blueF()));
    const auto tinted = [&](int row) {
        const QRect cell = view->visualRect(view->model()->index(row, ConnectionsTableModel::resultColumn));
        int count = 0;
        for (int y = cell.top(); y <= cell.bottom(); ++y)
            for (int x = cell.left(); x <= cell.right(); ++x) {
                const QColor pixel = drawn.pixelColor(x, y);
                // Three per channel allows for rounding in the drawn blend.
                count += std::abs(pixel.red() - tint.red()) <= 3 && std::abs(pixel.green() - tint.green()) <= 3 &&
                         std::abs(pixel.blue() - tint.blue()) <= 3;
            }
        return count;
    };
    ASSERT_EQ(view->model()->index(0, ConnectionsTableModel::resultColumn).data().toString(), "Denied");
    EXPECT_EQ(view->model()->index(1, ConnectionsTableModel::resultColumn).data().toString(), "Allowed");
    // More than 300 tinted pixels means a capsule was drawn behind the denial.
    EXPECT_GT(tinted(0), 300) << "no capsule behind the denial";
    EXPECT_EQ(tinted(1), 0);
}

// At the main window's smallest width the fixed columns give up their spare
// width before the App column does, and no header loses part of its title;
// with room to spare every column has its usual width again.
TEST_F(ConnectionsViewTest, TheColumnsShareANarrowWindowWithoutCuttingAHeader) {
    arrive(history(40));
    makeView();
    QTableView* view = table();
    QHeaderView* header = view->horizontalHeader();
    // The header margin counts on both sides of each title.
    const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    const QFontMetrics metrics(header->font());
    const auto check = [&](int width) {
        view_->resize(width, 420);
        QApplication::processEvents();
        int used = 0;
        for (int column = 0; column < ConnectionsTableModel::columns; ++column) {
            const QString title = view->model()->headerData(column, Qt::Horizontal).toString();
            // Every header must fit its whole title plus both margins.
            EXPECT_GE(header->sectionSize(column), metrics.horizontalAdvance(title) + 2 * margin)
                << title.toStdString() << " at " << width;
            used += header->sectionSize(column);
        }
        // The columns together must not run past the viewport.
        EXPECT_LE(used, view->viewport()->width()) << "the columns run past the list at " << width;
    };
    // 760 is the smallest width checked; the App column must still keep at least 140.
    check(760);
    EXPECT_GE(header->sectionSize(ConnectionsTableModel::appColumn), 140);
    check(1100);
    // Expected widths by column. Entries of zero are skipped, and so is the Protocol column.
    const int usual[] = {72, 0, 190, 110, 50, 56, 96, 130};
    for (int column = 0; column < ConnectionsTableModel::columns; ++column) {
        if (usual[column] > 0 && column != ConnectionsTableModel::protocolColumn) {
            EXPECT_EQ(header->sectionSize(column), usual[column]) << column;
        }
    }
    // With room to spare, the extra width goes to the App column.
    EXPECT_GE(header->sectionSize(ConnectionsTableModel::appColumn), 300);
    // Back to the smallest width, the columns narrow again.
    check(760);
    EXPECT_GE(header->sectionSize(ConnectionsTableModel::appColumn), 140);
}

} // namespace
} // namespace tervanquil

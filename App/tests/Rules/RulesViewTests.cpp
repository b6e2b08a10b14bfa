/*
 * Tests the Rules section view over a FilterModel fed by the fake filter. They cover the table's
 * columns and row order, how the verdict labels are drawn, context menus chosen by the origins of
 * the selected rules, removal and export that leave managed rules out, selection kept across
 * reloads, the editor and preview hooks, and the standard and default rules menus. Each test loads
 * rules into the fake through the fixture and builds the view. It then acts through the view's
 * widgets and turns the event loop until the model reflects the filter's answer.
 */
#include "TervanquilApp/Rules/RulesView.hpp"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include "Rules/RulesTestSupport.hpp"
#include "TervanquilApp/Rules/RulesTableModel.hpp"
#include "TervanquilApp/Rules/StandardRule.hpp"
#include "TervanquilApp/Styling/Styling.hpp"

namespace tervanquil {
namespace {

using testing::makeRule;

// Holds one rule of each origin, plus a second user rule that denies any app. It builds the view
// only when a test asks for it, so each test can choose the view's options.
class RulesViewTest : public testing::FilterModelFixture {
protected:
    RulesViewTest() {
        managed = makeRule(RuleOrigin::managed, Verdict::deny, AppMatch::teamID("EVILTEAM"), "Company says no");
        // The note carries markup so a test can check that it is escaped in tool tips instead of
        // being rendered.
        user = makeRule(RuleOrigin::user, Verdict::allow, AppMatch::path("/usr/bin/curl"), "<b>curl</b> is fine");
        // A port of 443 shows in the Destination column as "any destination, HTTPS (443)".
        user.port = 443;
        baseline = makeRule(RuleOrigin::baseline, Verdict::allow, AppMatch::apple(), "Programs from the distribution's packages");
        second = makeRule(RuleOrigin::user, Verdict::deny, AppMatch::any());
    }

    // Builds the view with the fixture's fake dialogs and requests, and with hooks that record
    // each editor opening and count preview openings. `emplace` destroys any earlier view first,
    // so a reference returned by an earlier call must not be used after a later one.
    RulesView& view(RulesView::Options options = {}) {
        options.dialogs = dialogs;
        options.requests = &requests;
        RulesView::Hooks hooks;
        hooks.openEditor = [this](QWidget*, std::optional<Rule> rule) { edited.push_back(rule); };
        hooks.openPreview = [this](QWidget*) { ++previews; };
        view_.emplace(model, hooks, options);
        return *view_;
    }

    // Clears the selection, then selects each whole row given by its index in the table's model.
    void select(const std::vector<int>& rows) {
        auto* table = view_->table();
        table->clearSelection();
        for (int row : rows)
            table->selectionModel()->select(table->model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    // Looks up a child of the view by object name; the result is null if none has that name and
    // type.
    template <class T>
    T* child(const char* name) const { return view_->findChild<T*>(QString::fromLatin1(name)); }

    // Returns the first action in the named menu whose text matches exactly, or null.
    QAction* menuAction(const char* menu, const QString& text) const {
        for (QAction* action : child<QMenu>(menu)->actions())
            if (action->text() == text) return action;
        return nullptr;
    }

    // Reads a cell through the table's model for the given role, as text.
    QString cell(int row, int column, int role = Qt::DisplayRole) const {
        return view_->table()->model()->index(row, column).data(role).toString();
    }

    Rule managed, user, baseline, second;
    std::shared_ptr<testing::FakeDialogs> dialogs = std::make_shared<testing::FakeDialogs>();
    UIRequests requests;
    std::vector<std::optional<Rule>> edited;
    int previews = 0;
    std::optional<RulesView> view_;
};

TEST_F(RulesViewTest, RowsFollowTheFiltersOrderWithTheirColumns) {
    loadRules({user, managed, baseline});
    auto& v = view();
    auto* table = v.table();
    // Sorting stays off so the rows keep the order the filter reports.
    EXPECT_FALSE(table->isSortingEnabled());
    EXPECT_EQ(child<QLabel>("ruleCount")->text(), "3 rules");
    EXPECT_FALSE(child<QLabel>("noRules")->isVisibleTo(&v));

    QStringList headers;
    for (int c = 0; c < table->model()->columnCount(); ++c) headers << table->model()->headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(headers, (QStringList{"Action", "App", "Destination", "Note", "Duration", "Source"}));

    struct Row {
        QString verdict, app, destination, note, duration, source;
    };
    // One entry per loaded rule, in load order: user, managed, baseline.
    const Row rows[] = {
        {"Allow", "curl", "any destination, HTTPS (443)", "<b>curl</b> is fine", "Always", "You"},
        {"Deny", "All apps of team EVILTEAM", "any destination", "Company says no", "Always", "Managed (locked)"},
        {"Allow", "Programs from the distribution's packages", "any destination", "Programs from the distribution's packages",
         "Always", "Default"},
    };
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        // The Action column is not text; it holds a VerdictLabel set as the cell's index widget.
        auto* label = qobject_cast<VerdictLabel*>(table->indexWidget(table->model()->index(r, RulesTableModel::action)));
        ASSERT_TRUE(label);
        EXPECT_EQ(label->text(), rows[r].verdict);
        EXPECT_EQ(cell(r, RulesTableModel::app), rows[r].app);
        EXPECT_EQ(cell(r, RulesTableModel::destination), rows[r].destination);
        EXPECT_EQ(cell(r, RulesTableModel::note), rows[r].note);
        EXPECT_EQ(cell(r, RulesTableModel::duration), rows[r].duration);
        EXPECT_EQ(cell(r, RulesTableModel::source), rows[r].source);
        EXPECT_FALSE(table->model()->index(r, RulesTableModel::source).data(Qt::DecorationRole).value<QIcon>().isNull());
    }
    // As drawn in a cell wider than the label: "Deny" red in a small pill,
    // "Allow" grey with nothing behind it.
    table->setColumnWidth(RulesTableModel::action, 240);
    // Lets the new column width take effect before the labels are grabbed, so each label is wider
    // than 200 px.
    QApplication::processEvents();
    // The pixel three in from each label's right edge at mid-height. If the pill stretched across
    // the cell, these would differ between Deny and Allow.
    QColor farEnds[2];
    for (int r = 0; r < 2; ++r) {
        SCOPED_TRACE(r);
        auto* label = qobject_cast<VerdictLabel*>(table->indexWidget(table->model()->index(r, RulesTableModel::action)));
        ASSERT_TRUE(label);
        ASSERT_GT(label->width(), 200);
        const QImage drawn = label->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // The letters only, not the icon beside them.
        QRect letters;
        for (const QLabel* part : label->findChildren<QLabel*>())
            if (part->text() == label->text()) letters = part->geometry();
        ASSERT_FALSE(letters.isEmpty());
        int red = 0;
        for (int y = letters.top(); y <= letters.bottom(); ++y)
            for (int x = letters.left(); x <= letters.right(); ++x) {
                const QColor pixel = drawn.pixelColor(x, y);
                // A pixel counts as red when it is nearly opaque and its red exceeds its green by
                // more than 80. For example, (200, 40, 40, 255) counts, while a grey (128, 128,
                // 128, 255) never does.
                if (pixel.alpha() > 200 && pixel.red() > pixel.green() + 80) ++red;
            }
        farEnds[r] = drawn.pixelColor(drawn.width() - 3, drawn.height() / 2);
        if (label->verdict() == Verdict::deny) EXPECT_GT(red, 10) << "red letters";
        else EXPECT_EQ(red, 0);
    }
    EXPECT_EQ(farEnds[1], farEnds[0]) << "the pill ends with its text, not with the cell";

    // A note never turns into markup in its tool tip.
    EXPECT_TRUE(cell(0, RulesTableModel::app, Qt::ToolTipRole).contains("&lt;b&gt;curl&lt;/b&gt;"));

    // The filter's new order is shown as it is, not sorted.
    loadRules({baseline, user, managed});
    // Reloading in a new order moves the rows with it: baseline now comes first.
    EXPECT_EQ(cell(0, RulesTableModel::source), "Default");
    EXPECT_EQ(cell(1, RulesTableModel::source), "You");
    EXPECT_EQ(cell(2, RulesTableModel::source), "Managed (locked)");
}

// With no rules, the count reads zero, the empty-state label is visible, Remove is disabled and
// export offers all rules.
TEST_F(RulesViewTest, NoRules) {
    auto& v = view();
    EXPECT_EQ(child<QLabel>("ruleCount")->text(), "0 rules");
    EXPECT_TRUE(child<QLabel>("noRules")->isVisibleTo(&v));
    EXPECT_EQ(child<QLabel>("noRules")->text(), "No rules.");
    EXPECT_FALSE(child<QPushButton>("remove")->isEnabled());
    EXPECT_EQ(child<QAction>("exportRules")->text(), "Export All Rules…");
}

TEST_F(RulesViewTest, ContextMenuByOriginsOfTheRows) {
    loadRules({user, managed, baseline, second});
    auto& v = view();
    struct Case {
        const char* name;
        std::vector<UUID> ids;
        QStringList items;
    };
    // Managed ids are dropped before the items are chosen. Managed alone gives an empty menu,
    // managed plus one deny behaves like that single rule, and two or more non-managed rules give
    // only Delete.
    const Case cases[] = {
        {"one user rule", {user.id}, {"Edit…", "Change to Deny", "Delete"}},
        {"one baseline rule", {baseline.id}, {"Edit…", "Change to Deny", "Delete"}},
        {"one deny rule", {second.id}, {"Edit…", "Change to Allow", "Delete"}},
        {"managed only", {managed.id}, {}},
        {"managed and one user", {managed.id, second.id}, {"Edit…", "Change to Allow", "Delete"}},
        {"two non-managed", {user.id, managed.id, baseline.id}, {"Delete"}},
    };
    for (const Case& c : cases) {
        QMenu menu;
        v.fillContextMenu(menu, c.ids);
        QStringList items;
        for (QAction* action : menu.actions()) items << action->text();
        EXPECT_EQ(items, c.items) << c.name;
    }

    // Delete removes every non-managed one, in list order.
    QMenu menu;
    // Delete is the last item whatever else the menu holds.
    v.fillContextMenu(menu, {second.id, managed.id, user.id});
    menu.actions().back()->trigger();
    ASSERT_TRUE(runUntil([&] { return model.rules().size() == 2; }));
    // Only the managed and baseline rules remain; baseline was never named in the menu.
    EXPECT_EQ(model.rules(), (std::vector<Rule>{managed, baseline}));
}

TEST_F(RulesViewTest, VerdictFlipKeepsTheRule) {
    loadRules({user});
    auto& v = view();
    QMenu menu;
    v.fillContextMenu(menu, {user.id});
    menu.actions()[1]->trigger();
    ASSERT_TRUE(runUntil([&] { return model.rules().front().verdict == Verdict::deny; }));
    Rule expected = user;
    expected.verdict = Verdict::deny;
    EXPECT_EQ(model.rules(), std::vector<Rule>{expected});
    // The flip goes through an update of the same rule, never through an addition.
    EXPECT_EQ(filter.count("addRule"), 0);
    auto* label = qobject_cast<VerdictLabel*>(v.table()->indexWidget(v.table()->model()->index(0, RulesTableModel::action)));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), "Deny");
}

TEST_F(RulesViewTest, RemoveAndExportOfTheSelectionLeaveManagedRulesOut) {
    loadRules({user, managed, baseline});
    auto& v = view();
    auto* remove = child<QPushButton>("remove");
    auto* exportAction = child<QAction>("exportRules");

    // Only managed rows: nothing to remove, and the export takes everything.
    select({1});
    EXPECT_FALSE(remove->isEnabled());
    EXPECT_EQ(exportAction->text(), "Export All Rules…");
    exportAction->trigger();
    // Three rules are loaded but only two are counted, because the managed one is left out of the
    // export.
    EXPECT_EQ(dialogs->exportCount, 2); // managed rules are never written

    select({0, 1});
    EXPECT_TRUE(remove->isEnabled());
    EXPECT_EQ(exportAction->text(), "Export Selected Rules…");
    // Only the user row counts, though the managed row is selected as well.
    EXPECT_EQ(v.selectedUser(), std::vector<Rule>{user});
    exportAction->trigger();
    EXPECT_EQ(dialogs->exportCount, 1);

    QTest::mouseClick(remove, Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return model.rules().size() == 2; }));
    // One removal call for the single non-managed row in the selection.
    EXPECT_EQ(filter.count("removeRule"), 1);
    EXPECT_EQ(model.rules(), (std::vector<Rule>{managed, baseline}));
    // The managed row that was selected stays selected.
    EXPECT_EQ(v.table()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(cell(v.table()->selectionModel()->selectedRows()[0].row(), RulesTableModel::source), "Managed (locked)");
}

// After a reload the selection is matched by rule id, not by row index: managed moves from row 1
// to row 2 and stays selected.
TEST_F(RulesViewTest, SelectionFollowsTheRuleWhenOthersComeAndGo) {
    loadRules({user, managed});
    auto& v = view();
    select({1});
    loadRules({baseline, second, managed});
    const auto rows = v.table()->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].row(), 2);
    EXPECT_EQ(rows[0].data(RulesTableModel::idRole).toString().toStdString(), managed.id.string());
}

TEST_F(RulesViewTest, EditorAndPreviewHooks) {
    loadRules({managed, user, second});
    auto& v = view();
    v.activate({managed.id});
    EXPECT_TRUE(edited.empty());
    // With several ids the editor opens once, for the first non-managed rule in the filter's
    // order. That is user, not second, though second was named first.
    v.activate({second.id, managed.id, user.id});
    ASSERT_EQ(edited.size(), 1u);
    EXPECT_EQ(edited[0], user); // the first in the filter's order

    child<QPushButton>("addRule")->click();
    ASSERT_EQ(edited.size(), 2u);
    // An empty optional means the editor opens for a new rule.
    EXPECT_FALSE(edited[1]);

    child<QPushButton>("preview")->click();
    EXPECT_EQ(previews, 1);
    EXPECT_EQ(child<QPushButton>("preview")->toolTip(),
              "Try these rules, or a rule file or profile, on the recorded connections: what would they have done?");

    // Asked at launch: the preview opens once the section is on screen.
    RulesView::Options launch;
    launch.openPreview = true;
    // Rebuilding with openPreview set does not open the preview at construction; the count only
    // rises once the view is shown and events are processed.
    auto& launched = view(launch);
    EXPECT_EQ(previews, 1);
    launched.show();
    settle();
    EXPECT_EQ(previews, 2);
}

TEST_F(RulesViewTest, StandardRulesMenu) {
    auto& v = view();
    QStringList items;
    for (QAction* action : child<QMenu>("standardRulesMenu")->actions())
        items << (action->isSeparator() ? QStringLiteral("-") : action->text());
    QStringList expected;
    for (const auto& group : StandardRule::all()) expected << QString::fromStdString(group.title);
    // After one entry per group from StandardRule::all come the protocol submenu, a separator and
    // the restore action.
    expected << "Block a Protocol" << "-" << "Restore Default Rules";
    EXPECT_EQ(items, expected);
    // One action per group in StandardRule::protocols, which has six.
    EXPECT_EQ(child<QMenu>("blockProtocolMenu")->actions().size(), 6);

    menuAction("standardRulesMenu", "Restore Default Rules")->trigger();
    // Starting from no rules, restoring adds the three defaults.
    ASSERT_TRUE(runUntil([&] { return model.rules().size() == 3; }));
    EXPECT_EQ(child<QLabel>("ruleCount")->text(), "3 rules");
    // Index 1 is the Telnet group, a single rule noted "Telnet", which is appended at the end.
    child<QMenu>("blockProtocolMenu")->actions()[1]->trigger(); // Telnet
    ASSERT_TRUE(runUntil([&] { return model.rules().size() == 4; }));
    EXPECT_EQ(model.rules().back().note, "Telnet");
    (void)v;
}

// The rules for Tervanquil and for its filter have one target here (one
// package holds both): restoring brings back whichever the user removed, and
// nothing while both are there, a renamed one included.
TEST_F(RulesViewTest, RestoreDefaultRulesBringsBackEachStandardRuleTheUserRemoved) {
    const auto defaults = StandardRule::defaults();
    ASSERT_EQ(defaults.size(), 3u);
    // The second and third defaults share one target, so restoring must still tell them apart, by
    // note as the cases show.
    ASSERT_TRUE(defaults[1].sameTarget(defaults[2]));
    auto renamed = defaults[1];
    renamed.note = "Our firewall";
    struct Case {
        const char* name;
        std::vector<Rule> kept;
        std::vector<std::string> restoredNotes;
    };
    const Case cases[] = {
        {"filter rule removed", {defaults[0], defaults[1]}, {"Tervanquil filter"}},
        {"application rule removed", {defaults[0], defaults[2]}, {"Tervanquil"}},
        {"both removed", {defaults[0]}, {"Tervanquil", "Tervanquil filter"}},
        {"all there, one renamed", {defaults[0], renamed, defaults[2]}, {}},
    };
    // One view serves every case; loadRules replaces the filter's rules before each one.
    view();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loadRules(c.kept);
        menuAction("standardRulesMenu", "Restore Default Rules")->trigger();
        const auto expected = c.kept.size() + c.restoredNotes.size();
        ASSERT_TRUE(runUntil([&] { return model.rules().size() == expected; }));
        // Waiting for the expected count alone would miss extra additions, so the test lets more
        // turns pass and then checks the count again.
        settle();
        ASSERT_EQ(model.rules().size(), expected);
        std::vector<std::string> notes;
        // Restored rules are appended after the kept ones, so their notes are read from index
        // `kept.size()` on.
        for (std::size_t i = c.kept.size(); i < expected; ++i) notes.push_back(model.rules()[i].note.value_or(""));
        EXPECT_EQ(notes, c.restoredNotes);
    }
}

TEST_F(RulesViewTest, TheBuiltInTextNamesWhatTheFilterKeepsAllowed) {
    // Checks that the text names the distribution's packages the filter keeps allowed, mentions no
    // other platform, and says in which modes user rules apply.
    const QString text = RulesView::builtInText();
    for (const char* package : {"systemd-resolved", "network-manager", "systemd-timesyncd", "apt"})
        EXPECT_TRUE(text.contains(package)) << package;
    EXPECT_FALSE(text.contains("Apple"));
    EXPECT_TRUE(text.contains("Your rules apply in Ask and Block List mode."));
}

} // namespace
} // namespace tervanquil

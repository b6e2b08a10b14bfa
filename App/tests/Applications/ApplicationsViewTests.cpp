/*
 * Tests the applications list against a filter double that keeps the rules it receives, so a
 * refresh shows each edit. Each test builds a Section: it wires RuleKeepingFilter into a
 * FilterModel, fills an AppCatalog, waits for the first refresh and only then creates the view
 * with a fixed clock. Tests drive the view through its selection, context menus, setting pickers,
 * search field, checkbox and column sorting. They then compare the model's rules, rendered as
 * sorted text by describe(), or the table's cells read as strings. Rule changes arrive
 * asynchronously, so every check of them waits in processUntil, which pumps the Qt event loop.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>
#include <QToolButton>

#include <gtest/gtest.h>

#include "Widgets/NoIconTheme.hpp"

#include "Catalog/CatalogFixture.hpp"
#include "FilterConnection/FakeFilter.hpp"
#include "TervanquilApp/Applications/ApplicationsView.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"

namespace tervanquil {
namespace {

using namespace std::chrono_literals;

// One fixed instant shared by the catalogue's dates, describe() and the view's clock, so "5
// minutes ago" and "for 3600s" come out the same on every run.
const Date now{std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} + 10h};

// A filter that keeps the rules it is sent, so a refresh shows the edit.
class RuleKeepingFilter : public testing::FakeFilter {
public:
    // Records the call and appends the rule; the returned Change is empty, so the view learns the
    // result only through a later rules() read.
    asio::awaitable<Change> addRule(Rule rule) override {
        std::lock_guard guard(lock_);
        calls.push_back("addRule");
        rulesValue.push_back(std::move(rule));
        co_return Change{};
    }
    // Removes every rule with this id; an unknown id removes nothing and still answers with an
    // empty Change.
    asio::awaitable<Change> removeRule(UUID id) override {
        std::lock_guard guard(lock_);
        calls.push_back("removeRule");
        std::erase_if(rulesValue, [&](const Rule& rule) { return rule.id == id; });
        co_return Change{};
    }
    // Hands back a copy taken under the lock, then bumps reads so a waiter can tell that a read
    // happened after it started waiting.
    asio::awaitable<std::vector<Rule>> rules() override {
        std::lock_guard guard(lock_);
        calls.push_back("rules");
        auto rules = rulesValue;
        ++reads;
        co_return rules;
    }
    // Atomic so Section::refresh can poll it without taking lock_.
    std::atomic<int> reads = 0;

private:
    std::mutex lock_;
};

// Each rule gets a fresh random id; origin and note keep Rule's defaults unless the caller sets
// them afterwards.
Rule rule(Verdict verdict, AppMatch app, DestinationMatch destination = DestinationMatch::anything(),
          RuleDuration duration = RuleDuration::always()) {
    Rule r;
    r.id = UUID::random();
    r.verdict = verdict;
    r.app = std::move(app);
    r.destination = std::move(destination);
    r.duration = duration;
    return r;
}

// A rule as the tests compare it: what it does, not its identifier or date.
std::string describe(const Rule& r) {
    // Example: an allow rule on Mail's identifier with team TEAMA lasting until now + 1h reads
    // "allow id org.example.Mail/TEAMA for 3600s".
    std::string text = r.verdict == Verdict::allow ? "allow " : "deny ";
    switch (r.app.kind) {
    case AppMatch::Kind::any: text += "any"; break;
    case AppMatch::Kind::apple: text += "platform"; break;
    case AppMatch::Kind::team: text += "team " + r.app.value; break;
    // The team follows a slash only when set, so "id org.example.Mail" and "id
    // org.example.Mail/TEAMA" stay distinct.
    case AppMatch::Kind::identifier: text += "id " + r.app.value + (r.app.team ? "/" + *r.app.team : ""); break;
    case AppMatch::Kind::path: text += "path " + r.app.value; break;
    }
    if (r.destination.kind != DestinationMatch::Kind::anything) text += " to " + r.destination.value;
    switch (r.duration.kind) {
    case RuleDuration::Kind::always: break;
    case RuleDuration::Kind::until:
        // Seconds are counted from the fixed now, which is also the view's clock, so an hour-long
        // rule always gives 3600s.
        text += " for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(r.duration.date - now).count()) + "s";
        break;
    // Keyed by process id, so Editor's two instances give "while 100" and "while 101".
    case RuleDuration::Kind::untilAppQuits: text += " while " + std::to_string(r.duration.pid); break;
    }
    if (r.note) text += " (" + *r.note + ")";
    return text;
}

// Checks the condition before pumping any events and returns true as soon as it holds; it gives
// false once ten seconds of steady time pass, and each pass processes events for at most 10 ms.
bool processUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

const std::string mail = "org.example.Mail";
const std::string tool = "/opt/tool/tool";
// This catalogue id is a package name, unlike the path that tool uses as its id.
const std::string curl = "coreutils";

// The catalogue holds Mail (team TEAMA, 3 hits), Tool (a path entry, 2
// denied), curl (a distribution program) and Editor, which runs twice.
struct Section {
    // Declaration order matters: the loop, filter and machine are built before the model,
    // catalogue and view that use them, and destroyed after them.
    platformkit::testing::Loop loop;
    RuleKeepingFilter filter;
    testing::CatalogMachine machine;
    // Initialised from machine, which is declared above it and so already constructed.
    std::string editor = machine.program("editor");
    std::unique_ptr<FilterModel> model;
    std::unique_ptr<AppCatalog> catalog;
    std::unique_ptr<ApplicationsView> view;

    // Order of steps: processes exist before scanRunning, rules sit in the filter before the model
    // is made, and refresh completes before the view is built, so the view starts with the rules
    // in place.
    explicit Section(std::vector<Rule> rules = {}) {
        machine.entry("editor.desktop", "Name=Editor\nExec=editor\n");
        // Two instances of the editor, pids 100 and 101; allowUntilQuit must make one rule for
        // each.
        machine.process(100, editor);
        machine.process(101, editor);
        filter.rulesValue = std::move(rules);
        model = std::make_unique<FilterModel>(filter, loop.executor(), FilterModel::Options{});
        catalog = std::make_unique<AppCatalog>(machine.options());
        catalog->scanRunning();
        // Per the struct comment: Mail has team TEAMA and 3 hits, Tool is a path entry with 2
        // denials, curl is the entry flagged as a distribution program.
        catalog->merge({
            {mail, "Mail", "/usr/bin/mail", std::string("TEAMA"), false, 3, 0, now - 5min},
            {tool, "Tool", tool, std::nullopt, false, 0, 2, now - 2h},
            {curl, "curl", "/usr/bin/curl", std::nullopt, true, 1, 0, now - 1min},
        });
        refresh();
        ApplicationsView::Options options;
        options.now = [] { return now; };
        view = std::make_unique<ApplicationsView>(*model, *catalog, options);
    }
    // The view is released first and the model next, both while the filter, loop and catalogue are
    // still alive.
    ~Section() {
        view.reset();
        model.reset();
    }

    // A full refresh, waited for: its rules have reached the model.
    void refresh() {
        // Snapshot the read count, so a rules read from an earlier refresh cannot satisfy the
        // wait.
        const int reads = filter.reads;
        model->refresh(true);
        // Both conditions are needed: a new read, and the model holding as many rules as the
        // filter. On timeout ASSERT_TRUE returns from this function and fails the test.
        ASSERT_TRUE(processUntil([&] { return filter.reads > reads && model->rules().size() == filter.rulesValue.size(); }));
        // Lets the view handle the model's change notifications before the test inspects it.
        QCoreApplication::processEvents();
    }
    std::vector<std::string> rules() const {
        std::vector<std::string> out;
        for (const auto& r : model->rules()) out.push_back(describe(r));
        // Sorted, so comparisons ignore the order the model keeps.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The menu's action of this name for these programs, or null.
    QAction* action(QMenu& menu, const char* name, const std::vector<KnownApp>& apps) {
        // Actions are found by object name; a name fillActions did not add for these programs
        // yields null.
        view->fillActions(menu, apps);
        return menu.findChild<QAction*>(name);
    }
    // Cells in display order, so the result follows the view's current sort, search and platform
    // toggle.
    std::vector<std::string> column(int column) const {
        std::vector<std::string> out;
        auto* table = view->table();
        for (int row = 0; row < table->model()->rowCount(); ++row)
            out.push_back(table->model()->index(row, column).data().toString().toStdString());
        return out;
    }
};

} // namespace
} // namespace tervanquil

namespace tervanquil {
namespace {

// Puts each line on its own indented line for failure messages; an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += "\n  " + line;
    return out;
}

TEST(ApplicationsView, EveryActionMakesItsRuleChange) {
    // The editor's path is known only at run time, so the cases write this marker and replace()
    // swaps it in.
    const std::string editorPlaceholder = "EDITOR";
    // Mail owns an allow rule, has one narrower rule and a developer rule.
    auto owned = rule(Verdict::allow, AppMatch::identifier(mail));
    auto narrower = rule(Verdict::deny, AppMatch::identifier(mail), DestinationMatch::host("ads.example.com"));
    auto developer = rule(Verdict::allow, AppMatch::teamID("TEAMA"));
    // A managed rule that no case lists as removed, so every case requires that the action leaves
    // it in place.
    auto managed = rule(Verdict::deny, AppMatch::identifier(mail));
    managed.origin = RuleOrigin::managed;
    const std::vector<Rule> start{owned, narrower, developer, managed};

    struct Case {
        const char* action;
        std::set<std::string> selection;
        std::vector<std::string> added;   // beside the rules that stay
        std::vector<std::string> removed; // of the starting rules
    };
    // Expected result = starting rules minus removed plus added. For "allow" on Mail: "allow id
    // org.example.Mail" goes and "allow id org.example.Mail/TEAMA" comes, while the narrower,
    // developer and managed rules stay.
    const Case cases[] = {
        {"allow", {mail}, {"allow id org.example.Mail/TEAMA"}, {"allow id org.example.Mail"}},
        {"deny", {mail, tool}, {"deny id org.example.Mail/TEAMA", "deny path /opt/tool/tool"}, {"allow id org.example.Mail"}},
        {"allowHour", {mail, tool, "EDITOR"},
         {"allow id org.example.Mail/TEAMA for 3600s", "allow path /opt/tool/tool for 3600s", "allow path EDITOR for 3600s"},
         {"allow id org.example.Mail"}},
        {"allowUntilQuit", {"EDITOR", mail}, {"allow path EDITOR while 100", "allow path EDITOR while 101"}, {}},
        {"removeSetting", {mail}, {}, {"allow id org.example.Mail", "deny id org.example.Mail to ads.example.com"}},
        {"allowDeveloper", {mail, tool}, {"allow team TEAMA (Developer of Mail)"}, {"allow team TEAMA"}},
        {"denyDeveloper", {mail}, {"deny team TEAMA (Developer of Mail)"}, {"allow team TEAMA"}},
        {"allowPlatform", {curl}, {"allow platform (Programs from the distribution's packages)"}, {}},
    };
    // A fresh Section per case, so every action starts from the same four rules and two editor
    // processes.
    for (const auto& c : cases) {
        Section section(start);
        auto replace = [&](std::string text) {
            auto at = text.find(editorPlaceholder);
            // Only the first marker is replaced; no case string holds more than one.
            if (at != std::string::npos) text.replace(at, editorPlaceholder.size(), section.editor);
            return text;
        };
        std::set<std::string> selection;
        for (const auto& id : c.selection) selection.insert(replace(id));
        std::vector<std::string> expected;
        // Removal matches by description, so a listed text drops every starting rule that renders
        // to it.
        for (const auto& r : start) {
            if (std::find(c.removed.begin(), c.removed.end(), describe(r)) == c.removed.end()) expected.push_back(describe(r));
        }
        for (const auto& text : c.added) expected.push_back(replace(text));
        std::sort(expected.begin(), expected.end());

        section.view->setSelection(selection);
        QMenu menu;
        QAction* action = section.action(menu, c.action, section.view->selectedApps());
        ASSERT_NE(action, nullptr) << c.action;
        // A missing or disabled action stops the test here rather than triggering nothing.
        ASSERT_TRUE(action->isEnabled()) << c.action;
        action->trigger();
        // EXPECT rather than ASSERT, so one failing case still lets the remaining cases run.
        EXPECT_TRUE(processUntil([&] { return section.rules() == expected; }))
            << c.action << ":" << joined(section.rules()) << "\nexpected:" << joined(expected);
    }
}

TEST(ApplicationsView, TheSettingPickerReplacesOnlyTheWholeAppRule) {
    auto owned = rule(Verdict::deny, AppMatch::identifier(mail));
    auto narrower = rule(Verdict::allow, AppMatch::identifier(mail), DestinationMatch::host("imap.example.com"));
    Section section({owned, narrower});
    auto* table = section.view->table();
    const auto ids = section.view->shownIds();
    // Mail's row, assuming the table's rows follow shownIds order.
    const int row = static_cast<int>(std::find(ids.begin(), ids.end(), mail) - ids.begin());
    // The setting picker lives as an index widget in the setting column of that row.
    auto* picker = qobject_cast<QComboBox*>(table->indexWidget(table->model()->index(row, ApplicationsView::setting)));
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->currentText(), "Deny");

    // As a person picks it: the picker's own signal for a choice.
    picker->setCurrentIndex(0);
    Q_EMIT picker->activated(0);
    ASSERT_TRUE(processUntil([&] { return section.rules().size() == 1; })) << joined(section.rules());
    EXPECT_EQ(section.rules(), std::vector<std::string>{"allow id org.example.Mail to imap.example.com"});

    picker = qobject_cast<QComboBox*>(table->indexWidget(table->model()->index(row, ApplicationsView::setting)));
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->currentText(), "No Setting");
    // The rule that remains, limited to one host, is counted in the notes, not shown as a setting.
    EXPECT_EQ(section.column(ApplicationsView::notes)[static_cast<std::size_t>(row)], "1 more rule");
    // Index 1 adds an allow for Mail with its team, beside the host rule that stays.
    picker->setCurrentIndex(1);
    Q_EMIT picker->activated(1);
    ASSERT_TRUE(processUntil([&] { return section.rules().size() == 2; }));
    EXPECT_EQ(section.rules(), (std::vector<std::string>{"allow id org.example.Mail to imap.example.com",
                                                         "allow id org.example.Mail/TEAMA"}));
}

TEST(ApplicationsView, ActionsThatFindNothingToDoSendNothing) {
    // A platform allow is present from the start, so allowPlatform has nothing to add.
    Section section({rule(Verdict::allow, AppMatch::apple())});
    section.view->setSelection({mail});
    QMenu menu;
    // Mail does not run: no instance, no rule.
    QAction* untilQuit = section.action(menu, "allowUntilQuit", section.view->selectedApps());
    ASSERT_NE(untilQuit, nullptr);
    EXPECT_FALSE(untilQuit->isEnabled());
    // Only calls made after this point are counted.
    const auto before = section.filter.calls.size();
    untilQuit->trigger();
    // Mail has no rule, so removeSetting has nothing to remove.
    section.action(menu, "removeSetting", section.view->selectedApps())->trigger();
    // The platform rule is there already.
    QMenu platform;
    // curl is not in the selection, so the click acts on curl alone.
    section.action(platform, "allowPlatform", section.view->appsForClickOn(curl))->trigger();
    // A full refresh lets any sent change land before counting; its own rules read is not counted.
    section.refresh();
    const auto& calls = section.filter.calls;
    EXPECT_EQ(std::count(calls.begin() + static_cast<long>(before), calls.end(), "addRule"), 0);
    EXPECT_EQ(std::count(calls.begin() + static_cast<long>(before), calls.end(), "removeRule"), 0);
}

TEST(ApplicationsView, MenusAreMadeForWhatTheyActOn) {
    Section section;
    struct Case {
        std::set<std::string> apps;
        const char* header;
        bool developer;
        bool platform;
    };
    // The developer action appears only when a selected program has a team, the platform action
    // only when one is a distribution program; the header quotes a single name and counts several.
    const Case cases[] = {
        {{mail}, "\"Mail\"", true, false},
        {{tool}, "\"Tool\"", false, false},
        {{mail, tool, curl}, "3 Applications", true, true},
    };
    for (const auto& c : cases) {
        section.view->setSelection(c.apps);
        QMenu menu;
        section.view->fillActions(menu, section.view->selectedApps());
        const auto items = menu.actions();
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items.front()->text().toStdString(), c.header);
        EXPECT_EQ(menu.findChild<QAction*>("allowDeveloper") != nullptr, c.developer) << c.header;
        EXPECT_EQ(menu.findChild<QAction*>("allowPlatform") != nullptr, c.platform) << c.header;
    }
    QMenu none;
    // An empty list of programs yields an empty menu, header included.
    section.view->fillActions(none, {});
    EXPECT_TRUE(none.actions().empty());

    // A name with "&" is shown as it is, not as a shortcut mark.
    KnownApp ampersand("x", "Salt & Pepper", "/x", std::nullopt, false, now);
    QMenu named;
    section.view->fillActions(named, {ampersand});
    // Qt treats a single "&" as a shortcut mark, so the header doubles it to show the name as it
    // is.
    EXPECT_EQ(named.actions().front()->text(), "\"Salt && Pepper\"");

    // A right-click on a selected row acts on the selection, on another row
    // on that row alone.
    section.view->setSelection({mail, tool});
    auto ids = [](const std::vector<KnownApp>& apps) {
        std::vector<std::string> out;
        for (const auto& app : apps) out.push_back(app.id);
        return out;
    };
    // tool is selected, so clicking it yields the whole selection.
    EXPECT_EQ(ids(section.view->appsForClickOn(tool)), (std::vector<std::string>{mail, tool}));
    EXPECT_EQ(ids(section.view->appsForClickOn(section.editor)), std::vector<std::string>{section.editor});
    auto* actions = section.view->findChild<QToolButton*>("actions");
    // The toolbar's actions button follows the selection: enabled with one, disabled with none.
    EXPECT_TRUE(actions->isEnabled());
    section.view->setSelection({});
    EXPECT_FALSE(actions->isEnabled());
}

// A program named by its package is a vendor's unless the package is the
// distribution's; one known by its path has no package at all.
TEST(ApplicationsView, TheDeveloperColumnTellsAVendorsPackageFromTheDistributions) {
    Section section;
    // No team and not a distribution program, unlike every other entry.
    section.catalog->merge({{"vendorapp", "Vendor", "/usr/bin/vendorapp", std::nullopt, false, 1, 0, now}});
    QCoreApplication::processEvents();
    // Distribution programs are hidden unless this box is checked; curl's row is needed here.
    section.view->findChild<QCheckBox*>("showsPlatform")->setChecked(true);
    const auto ids = section.view->shownIds();
    const auto developers = section.column(ApplicationsView::developer);
    ASSERT_EQ(ids.size(), developers.size());
    std::map<std::string, std::string> developer;
    // Keyed by id, because row order is not what this test checks.
    for (std::size_t i = 0; i < ids.size(); ++i) developer[ids[i]] = developers[i];
    EXPECT_EQ(developer["vendorapp"], "Vendor package");
    EXPECT_EQ(developer[curl], "Distribution");
    EXPECT_EQ(developer[mail], "TEAMA");
    EXPECT_EQ(developer[tool], "unsigned");
}

// A program chooses its own name: the list, its tooltip and the menu show the
// hidden characters in it as escapes, so it cannot read as another program.
TEST(ApplicationsView, NamesFromOutsideShowTheirHiddenCharactersAsEscapes) {
    Section section;
    // U+202E reverses the display order of the text that follows, so the raw name could read as a
    // different file.
    const std::string spoof = "/tmp/invoice\u202Efdp.exe";
    section.catalog->merge({{spoof, "invoice\u202Efdp.exe\nMail", spoof, std::string("T\u200FEAM"), false, 1, 0, now}});
    QCoreApplication::processEvents();
    const auto names = section.column(ApplicationsView::application);
    const QString shown = "invoice\\u{202E}fdp.exe\\nMail";
    ASSERT_NE(std::find(names.begin(), names.end(), shown.toStdString()), names.end()) << joined(names);
    const auto developers = section.column(ApplicationsView::developer);
    EXPECT_NE(std::find(developers.begin(), developers.end(), "T\\u{200F}EAM"), developers.end()) << joined(developers);

    section.view->setSelection({spoof});
    QMenu menu;
    section.view->fillActions(menu, section.view->selectedApps());
    ASSERT_FALSE(menu.actions().empty());
    EXPECT_EQ(menu.actions().front()->text(), '"' + shown + '"');
}

TEST(ApplicationsView, RowsFollowSearchToggleAndSort) {
    Section section({rule(Verdict::deny, AppMatch::path(tool)), rule(Verdict::allow, AppMatch::identifier(mail))});
    auto& view = *section.view;
    // Distribution programs are hidden until asked for.
    EXPECT_EQ(view.shownIds(), (std::vector<std::string>{section.editor, mail, tool}));
    view.findChild<QCheckBox*>("showsPlatform")->setChecked(true);
    EXPECT_EQ(view.shownIds(), (std::vector<std::string>{curl, section.editor, mail, tool}));
    // Programs with no team, Editor and Tool, read "unsigned"; row 0 is curl.
    EXPECT_EQ(section.column(ApplicationsView::developer), (std::vector<std::string>{"Distribution", "unsigned", "TEAMA", "unsigned"}));
    EXPECT_EQ(section.column(ApplicationsView::notes)[0], "Allowed by default");
    // A zero count shows as an empty cell, not "0".
    EXPECT_EQ(section.column(ApplicationsView::hits), (std::vector<std::string>{"1", "", "3", ""}));
    EXPECT_EQ(section.column(ApplicationsView::denied), (std::vector<std::string>{"", "", "", "2"}));
    EXPECT_EQ(section.column(ApplicationsView::lastConnection),
              (std::vector<std::string>{"1 minute ago", "", "5 minutes ago", "2 hours ago"}));

    // Each column sorts by its value; rows of the same value may come in
    // either order, so only the rows with their own value are pinned.
    struct Sort { int column; Qt::SortOrder order; std::vector<std::string> last; };
    // Each entry pins only the trailing rows, from the last row backwards.
    const Sort sorts[] = {
        {ApplicationsView::setting, Qt::AscendingOrder, {mail, tool}},       // none, allow, deny
        {ApplicationsView::hits, Qt::AscendingOrder, {curl, mail}},          // empty cells first
        {ApplicationsView::denied, Qt::AscendingOrder, {tool}},
        {ApplicationsView::lastConnection, Qt::AscendingOrder, {section.editor, tool, mail, curl}}, // never first
    };
    for (const auto& sort : sorts) {
        view.table()->sortByColumn(sort.column, sort.order);
        const auto shown = view.shownIds();
        // Compares from the end with reverse iterators, so rows with equal values at the front may
        // come in any order.
        EXPECT_TRUE(std::equal(sort.last.rbegin(), sort.last.rend(), shown.rbegin())) << sort.column << joined(shown);
    }
    // Back to sorting by name, so the row indexes used below match the order pinned above.
    view.table()->sortByColumn(ApplicationsView::application, Qt::AscendingOrder);

    // The search finds a program by name or by identifier, in any case; a
    // selected program it hides stays selected.
    view.setSelection({tool});
    auto* search = view.findChild<QLineEdit*>("search");
    // Matches Mail's identifier regardless of case; tool is hidden but must stay selected.
    search->setText("EXAMPLE");
    EXPECT_EQ(view.shownIds(), std::vector<std::string>{mail});
    EXPECT_EQ(view.selectedApps().size(), 1u);
    EXPECT_EQ(view.selectedApps().front().id, tool);
    search->setText("mai");
    EXPECT_EQ(view.shownIds(), std::vector<std::string>{mail});
    search->setText("nothing like it");
    EXPECT_TRUE(view.shownIds().empty());
    EXPECT_FALSE(view.findChild<QLabel*>("empty")->isHidden());
    search->clear();
    EXPECT_TRUE(view.findChild<QLabel*>("empty")->isHidden());

    // Settings come from the rules, and change with them.
    EXPECT_EQ(section.view->table()->model()->index(3, ApplicationsView::setting).data(Qt::EditRole).toInt(), 2);
    // Rules are cleared in the filter directly; only the refresh brings the change to the model
    // and the view.
    section.filter.rulesValue.clear();
    section.refresh();
    EXPECT_EQ(section.view->table()->model()->index(3, ApplicationsView::setting).data(Qt::EditRole).toInt(), 0);
}

// Without an icon theme every program still has a picture beside its name.
TEST(ApplicationsView, EveryProgramShowsAPictureWithoutAnIconTheme) {
    // Held across the inner block, so the whole Section is built and torn down while the theme
    // stays empty.
    const testing::NoIconTheme bare;
    {
        Section section;
        const auto* model = section.view->table()->model();
        ASSERT_GT(model->rowCount(), 0);
        for (int row = 0; row < model->rowCount(); ++row)
            EXPECT_FALSE(qvariant_cast<QIcon>(model->index(row, ApplicationsView::application).data(Qt::DecorationRole)).isNull())
                << "row " << row;
    }
}

} // namespace
} // namespace tervanquil

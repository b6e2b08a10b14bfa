/*
 * Checks ConnectionDetailWindow, the window that shows one connection record. It covers the title
 * and header text, the escaping of hidden characters in outside text, decision rows that follow
 * the model's rules, and the line layout of copyText. It also covers rule menus, the shared
 * details preference, the path summary's layout at many widths, the path worked out against a
 * NetworkModel, counted records, the locale's clock, icons found through desktop entries, and JSON
 * export. The ViewFixture base supplies the preferences, the model, its fake filter and runUntil.
 * open() builds each window from a record with those shared preferences.
 */
#include "TervanquilApp/Connections/ConnectionDetailWindow.hpp"
#include "TervanquilApp/Styling/Styling.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QToolButton>

#include <nlohmann/json.hpp>

#include "Connections/ViewFixture.hpp"
#include "NetworkViews/NetworkFakes.hpp"
#include "TervanquilApp/Connections/ConnectionsTableModel.hpp"
#include "TervanquilApp/Connections/ConnectionsView.hpp"
#include "TervanquilApp/Connections/PathStages.hpp"
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"
#include "TervanquilApp/NetworkViews/PathData.hpp"
#include "TervanquilApp/NetworkViews/PathViews.hpp"
#include "TervanquilApp/Prompt/ApplicationIcons.hpp"
#include "TervanquilCore/Model/Descriptions.hpp"
#include "TervanquilCore/Records/NetworkSummary.hpp"

namespace tervanquil {
namespace {

using testing::connection;

class ConnectionDetailWindowTest : public testing::ViewFixture {
protected:
    // Every window opened here shares the fixture's model and preferences, so tests can open
    // several and see them interact.
    std::unique_ptr<ConnectionDetailWindow> open(const ConnectionRecord& record) {
        ConnectionDetailWindow::Options options;
        options.preferences = &preferences;
        return std::make_unique<ConnectionDetailWindow>(record, model, std::move(options));
    }
};

// The title uses the program's base name and the destination; the header adds the port. Without a
// host name, the address stands in, and the Destination and Port rows say so.
TEST_F(ConnectionDetailWindowTest, TitleAndHeaderNameTheDestinationWithThePortOnlyInTheHeader) {
    const auto named = open(connection("/usr/bin/curl", "example.org", "93.184.216.34", 443));
    EXPECT_EQ(named->windowTitle(), QString("curl → example.org"));
    EXPECT_EQ(named->findChild<WrappedText*>("headerTitle")->text(), QString("curl → example.org:443"));
    const auto byAddress = open(connection("/usr/bin/ssh", std::nullopt, "10.0.0.5", std::nullopt));
    EXPECT_EQ(byAddress->windowTitle(), QString("ssh → 10.0.0.5"));
    // Row labels are found by the object name "value:" plus the row title.
    EXPECT_EQ(byAddress->findChild<QLabel*>("value:Destination")->text(), QString("no name (connected by address)"));
    EXPECT_EQ(byAddress->findChild<QLabel*>("value:Port")->text(), QString("unknown"));
}

// Every text of the window (title, header, details, the path's stages) shows
// the hidden characters of names from outside as escapes, and the copied
// text keeps one line per field.
TEST_F(ConnectionDetailWindowTest, OutsideTextShowsItsHiddenCharactersAsEscapes) {
    // Sets the shared details preference before opening, so the window opens with its details pane
    // on.
    preferences.setShowsFlowDetails(true);
    auto record = connection("/tmp/invoice\u202Efdp.exe", "evil.example\nfirefox", "198.51.100.7", 443);
    record.flow.process.signingID = "org.example\u2066x\x1B[2J";
    const auto window = open(record);
    EXPECT_EQ(window->windowTitle(), QString("invoice\\u{202E}fdp.exe → evil.example\\nfirefox"));
    EXPECT_EQ(window->findChild<WrappedText*>("headerTitle")->text(),
              QString("invoice\\u{202E}fdp.exe → evil.example\\nfirefox:443"));
    EXPECT_EQ(window->findChild<QLabel*>("value:Path")->text(), QString("/tmp/invoice\\u{202E}fdp.exe"));
    EXPECT_EQ(window->findChild<QLabel*>("value:Destination")->text(), QString("evil.example\\nfirefox"));
    EXPECT_EQ(window->findChild<QLabel*>("value:Signing identifier")->text(),
              QString("org.example\\u{2066}x\\u{001B}[2J"));
    // Every QLabel is scanned so that no row, stage or header keeps a raw hidden character.
    int labels = 0;
    for (const QLabel* label : window->findChildren<QLabel*>()) {
        const QString text = label->text();
        for (const QChar hidden : {QChar(0x202E), QChar(0x2066), QChar('\n'), QChar(0x1B)}) {
            EXPECT_FALSE(text.contains(hidden)) << label->objectName().toStdString() << ": " << text.toStdString();
        }
        labels += text.contains("invoice") ? 1 : 0;
    }
    EXPECT_GE(labels, 4); // the header, the name and path, and the path's application stage

    const auto stages = PathStages::withoutNetworkProbe(record);
    const QStringList lines = ConnectionDetailWindow::copyText(record, stages, TimeZone::utc()).split('\n');
    ASSERT_EQ(lines.size(), 5 + static_cast<int>(stages.size()));
    EXPECT_EQ(lines[1], QString("App: invoice\\u{202E}fdp.exe (/tmp/invoice\\u{202E}fdp.exe)"));
}

// The Rule row follows the model's rules while the window is open.
TEST_F(ConnectionDetailWindowTest, TheRuleRowFollowsTheModelsRules) {
    Rule rule;
    rule.id = UUID::random();
    rule.verdict = Verdict::deny;
    rule.app = AppMatch::path("/usr/bin/curl");
    filter.rulesValue = {rule};
    // The window reads rules through the model, so the rule must reach the model before the window
    // opens.
    model.refresh(true);
    ASSERT_TRUE(runUntil([&] { return !model.rules().empty(); }));

    auto record = connection("/usr/bin/curl", "example.org", std::nullopt, 443, Verdict::deny);
    // A reason naming the rule as a user rule adds the Rule row, and wouldBe adds the last row.
    record.reason = Reason::rule(rule.id, RuleOrigin::user);
    record.wouldBe = Verdict::deny;
    const auto window = open(record);
    using Rows = std::vector<ConnectionDetailWindow::Row>;
    EXPECT_EQ(window->decisionRows(), (Rows{{"Result", "denied"},
                                            {"Because", QString::fromStdString(summary(record.reason))},
                                            {"Rule", QString::fromStdString(oneLine(rule)) + " (your rule)"},
                                            {"Your rules would have", "denied it"}}));

    // With the rule gone from the filter, the open window rewrites both its row data and the shown
    // label.
    filter.rulesValue.clear();
    model.refresh(true);
    ASSERT_TRUE(runUntil([&] { return model.rules().empty(); }));
    EXPECT_EQ(window->decisionRows().at(2).second, QString("this rule no longer exists (your rule)"));
    EXPECT_EQ(window->findChild<QLabel*>("value:Rule")->text(), QString("this rule no longer exists (your rule)"));

    // A record with no rule reason has only the Result and Because rows.
    const auto byMode = open(connection("/usr/bin/curl", "example.org", std::nullopt, 443));
    EXPECT_EQ(byMode->decisionRows().size(), 2u);
}

// Empty values keep their separators: the line with no identifier and no team has two spaces after
// each colon.
TEST_F(ConnectionDetailWindowTest, CopiedTextKeepsItsSeparatorsAroundEmptyValues) {
    const auto record = connection("/usr/bin/ssh", std::nullopt, "10.0.0.5", std::nullopt, Verdict::allow);
    const auto stages = PathStages::withoutNetworkProbe(record);
    const QStringList lines = ConnectionDetailWindow::copyText(record, stages, TimeZone::utc()).split('\n');
    ASSERT_EQ(lines.size(), 5 + static_cast<int>(stages.size()));
    EXPECT_EQ(lines[0], QString("Time: 2027-01-15T08:00:00Z"));
    EXPECT_EQ(lines[1], QString("App: ssh (/usr/bin/ssh)"));
    EXPECT_EQ(lines[2], QString("Identifier:  Team:  Distribution program: false"));
    EXPECT_EQ(lines[3], QString("Destination:  10.0.0.5: TCP"));
    EXPECT_TRUE(lines[4].startsWith("Result: allowed ("));
    // Without a network probe, each stage line ends in PathStages::notKnownYet.
    EXPECT_EQ(lines[6], QString::fromStdString(stages[1].title) + ": " + PathStages::notKnownYet);
}

TEST_F(ConnectionDetailWindowTest, ARuleMenuSendsTheRuleAndSaysSoAtOnce) {
    const auto record = connection("/usr/bin/curl", "example.org", std::nullopt, 443);
    const auto window = open(record);
    QMenu* deny = window->findChild<QToolButton*>("denyMenu")->menu();
    QAction* first = deny->actions().front();
    first->trigger();
    // The message is set at once, before the rule reaches the filter.
    EXPECT_EQ(window->message(), QString("Deny rule created: ") + first->text());
    // Sending is asynchronous, hence the wait before the filter's sentRule is checked.
    ASSERT_TRUE(runUntil([&] { return filter.sentRule.has_value(); }));
    EXPECT_EQ(filter.sentRule->verdict, Verdict::deny);
    EXPECT_TRUE(filter.sentRule->matches(record.flow));
}

// One preference: switching details in a window switches the list's pane
// and every other window.
TEST_F(ConnectionDetailWindowTest, ShowDetailsIsOneSettingForEveryView) {
    // Both windows and the list share one preferences object. isVisibleTo is used because none of
    // them is shown.
    const auto record = connection("/usr/bin/curl", "example.org", std::nullopt, 443);
    const auto one = open(record);
    const auto other = open(record);
    ConnectionsView::Options options;
    options.preferences = &preferences;
    ConnectionsView list(model, std::move(options));
    EXPECT_FALSE(one->findChild<QWidget*>("details")->isVisibleTo(one.get()));
    // One click changes the preference; the other window and the list's toggle follow it.
    one->findChild<QCheckBox*>("detailsToggle")->click();
    EXPECT_TRUE(preferences.showsFlowDetails());
    EXPECT_TRUE(other->findChild<QWidget*>("details")->isVisibleTo(other.get()));
    EXPECT_TRUE(list.findChild<QCheckBox*>("detailsToggle")->isChecked());
}

// The path's summary shows its titles whole at every width the window takes:
// the short ones where they fit, else the tiny ones, never one cut.
TEST_F(ConnectionDetailWindowTest, ThePathSummaryCutsNoTitleAtAnyWidth) {
    // The probe finishes with an empty inventory, so the summary has stages to lay out.
    testing::FakeProbe probe;
    NetworkModel network(probe.options());
    network.refresh();
    probe.finish(NetworkInventory());
    ConnectionDetailWindow::Options options;
    options.preferences = &preferences;
    options.network = &network;
    ConnectionDetailWindow window(connection("/usr/bin/curl", "example.org", std::nullopt, 443), model,
                                  std::move(options));
    // Shown, so that the widths and font metrics used below are real.
    window.show();
    // Starts PathData's pause timer at zero instead of waiting, then lets the probe settle.
    window.findChild<PathData*>()->findChild<QTimer*>()->start(0);
    testing::FakeProbe::settle();
    auto* summary = window.findChild<PathSummary*>();
    ASSERT_NE(summary, nullptr);
    ASSERT_FALSE(summary->stages().empty());
    // Tries 51 widths from 500 to 1000 px. Five event rounds at each let the layout settle before
    // every title is checked.
    for (int width = 500; width <= 1000; width += 10) {
        window.resize(width, 600);
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        for (QLabel* title : summary->findChildren<QLabel*>("stageTitle")) {
            // The content rect at least as wide as the text means no title is elided. The mapped
            // right edge inside the summary means no title runs off it.
            EXPECT_GE(title->contentsRect().width(), title->fontMetrics().horizontalAdvance(title->text()))
                << "at " << width << " px: " << title->text().toStdString();
            EXPECT_LE(title->mapTo(summary, QPoint(title->width(), 0)).x(), summary->width())
                << "at " << width << " px: " << title->text().toStdString();
        }
    }
    // At the widest size the short titles must fit, so the summary must not switch to the tiny
    // ones.
    EXPECT_FALSE(summary->tiny()) << "the short titles fit at 1000 px";
}

// With the network model the path is worked out against the setup read,
// shown as a stack, and copied as shown.
TEST_F(ConnectionDetailWindowTest, ThePathIsWorkedOutAgainstTheNetworkSetup) {
    testing::FakeProbe probe;
    NetworkModel network(probe.options());
    network.refresh();
    NetworkInventory inventory;
    DNSResolver resolver;
    // One resolver with one name server gives the builder a DNS setup to work the path out
    // against.
    resolver.number = 1;
    resolver.nameservers = {"192.0.2.53"};
    inventory.dns = {resolver};
    probe.finish(inventory);

    const auto record = connection("/usr/bin/curl", "example.org", std::nullopt, 443);
    ConnectionDetailWindow::Options options;
    options.preferences = &preferences;
    options.network = &network;
    options.exporting.timeZone = TimeZone::utc();
    ConnectionDetailWindow window(record, model, std::move(options));
    auto* stack = window.findChild<PathStack*>();
    ASSERT_NE(stack, nullptr);
    // Before PathData runs, the stack has no stages.
    EXPECT_TRUE(stack->stages().empty());
    window.show();
    auto* copy = window.findChild<QPushButton*>("copyButton");
    window.findChild<QCheckBox*>("detailsToggle")->setChecked(true);
    // The Copy button stays hidden until the stages are known.
    EXPECT_FALSE(copy->isVisible()) << "nothing to copy before the stages";
    // The pause before the lookups, advanced rather than waited for.
    window.findChild<PathData*>()->findChild<QTimer*>()->start(0);
    testing::FakeProbe::settle();

    // The expected stages come from PathBuilder with the same inventory and proxy choice the
    // window uses, so the window must build the same path.
    const auto expected = PathBuilder::build(record, network.inventory(), std::nullopt,
                                             NetworkProbe::proxyChoice(network.inventory().proxy, "example.org",
                                                                       std::nullopt, 443));
    EXPECT_EQ(stack->stages(), expected);
    EXPECT_EQ(window.findChild<PathSummary*>()->stages(), expected);
    EXPECT_TRUE(copy->isVisible());
    // The clipboard then holds the copyText of the worked-out stages, with nothing marked as not
    // yet known.
    window.copyEverything();
    EXPECT_EQ(QApplication::clipboard()->text(), ConnectionDetailWindow::copyText(record, expected, TimeZone::utc()));
    EXPECT_FALSE(QApplication::clipboard()->text().contains(PathStages::notKnownYet));
}

// A record the filter booked for a flood of flows has a Connections row with
// their number and span, and its copied text a line of its own; a record of
// one flow has neither. Flows over midnight carry their dates.
TEST_F(ConnectionDetailWindowTest, ACountedRecordSaysHowManyConnectionsAndWhen) {
    const QLocale before;
    // Fixes the locale so times and dates are formatted the same on every machine; the old default
    // is restored below.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const auto one = connection("/usr/bin/curl", "example.org", "93.184.216.34", 443, Verdict::deny);
    // A record counted for 4812 flows over 8 seconds. Its row reads "4812 from <first> to <last>"
    // in times of day.
    const auto flood = testing::counted(one, 4812, std::chrono::seconds(8));
    const auto window = open(flood);
    auto* row = window->findChild<QLabel*>("value:Connections");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text(), "4812 from " + ConnectionsTableModel::timeOfDay(flood.flow.date) + " to " +
                               ConnectionsTableModel::timeOfDay(*flood.lastDate));
    EXPECT_EQ(open(one)->findChild<QLabel*>("value:Connections"), nullptr);

    // A 30-hour span crosses midnight, so both ends also carry their short-format dates.
    const auto overnight = testing::counted(one, 2, std::chrono::hours(30));
    // Formats the date part of a Date through QDateTime in the default locale, as the row is
    // expected to.
    const auto day = [](Date date) {
        return QLocale().toString(
            QDateTime::fromSecsSinceEpoch(std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count())
                .date(),
            QLocale::ShortFormat);
    };
    EXPECT_EQ(open(overnight)->findChild<QLabel*>("value:Connections")->text(),
              "2 from " + day(overnight.flow.date) + " " + ConnectionsTableModel::timeOfDay(overnight.flow.date) +
                  " to " + day(*overnight.lastDate) + " " + ConnectionsTableModel::timeOfDay(*overnight.lastDate));
    QLocale::setDefault(before);

    const auto stages = PathStages::withoutNetworkProbe(flood);
    const QStringList lines = ConnectionDetailWindow::copyText(flood, stages, TimeZone::utc()).split('\n');
    // The counted record adds a sixth fixed line, with both ends as UTC ISO times 8 s apart.
    ASSERT_EQ(lines.size(), 6 + static_cast<int>(stages.size()));
    EXPECT_EQ(lines[5], QString("Connections: 4812 from 2027-01-15T08:00:00Z to 2027-01-15T08:00:08Z"));
    EXPECT_EQ(ConnectionDetailWindow::copyText(one, stages, TimeZone::utc()).split('\n').size(),
              5 + static_cast<int>(stages.size()));
}

// The Time row speaks the locale's 12- or 24-hour form, as the list does.
TEST_F(ConnectionDetailWindowTest, TheTimeRowFollowsTheLocalesClock) {
    const QLocale before;
    const auto record = connection("/usr/bin/curl", "example.org", std::nullopt, 443);
    struct Case { QLocale locale; const char* pattern; };
    // The US pattern requires a 12-hour time ending in AM or PM; the German one requires a 24-hour
    // time with two-digit hours.
    for (const Case& c : {Case{QLocale(QLocale::English, QLocale::UnitedStates), " \\d{1,2}:\\d\\d:\\d\\d [AP]M$"},
                          Case{QLocale(QLocale::German, QLocale::Germany), " \\d\\d:\\d\\d:\\d\\d$"}}) {
        // Each window is opened after setDefault, so it reads the locale being tested.
        QLocale::setDefault(c.locale);
        const auto window = open(record);
        const QString shown = window->findChild<QLabel*>("value:Time")->text();
        EXPECT_TRUE(QRegularExpression(c.pattern).match(shown).hasMatch()) << shown.toStdString();
    }
    QLocale::setDefault(before);
}

// The header's icon is the one of the desktop entry that runs the program,
// found through a symbolic link to it.
TEST_F(ConnectionDetailWindowTest, TheIconComesFromTheDesktopEntryOfTheProgramBehindALink) {
    // Makes an executable, a link to it, a red 48×48 PNG, and a desktop entry whose Exec names the
    // real program and whose Icon is that PNG's absolute path.
    QTemporaryDir scratch;
    const QString program = scratch.filePath("tool");
    {
        QFile file(program);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QString link = scratch.filePath("tool-link");
    ASSERT_TRUE(QFile::link(program, link));
    QImage red(48, 48, QImage::Format_ARGB32);
    red.fill(Qt::red);
    const QString iconFile = scratch.filePath("tool.png");
    ASSERT_TRUE(red.save(iconFile));
    QDir(scratch.path()).mkdir("applications");
    {
        QFile entry(scratch.filePath("applications/tool.desktop"));
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write(("[Desktop Entry]\nType=Application\nName=Tool\nExec=" + program + " %U\nIcon=" + iconFile + "\n")
                        .toUtf8());
    }
    // The icon lookup sees only this test's applications directory.
    ApplicationIcons icons({scratch.filePath("applications")});

    ConnectionDetailWindow::Options options;
    options.preferences = &preferences;
    options.icons = &icons;
    // The record names the link. A red centre pixel shows the window followed it to the program's
    // entry and icon.
    ConnectionDetailWindow window(connection(link.toStdString(), "example.org", std::nullopt, 443), model,
                                  std::move(options));
    const QImage shown = window.findChild<QLabel*>("headerIcon")->pixmap().toImage();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(Qt::red));
}

// The window's Export… writes this record with its path worked out against
// the network model, and the model's setup.
TEST_F(ConnectionDetailWindowTest, ExportWritesThePathAndTheNetworkSetupOfTheApplication) {
    // Always picks JSON at the target, always confirms replacing, and records each reveal. The
    // reveal marks the end of the export that runUntil waits for.
    class SaveAsJSON : public ConnectionExporter::Dialogs {
    public:
        QString target;
        std::vector<QString> revealed;
        std::optional<Choice> chooseFile(QWidget*, const QString&, ConnectionExporter::Count) override {
            return Choice{target, {ConnectionExporter::Format::json, true}};
        }
        bool confirmReplace(QWidget*, const QString&) override { return true; }
        void showFailure(QWidget*, const QString&, const QString&) override {}
        void reveal(const QString& path) override { revealed.push_back(path); }
    } dialogs;
    QTemporaryDir scratch;
    dialogs.target = scratch.filePath("one.json");
    NetworkModel::Options demo;
    demo.demo = true;
    // A demo network model supplies an inventory without any probing.
    NetworkModel network(demo);

    ConnectionDetailWindow::Options options;
    options.preferences = &preferences;
    options.network = &network;
    options.exporting.dialogs = &dialogs;
    ConnectionDetailWindow window(connection("/usr/bin/curl", "example.org", "192.0.2.7", 443), model, std::move(options));
    window.findChild<QPushButton*>("exportButton")->click();
    ASSERT_TRUE(runUntil([&] { return !dialogs.revealed.empty(); }));

    QFile file(dialogs.target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto document = nlohmann::json::parse(file.readAll().toStdString());
    ASSERT_TRUE(document.contains("network"));
    // The expected network section is the model's NetworkSummary, parsed back into JSON so both
    // sides compare as JSON values.
    auto expected = nlohmann::json::parse(toJson(NetworkSummary(network.inventory())).dump());
    // The filter of this test does not answer: its own listed hook is off.
    ASSERT_EQ(expected["contentFilters"][0]["detail"]["provider"], "com.kestrelmoor.tervanquil");
    expected["contentFilters"][0]["detail"]["enabled"] = "no";
    EXPECT_EQ(document["network"], expected);
    EXPECT_FALSE(network.inventory().dns.empty());
    // The stages in the export must hold no notKnownYet, so the path was worked out before
    // writing.
    const std::string stages = document["connections"][0]["pathStages"].dump();
    EXPECT_EQ(stages.find(PathStages::notKnownYet), std::string::npos) << stages;
}

} // namespace
} // namespace tervanquil

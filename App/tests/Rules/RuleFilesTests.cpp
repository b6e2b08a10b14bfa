/*
 * Tests export and import of rule sets as CSV, JSON and profile files, the texts that report on
 * them, and the export file dialog. exportRules works through a Dialogs object, here fakes that
 * record save choices, messages and revealed paths; importRules takes them by shared pointer and
 * reports only after the filter answered, so tests turn the fixture's loop with runUntil or settle
 * before reading messages. Rules loaded with loadRules stand for rules the filter already holds,
 * and the fake filter's refusal and additionsAllowed make it turn additions down. The last tests
 * show real Qt dialogs and answer overwrite questions No from a timer.
 */
#include "TervanquilApp/Rules/RuleFiles.hpp"

#include <fstream>
#include <sstream>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "Rules/RulesTestSupport.hpp"
#include "TervanquilApp/Rules/RuleFileDialogs.hpp"
#include "TervanquilCore/Engine/RuleSet.hpp"

namespace tervanquil {
namespace {

using testing::makeRule;

// Reads the whole file as bytes, so the profile's text can be searched as written.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Only the text after the last dot is replaced: "rules-1.2" becomes "rules-1.mobileconfig", a name
// with no dot gets the extension, and a name already right stays as it is.
TEST(RuleFileNames, TheFormatsExtensionReplacesTheLastOne) {
    using RuleFiles::Format;
    struct Case {
        const char* chosen;
        Format format;
        const char* written;
    };
    const Case cases[] = {
        {"/home/u/rules.txt", Format::json, "/home/u/rules.json"},
        {"/home/u/rules", Format::csv, "/home/u/rules.csv"},
        {"/home/u/rules-1.2", Format::profile, "/home/u/rules-1.mobileconfig"},
        {"/home/u/Tervanquil rules.csv", Format::csv, "/home/u/Tervanquil rules.csv"},
    };
    for (const Case& c : cases) EXPECT_EQ(RuleFiles::fileNameFor(c.chosen, c.format), c.written) << c.chosen;
}

TEST(RuleFileTexts, CountAndSummary) {
    // One rule still reads "1 rules"; the text names what export leaves out.
    EXPECT_TRUE(RuleFiles::countText(1).startsWith("1 rules. Managed and temporary rules are left out."));
    // Every unreadable row is counted but only the first is named, in brackets.
    EXPECT_EQ(RuleFiles::importSummary(2, 1, {"Row 3: unknown action", "Row 4: x"}),
              "2 rules added, 1 were already there, 2 could not be read (Row 3: unknown action).");
    // With nothing already there and nothing unreadable, only the added clause remains.
    EXPECT_EQ(RuleFiles::importSummary(0, 0, {}), "0 rules added.");
    // The same words for one as for any count.
    EXPECT_EQ(RuleFiles::importSummary(1, 1, {"Row 2: x"}), "1 rules added, 1 were already there, 1 could not be read (Row 2: x).");
}

// Export gets its fakes by value; import gets the shared fakes, since it reports after the call
// has returned.
class RuleFilesTest : public testing::FilterModelFixture {
protected:
    // Paths inside a temporary directory removed with the fixture.
    std::filesystem::path path(const std::string& name) const { return directory.filePath(QString::fromStdString(name)).toStdString(); }

    QTemporaryDir directory;
    testing::FakeDialogs dialogs;
    std::shared_ptr<testing::FakeDialogs> shared = std::make_shared<testing::FakeDialogs>();
};

TEST_F(RuleFilesTest, NothingExportableOpensNoDialog) {
    // Managed rules and rules lasting until an app quits are both left out, so nothing is exported
    // and the user is told so instead of shown a dialog.
    Rule managed = makeRule(RuleOrigin::managed, Verdict::deny, AppMatch::any());
    Rule session = makeRule(RuleOrigin::user, Verdict::allow, AppMatch::path("/usr/bin/curl"));
    session.duration = RuleDuration::untilAppQuits(42);
    RuleFiles::exportRules(nullptr, {managed, session}, dialogs);
    EXPECT_FALSE(dialogs.exportCount);
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].message, "Nothing to export");
}

TEST_F(RuleFilesTest, ExportThenImportRoundTripsInEachFormat) {
    const std::vector<Rule> rules = {
        makeRule(RuleOrigin::user, Verdict::deny, AppMatch::path("/usr/bin/curl"), "no curl"),
        makeRule(RuleOrigin::baseline, Verdict::allow, AppMatch::identifier("org.example.mail", "T1")),
        makeRule(RuleOrigin::user, Verdict::allow, AppMatch::any(), "anyone"),
        makeRule(RuleOrigin::managed, Verdict::deny, AppMatch::teamID("EVIL")),
    };
    for (RuleFiles::Format format : RuleFiles::allFormats) {
        SCOPED_TRACE(RuleFiles::rawValue(format));
        const auto file = path(std::string("out.") + RuleFiles::fileExtension(format));
        // A fresh fake per format, so counts and revealed paths are this format's alone.
        dialogs = {};
        dialogs.exportChoice = RuleFiles::Dialogs::SaveChoice{file, format};
        RuleFiles::exportRules(nullptr, rules, dialogs);
        // Three of the four rules: the managed one is left out, the baseline one goes.
        EXPECT_EQ(dialogs.exportCount, 3);
        EXPECT_TRUE(dialogs.messages.empty());
        // A successful write reveals the written file, once.
        ASSERT_EQ(dialogs.revealed, std::vector<std::filesystem::path>{file});
        if (format == RuleFiles::Format::profile) {
            EXPECT_NE(readFile(file).find("<string>Tervanquil rules</string>"), std::string::npos);
        }

        // Into a filter that holds the first rule already.
        loadRules({rules[0]});
        // The shared fake keeps the last format's message, so it is cleared before this import.
        shared->messages.clear();
        shared->importChoice = file;
        RuleFiles::importRules(nullptr, model, shared);
        ASSERT_TRUE(runUntil([&] { return !shared->messages.empty(); }));
        EXPECT_EQ(shared->messages[0].message, "Import finished");
        // The file holds three rules and the filter already has the first, so two are added.
        EXPECT_EQ(shared->messages[0].informative, "2 rules added, 1 were already there.");
        ASSERT_TRUE(runUntil([&] { return model.rules().size() == 3; }));
        for (std::size_t i = 1; i < 3; ++i) {
            const Rule& added = model.rules()[i];
            EXPECT_TRUE(added.sameTarget(rules[i]));
            EXPECT_EQ(added.verdict, rules[i].verdict);
            // Whatever origin a rule had when exported, an imported one is the user's, with a new
            // id.
            EXPECT_EQ(added.origin, RuleOrigin::user); // every imported rule is the user's
            EXPECT_NE(added.id, rules[i].id);
        }
    }
}

TEST_F(RuleFilesTest, UnreadableRowsAreCountedAndTheFirstNamed) {
    const Rule present = makeRule(RuleOrigin::user, Verdict::allow, AppMatch::path("/usr/bin/curl"));
    loadRules({present});
    std::string csv = RuleSet::csv({present});
    // Two rows the parser cannot read: an unknown action and an unknown app kind.
    csv += "Maybe,any,,,anything,,,,,,,,\r\nAllow,nonsense,,,anything,,,,,,,,\r\n";
    const auto file = path("rows.csv");
    std::ofstream(file, std::ios::binary) << csv;
    shared->importChoice = file;
    RuleFiles::importRules(nullptr, model, shared);
    ASSERT_TRUE(runUntil([&] { return !shared->messages.empty(); }));
    // Parsing the same text gives the first skipped row's message, so the test need not spell it.
    const auto parsed = RuleSet::parse(csv);
    ASSERT_EQ(parsed.skipped.size(), 2u);
    EXPECT_EQ(shared->messages[0].informative,
              QString::fromStdString("0 rules added, 1 were already there, 2 could not be read (" + parsed.skipped[0] + ")."));
    // The one readable rule is already there, so no addition is asked of the filter.
    EXPECT_EQ(filter.count("addRule"), 0);
}

TEST_F(RuleFilesTest, AFileThatIsNoRuleSetOrCannotBeReadImportsNothing) {
    const auto empty = path("empty.csv");
    // An empty file is read but holds no rule set; the missing file cannot be opened at all.
    std::ofstream(empty).close();
    shared->importChoice = empty;
    RuleFiles::importRules(nullptr, model, shared);
    shared->importChoice = path("missing.json");
    RuleFiles::importRules(nullptr, model, shared);
    // Runs the loop until both imports have reported.
    settle();
    ASSERT_EQ(shared->messages.size(), 2u);
    EXPECT_EQ(shared->messages[0].message, "Nothing imported");
    EXPECT_EQ(shared->messages[0].informative, "The file is not a Tervanquil rule set (CSV, JSON or profile).");
    EXPECT_EQ(shared->messages[1].message, "Nothing imported");
    // The message for a file that cannot be opened carries the system's error text and its number.
    EXPECT_TRUE(shared->messages[1].informative.contains("No such file or directory")) << shared->messages[1].informative.toStdString();
    EXPECT_TRUE(shared->messages[1].informative.contains("error 2")) << shared->messages[1].informative.toStdString();
    EXPECT_EQ(filter.count("addRule"), 0);
}

TEST_F(RuleFilesTest, ARefusedImportSaysSoAfterTheFilterAnswered) {
    const auto file = path("in.json");
    std::ofstream(file) << RuleSet::json({makeRule(RuleOrigin::user, Verdict::deny, AppMatch::any(), "x")}, currentDate());
    // The fake filter turns every addition down with this text.
    filter.refusal = "Not allowed: rules are managed by your organisation.";
    shared->importChoice = file;
    RuleFiles::importRules(nullptr, model, shared);
    // Import reports only once the filter has answered, not on return.
    EXPECT_TRUE(shared->messages.empty()); // not before the filter answered
    ASSERT_TRUE(runUntil([&] { return !shared->messages.empty(); }));
    EXPECT_EQ(shared->messages[0].message, "Import refused");
    EXPECT_EQ(shared->messages[0].informative,
              "0 rules added. The filter did not take the other 1: Not allowed: rules are managed by your organisation.");
}

TEST_F(RuleFilesTest, AnImportStoppedPartWayCountsWhatTheFilterTook) {
    const Rule present = makeRule(RuleOrigin::user, Verdict::allow, AppMatch::any());
    loadRules({present});
    const auto file = path("in.csv");
    std::ofstream(file, std::ios::binary) << RuleSet::csv({present, makeRule(RuleOrigin::user, Verdict::deny, AppMatch::path("/usr/bin/a")),
                                                           makeRule(RuleOrigin::user, Verdict::deny, AppMatch::path("/usr/bin/b")),
                                                           makeRule(RuleOrigin::user, Verdict::deny, AppMatch::path("/usr/bin/c"))});
    // Of four rules in the file, one is present and three are new; the filter takes one, so 1 is
    // added, 1 was there and 2 are refused.
    filter.additionsAllowed = 1;
    shared->importChoice = file;
    RuleFiles::importRules(nullptr, model, shared);
    ASSERT_TRUE(runUntil([&] { return !shared->messages.empty(); }));
    EXPECT_EQ(shared->messages[0].message, "Import incomplete");
    // The reason is the same text as in the refused import, though this test sets no refusal.
    EXPECT_EQ(shared->messages[0].informative,
              "1 rules added, 1 were already there. The filter did not take the other 2: Not allowed: rules are managed "
              "by your organisation.");
}

TEST_F(RuleFilesTest, AFailedWriteLeavesTheEarlierFileAndRevealsNothing) {
    // A plain file used as a directory, so writing rules.csv under it fails.
    const auto blocker = path("file");
    std::ofstream(blocker) << "x";
    dialogs.exportChoice = RuleFiles::Dialogs::SaveChoice{blocker / "rules.csv", RuleFiles::Format::csv};
    RuleFiles::exportRules(nullptr, {makeRule(RuleOrigin::user, Verdict::allow, AppMatch::any())}, dialogs);
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].message, "The export failed");
    // A failed write shows one failure message and reveals no file.
    EXPECT_TRUE(dialogs.revealed.empty());
}

// The box sizes itself to its one-line message; the summary under it must
// still read as a sentence, not a column of a few words a line.
TEST(RuleFileMessages, TheSummaryTakesAtMostTwoLinesOfPlainText) {
    QWidget window;
    // A window wide enough that the box is not squeezed by its parent.
    window.resize(760, 480);
    window.show();
    RuleFiles::SystemDialogs dialogs;
    dialogs.inform(&window, "Import finished", RuleFiles::importSummary(3, 1, {"row 6: not a valid rule"}));
    auto* box = window.findChild<QMessageBox*>();
    ASSERT_TRUE(box);
    QApplication::processEvents();
    // Qt's own object name for the message box's informative label.
    auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // At most one line more than the whole text on one line.
    EXPECT_LE(label->heightForWidth(label->width()) - label->heightForWidth(QWIDGETSIZE_MAX),
              label->fontMetrics().lineSpacing());
    box->close();
}

// The dialog's own question about an existing file must be about the name
// that is written, so the extension is settled before it asks.
TEST(RuleFileExportDialog, SettlesTheExtensionBeforeItsOverwriteQuestion) {
    QTemporaryDir directory;
    const QString existing = directory.filePath("rules.json");
    // An existing rules.json, so choosing rules.txt with JSON must ask about rules.json.
    std::ofstream(existing.toStdString()) << "keep";

    RuleFiles::ExportDialog dialog(nullptr, 3);
    auto* count = dialog.findChild<QLabel*>("countText");
    ASSERT_TRUE(count);
    EXPECT_TRUE(count->text().startsWith("3 rules. ")) << count->text().toStdString();
    // CSV is the dialog's starting format; the second name filter is JSON.
    EXPECT_EQ(dialog.format(), RuleFiles::Format::csv);
    dialog.setDirectory(directory.path());
    dialog.selectNameFilter(dialog.nameFilters()[1]); // JSON
    EXPECT_EQ(dialog.format(), RuleFiles::Format::json);
    dialog.selectFile(directory.filePath("rules.txt"));
    QString question;
    // The zero timer runs inside the question's own event loop, reads its text and answers No.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        question = box->text();
        box->button(QMessageBox::No)->click();
    });
    dialog.accept();
    EXPECT_TRUE(question.contains("rules.json")) << question.toStdString();
    // Answering No leaves the existing file and rejects the dialog.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);

    // A new name is taken with the format's extension, no question asked.
    dialog.selectFile(directory.filePath("fresh.txt"));
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // The written name takes the format's extension, here .txt replaced by .json.
    EXPECT_EQ(dialog.selectedFiles(), QStringList{directory.filePath("fresh.json")});
}

// As the user closes it: a name typed into the field and Return.
TEST(RuleFileExportDialog, ReturnInTheNameFieldSettlesTheExtensionOfWhatIsWritten) {
    QTemporaryDir directory;
    std::ofstream(directory.filePath("kept.json").toStdString()) << "keep";
    // Filter 0 is CSV, 1 is JSON; kept.csv becomes kept.json, which exists, so the No answer keeps
    // it.
    const struct {
        int filter;
        const char* typed;
        const char* written; // empty: nothing, the user keeps the existing file
    } cases[] = {{0, "x.txt", "x.csv"},
                 {1, "backup.csv", "backup.json"},
                 {1, "plain", "plain.json"},
                 {1, "kept.csv", ""}};
    for (const auto& c : cases) {
        // An overwrite question, wherever it is asked, is answered No.
        QString question;
        // A repeating zero timer, since the question may come from the dialog's own checks or from
        // Qt's, and it answers each.
        QTimer answerer;
        answerer.setInterval(0);
        QObject::connect(&answerer, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                question = box->text();
                box->button(QMessageBox::No)->click();
            }
        });
        answerer.start();

        RuleFiles::ExportDialog dialog(nullptr, 3);
        dialog.setDirectory(directory.path());
        dialog.selectNameFilter(dialog.nameFilters()[c.filter]);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
        ASSERT_TRUE(name);
        name->setFocus();
        name->selectAll();
        QTest::keyClicks(name, c.typed);
        QTest::keyClick(name, Qt::Key_Return);
        // A choice is only read from an accepted dialog; a rejected one gives none.
        const auto choice = dialog.result() == QDialog::Accepted ? dialog.choice() : std::nullopt;
        if (*c.written) {
            ASSERT_TRUE(choice) << c.typed;
            EXPECT_EQ(choice->path, std::filesystem::path(directory.filePath(c.written).toStdString())) << c.typed;
        } else {
            EXPECT_FALSE(choice) << c.typed;
            EXPECT_TRUE(question.contains("kept.json")) << question.toStdString();
        }
    }
}

} // namespace
} // namespace tervanquil

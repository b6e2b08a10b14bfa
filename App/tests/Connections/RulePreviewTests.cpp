/*
 * Tests the sheet that replays the filter's recorded connections against a rule set and reports
 * what would change. The rule set is either the rules in force or rules loaded from a CSV, JSON or
 * profile file, and the replay runs in a chosen mode. Each test builds its sheet through the
 * fixture, whose fake filter serves a three-record history and whose model runs on the test's
 * io_context. A replay is driven to its end by waiting for the sheet's replayed signal. The
 * sheet's clock is pinned to the moment the records are dated from, so summaries and spans read
 * the same on every run.
 */
#include "TervanquilApp/Connections/RulePreview.hpp"

#include <algorithm>
#include <vector>

#include <QApplication>
#include <QDateTime>
#include <QImage>
#include <QFile>
#include <QLocale>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>

#include "Connections/ViewFixture.hpp"
#include "TervanquilCore/Engine/RuleSet.hpp"
#include "TervanquilCore/Network/PropertyList.hpp"

namespace tervanquil {
namespace {

using testing::connection;

// A rule for one application path and any destination. Its fresh random id keeps two rules made
// here from ever sharing an id.
Rule rule(Verdict verdict, const std::string& path, RuleOrigin origin = RuleOrigin::user) {
    Rule made;
    made.id = UUID::random();
    made.origin = origin;
    made.verdict = verdict;
    made.app = AppMatch::path(path);
    made.destination = DestinationMatch::anything();
    return made;
}

// Sheet tests over a history that every test starts with and may replace before building its
// sheet.
class RulePreviewTest : public testing::ViewFixture {
protected:
    RulePreviewTest() {
        filter.historyValue = {
            connection("/usr/bin/curl", "example.org", std::nullopt, 443, Verdict::allow, 30),
            connection("/usr/bin/curl", "example.net", std::nullopt, 443, Verdict::allow, 20),
            connection("/usr/bin/ssh", std::nullopt, "10.0.0.5", 22, Verdict::allow, 10),
        };
    }

    // Each call drops the previous sheet and owns the new one in sheet_, so a test that calls it
    // once per loop pass gets a fresh sheet each time, and row() reads that sheet's table. The
    // clock returns fixedNow, the same moment the records count back from.
    PreviewSheet& sheet() {
        PreviewSheet::Options options;
        options.executor = io.get_executor();
        options.clock = [] { return testing::fixedNow(); };
        sheet_ = std::make_unique<PreviewSheet>(model, std::move(options));
        return *sheet_;
    }

    // Runs a replay to its end.
    void replay(PreviewSheet& preview) {
        // The spy is made before run() and anew on each call, so a signal emitted during run()
        // itself is caught, and a count of exactly one means this replay finished.
        QSignalSpy done(&preview, &PreviewSheet::replayed);
        preview.run();
        ASSERT_TRUE(runUntil([&] { return done.count() == 1; }));
    }

    // Writes the bytes into the test's temporary directory and returns the path. A failed open is
    // only an expectation, so the test goes on and the load that follows meets the file as it is.
    QString write(const QString& name, const std::string& bytes) {
        const QString path = files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return path;
    }

    // The text of every column of one row of the current sheet's affected table, left to right.
    QStringList row(int index) const {
        auto* table = sheet_->findChild<QTableWidget*>("affectedTable");
        QStringList cells;
        for (int column = 0; column < table->columnCount(); ++column) cells << table->item(index, column)->text();
        return cells;
    }

    // Holds the rule files the tests write; it goes away with the fixture.
    QTemporaryDir files;
    std::unique_ptr<PreviewSheet> sheet_;
};

// The deny rule for curl reaches the model before the sheet is built, which is why the test waits
// for the model's rules. By default the sheet uses the rules in force in Block list mode, and the
// replay asks for 5000 records. Both curl flows turn denied while ssh stays allowed, giving 1
// allowed and 2 denied, and the 2 curl flows differ from their recorded allow. Only curl appears
// in the table, with both destinations in history order.
TEST_F(RulePreviewTest, CurrentRulesGiveTheSummaryAndTheAffectedApplications) {
    filter.rulesValue = {rule(Verdict::deny, "/usr/bin/curl")};
    model.refresh(true);
    ASSERT_TRUE(runUntil([&] { return !model.rules().empty(); }));
    auto& preview = sheet();
    EXPECT_EQ(preview.source(), PreviewSheet::Source::mine);
    EXPECT_EQ(preview.mode(), PreviewSheet::TryMode::blockList);
    EXPECT_TRUE(preview.findChild<QPushButton*>("runButton")->isEnabled());

    replay(preview);
    EXPECT_EQ(filter.sentLimit, 5000);
    const QString summary = preview.summaryText();
    EXPECT_TRUE(summary.startsWith("Of 3 recorded connections ("));
    EXPECT_TRUE(summary.endsWith("): 1 would be allowed, 2 denied. 2 differ from what happened.")) << summary.toStdString();
    ASSERT_EQ(preview.findChild<QTableWidget*>("affectedTable")->rowCount(), 1);
    EXPECT_EQ(row(0), (QStringList{"curl", "2", "2", "", "example.org:443, example.net:443"}));
}

// The summary's span names the newest recorded connection's time first,
// then the oldest's, in whichever order the history comes.
TEST_F(RulePreviewTest, TheSpanRunsFromTheNewestConnectionBackToTheOldest) {
    // Formats a time the way the summary is checked to show it: the fixed moment minus secondsAgo,
    // in the locale's short format.
    const auto shown = [](int secondsAgo) {
        const auto date = testing::fixedNow() - std::chrono::seconds(secondsAgo);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
        return QLocale().toString(QDateTime::fromSecsSinceEpoch(seconds), QLocale::ShortFormat);
    };
    const auto newest = connection("/usr/bin/curl", "example.org", std::nullopt, 443, Verdict::allow, 0);
    const auto oldest = connection("/usr/bin/ssh", std::nullopt, "10.0.0.5", 22, Verdict::allow, 3 * 86400);
    // The same two records in both orders, each on a new sheet, so the span cannot rest on the
    // history's order. It must read now to three days ago either way.
    for (const auto& history : {std::vector{newest, oldest}, std::vector{oldest, newest}}) {
        filter.historyValue = history;
        auto& preview = sheet();
        replay(preview);
        EXPECT_TRUE(preview.summaryText().contains(" (" + shown(0) + " to " + shown(3 * 86400) + ")"))
            << preview.summaryText().toStdString();
    }
}

// File rules replayed in "Block everything" act as managed rules, so their
// Allow rules let connections through; in "Block list" a Deny rule denies.
TEST_F(RulePreviewTest, ARuleFileIsReplayedWithItsRulesAsAProfileWouldGiveThem) {
    // Choosing the file source disables Run until a file with rules is loaded; the label then
    // names the file and its rule count. In Block list mode the curl deny rule denies its two
    // flows and ssh stays allowed. In Block mode the ssh allow rule lets ssh through and nothing
    // allows curl, so the counts stay 1 and 2 and curl remains the first affected application.
    auto& preview = sheet();
    preview.setSource(PreviewSheet::Source::file);
    EXPECT_FALSE(preview.findChild<QPushButton*>("runButton")->isEnabled());
    EXPECT_EQ(preview.findChild<QLabel*>("fileLabel")->text(), QString("CSV, JSON or a configuration profile"));

    const std::vector<Rule> rules{rule(Verdict::allow, "/usr/bin/ssh"), rule(Verdict::deny, "/usr/bin/curl")};
    preview.loadFile(write("rules.csv", RuleSet::csv(rules)));
    EXPECT_EQ(preview.fileRules().size(), 2u);
    EXPECT_EQ(preview.findChild<QLabel*>("fileLabel")->text(), QString("rules.csv: 2 rules"));
    ASSERT_TRUE(preview.findChild<QPushButton*>("runButton")->isEnabled());

    replay(preview);
    EXPECT_TRUE(preview.summaryText().contains(": 1 would be allowed, 2 denied"));

    preview.setMode(PreviewSheet::TryMode::block);
    replay(preview);
    EXPECT_TRUE(preview.summaryText().contains(": 1 would be allowed, 2 denied")) << preview.summaryText().toStdString();
    EXPECT_EQ(row(0).at(0), QString("curl"));
}

// With historyFailure set, the fake's history throws. The sheet then keeps no result, shows the
// exception's message, hides the nothing-affected label and is no longer running. The same sheet
// is replayed again after the failure is cleared, so an error does not stick to the sheet.
TEST_F(RulePreviewTest, AHistoryThatCannotBeReadIsAnErrorNotAnEmptyReplay) {
    filter.historyFailure = "The filter cannot be reached.";
    auto& preview = sheet();
    replay(preview);
    EXPECT_FALSE(preview.result().has_value());
    EXPECT_EQ(preview.summaryText(),
              QString("The recorded connections could not be read: The filter cannot be reached."));
    EXPECT_FALSE(preview.findChild<QLabel*>("noneAffected")->isVisibleTo(&preview));
    EXPECT_FALSE(preview.running());

    // An empty history that was read is a replay of nothing.
    filter.historyFailure.reset();
    filter.historyValue.clear();
    replay(preview);
    EXPECT_EQ(preview.summaryText(), QString("Of 0 recorded connections: 0 would be allowed, 0 denied."));
    EXPECT_TRUE(preview.findChild<QLabel*>("noneAffected")->isVisibleTo(&preview));
}

// A good file is loaded first, so the later refusals can be seen to clear rules that were already
// loaded.
TEST_F(RulePreviewTest, FilesTooLargeOrNotRuleSetsAreRefusedWithTheirReason) {
    auto& preview = sheet();
    preview.setSource(PreviewSheet::Source::file);
    preview.loadFile(write("good.csv", RuleSet::csv({rule(Verdict::deny, "/usr/bin/curl")})));
    ASSERT_EQ(preview.fileRules().size(), 1u);

    const QString large = files.filePath("large.csv");
    {
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One byte over the limit is enough to be refused.
        ASSERT_TRUE(file.resize(PreviewSheet::maxRuleFileBytes + 1)); // sparse: nothing is written
    }
    preview.loadFile(large);
    EXPECT_TRUE(preview.fileRules().empty());
    EXPECT_EQ(preview.message(), QString("The file is larger than 16 MiB, too large for a rule set."));
    EXPECT_FALSE(preview.findChild<QPushButton*>("runButton")->isEnabled());

    // A readable file that is no rule set is refused too, and the label falls back to its prompt.
    preview.loadFile(write("notes.txt", "just some words"));
    EXPECT_EQ(preview.message(), QString("The file is not a Tervanquil rule set (CSV, JSON or profile)."));
    EXPECT_EQ(preview.findChild<QLabel*>("fileLabel")->text(), QString("CSV, JSON or a configuration profile"));
}

// Each segment of the Rules and Mode rows leaves room between its text and
// its border, also the one drawn chosen.
TEST_F(RulePreviewTest, EverySegmentKeepsItsTextClearOfItsBorder) {
    // Shown, so that the segments carry their laid-out widths.
    auto& preview = sheet();
    preview.show();
    for (const char* name : {"sourceMine", "sourceFile", "modeAsk", "modeBlockList", "modeBlock"}) {
        const auto* segment = preview.findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_NE(segment, nullptr) << name;
        // At least 12 px of room on each side of the text.
        EXPECT_GE(segment->width(), segment->fontMetrics().horizontalAdvance(segment->text()) + 2 * 12) << name;
    }
}

// The sheet reads as one column of rows at the layout's spacing: before a
// replay and with a few applications listed after one, no empty band opens
// between two of its rows, however tall the sheet is left.
TEST_F(RulePreviewTest, TheRowsSitAtTheirSpacingWithoutEmptyBands) {
    // Checks two heights, before a replay and after one that lists two applications. No run of
    // blank pixel rows may exceed 24 px, so extra height must not gather as a gap between rows.
    auto& preview = sheet();
    preview.show();
    // The tallest run of window-coloured pixel rows between the first and
    // the last row that shows anything.
    const auto widestBand = [&] {
        // Lets pending layout and paint events run before the grab, so the image shows the size
        // just set.
        QApplication::processEvents();
        const QImage drawn = preview.grab().toImage();
        const QRgb window = preview.palette().color(QPalette::Window).rgb();
        int first = -1;
        int last = -1;
        std::vector<bool> empty(static_cast<std::size_t>(drawn.height()));
        for (int y = 0; y < drawn.height(); ++y) {
            bool blank = true;
            for (int x = 0; x < drawn.width() && blank; ++x) blank = drawn.pixel(x, y) == window;
            empty[static_cast<std::size_t>(y)] = blank;
            if (!blank) {
                if (first < 0) first = y;
                last = y;
            }
        }
        int widest = 0;
        int run = 0;
        // Only blank rows between the first and last drawn rows count, so the margins above and
        // below the content are ignored. For example, content at rows 10 and 41 with blank rows
        // between gives 30.
        for (int y = first; y <= last; ++y) {
            run = empty[static_cast<std::size_t>(y)] ? run + 1 : 0;
            widest = std::max(widest, run);
        }
        return widest;
    };
    for (const QSize size : {QSize(700, 420), QSize(700, 700)}) {
        preview.resize(size);
        EXPECT_LE(widestBand(), 24) << "before a replay at height " << size.height();
    }
    // With the fixture's history, Block mode puts two applications in the table, which gives the
    // sheet a filled table to lay out.
    preview.setMode(PreviewSheet::TryMode::block);
    replay(preview);
    ASSERT_EQ(preview.findChild<QTableWidget*>("affectedTable")->rowCount(), 2);
    for (const QSize size : {QSize(700, 420), QSize(700, 700)}) {
        preview.resize(size);
        EXPECT_LE(widestBand(), 24) << "after a replay at height " << size.height();
    }
}

// A profile's StartMode moves the mode picker when the profile is loaded. Each case starts the
// picker on a different mode, so the change is visible; a profile without StartMode leaves the
// picker as it was.
TEST_F(RulePreviewTest, AProfilesStartModeSetsTheModePicker) {
    const auto profile = [&](std::optional<std::string> start) {
        const std::string xml = RuleSet::profile({rule(Verdict::allow, "/usr/bin/ssh")}, "Test");
        auto plist = parsePropertyList(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(xml.data()),
                                                                     xml.size()));
        // The first dictionary in the generated profile's PayloadContent array, where StartMode is
        // set when a case gives one.
        auto& payload = *(*plist->get<PlistDictionary>()->at("PayloadContent").get<PlistArray>())[0].get<PlistDictionary>();
        if (start) payload["StartMode"] = *start;
        return xmlPropertyList(*plist);
    };
    struct Case {
        std::optional<std::string> start;
        PreviewSheet::TryMode before;
        PreviewSheet::TryMode after;
    };
    const Case cases[] = {
        {"block", PreviewSheet::TryMode::blockList, PreviewSheet::TryMode::block},
        {"monitor", PreviewSheet::TryMode::blockList, PreviewSheet::TryMode::ask},
        {"blocklist", PreviewSheet::TryMode::ask, PreviewSheet::TryMode::blockList},
        {std::nullopt, PreviewSheet::TryMode::block, PreviewSheet::TryMode::block},
    };
    for (const auto& c : cases) {
        auto& preview = sheet();
        preview.setMode(c.before);
        // The same file name serves every case; writing it again replaces the contents of the last
        // one.
        preview.loadFile(write("profile.mobileconfig", profile(c.start)));
        ASSERT_EQ(preview.fileRules().size(), 1u);
        EXPECT_EQ(preview.mode(), c.after) << c.start.value_or("none");
    }
}

} // namespace
} // namespace tervanquil

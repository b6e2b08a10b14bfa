/*
 * Drives the report sheet through its widgets and hooks, and checks the form it shows, the options
 * and report input it hands to the renderer, and the file it writes. The fixture builds a demo
 * filter model and replaces the sheet's dialogs, clock, network-setup gathering and renderer with
 * test hooks. Each test sets hooks before calling sheet(), which makes a fresh main window and
 * opens the sheet on it. Work the sheet runs on the global thread pool is held at chosen points by
 * Gate objects, which the test or the fixture's destructor releases. Results that arrive later are
 * waited for with runUntil, which pumps the Qt event loop.
 */
#include "TervanquilApp/Report/ReportSheet.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "FilterConnection/FakeFilter.hpp"
#include "OrvCore/ISODate.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Network/NetworkProbe.hpp"
#include "TervanquilCore/Engine/DemoData.hpp"
#include "TervanquilCore/Network/NetworkInventory.hpp"
#include "TervanquilCore/Records/ReportPDF.hpp"

namespace tervanquil {
namespace {

// Answers the file dialog as told and keeps what the sheet showed.
class ScriptedDialogs final : public ReportSheet::Dialogs {
public:
    // The path chooseFile hands back; left empty, the dialog counts as cancelled, which is what
    // ACancelledFileDialogChangesNothing relies on.
    std::optional<QString> answer;
    // One entry per chooseFile call, so its size also shows whether create() reached the dialog at
    // all.
    std::vector<QString> suggested;
    // Message and detail pairs, in the order showFailure was called.
    std::vector<std::pair<QString, QString>> failures;
    std::vector<QString> revealed;

    std::optional<QString> chooseFile(QWidget*, const QString& suggestedName) override {
        suggested.push_back(suggestedName);
        return answer;
    }
    void showFailure(QWidget*, const QString& message, const QString& detail) override {
        failures.emplace_back(message, detail);
    }
    void reveal(const QString& path) override { revealed.push_back(path); }
};

// Holds a worker thread inside a hook until the test lets it go.
class Gate {
public:
    // Called on the worker: it marks the gate entered before blocking, so a test polling entered()
    // knows the worker is now held inside the hook.
    void pass() {
        entered_ = true;
        opened_.wait();
    }
    bool entered() const { return entered_; }
    // The exchange lets open be called more than once, by a test and again by the fixture's
    // destructor, while the promise is set only the first time; a second set_value would throw.
    void open() {
        if (!isOpen_.exchange(true)) promise_.set_value();
    }

private:
    std::promise<void> promise_;
    // Taken from promise_ at construction, which works because promise_ is declared, and so built,
    // before it.
    std::shared_future<void> opened_ = promise_.get_future().share();
    // Atomic because the worker writes it while the test thread reads it.
    std::atomic<bool> entered_ = false;
    std::atomic<bool> isOpen_ = false;
};

// Reads the whole file as raw bytes, so the written report can be compared exactly.
std::string contents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// 13 December 2026, 23:30 UTC.
Date lateEvening() {
    // Half an hour before midnight UTC, so the date in suggested names shows whether the UTC date
    // is used: in zones ahead of UTC the local date is already the 14th.
    return Date(std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} + std::chrono::hours(23) +
                std::chrono::minutes(30));
}

// The demo data set's status and rules in the model, its records in the
// sheet, its network setup from the hook, and a renderer that keeps what it
// was given unless the test wants the real PDF.
class ReportSheetTest : public ::testing::Test {
protected:
    // filter and io are declared before model and so are built before it in this initializer list.
    ReportSheetTest() : model(filter, io.get_executor(), demoOptions()) {
        hooks.dialogs = &dialogs;
        hooks.clock = lateEvening;
        // Default gathering: the demo inventory, no notes and the third field false; tests that
        // need another setup replace this hook before calling sheet().
        hooks.setup = [] { return std::optional<NetworkSetup>(NetworkSetup{DemoData::inventory(), {}, false}); };
        // Records what it was given, so tests can compare the input and options, and returns fixed
        // bytes in place of a PDF, so the written file can be compared exactly.
        hooks.render = [this](const ReportInput& input, const ReportOptions& options) {
            rendered.emplace(input, options);
            return std::string("%PDF-1.5 made for the test");
        };
    }

    // Gates are opened first: a worker still held inside a hook would otherwise keep waitForDone
    // in settle from returning. Deleting the window then also deletes the sheet, its child.
    ~ReportSheetTest() override {
        for (auto& gate : gates) gate->open();
        settle();
        delete window.data();
    }

    // Opened when the test ends, also when it ends early.
    Gate& gate() { return *gates.emplace_back(std::make_unique<Gate>()); }

    static FilterModel::Options demoOptions() {
        FilterModel::Options options;
        options.demo = true;
        return options;
    }

    // Each call deletes the previous window and the sheet with it, so a test may call it again
    // with other records; the sheet gets the filter text "port == 443" and is opened on the new
    // window.
    ReportSheet& sheet(std::vector<ConnectionRecord> records = DemoData::history()) {
        delete window.data();
        window = new QMainWindow;
        window->show();
        made = new ReportSheet(std::move(records), QStringLiteral("port == 443"), model, hooks, window);
        made->open();
        return *made;
    }

    // Looks a sheet widget up by object name; findChild gives null when none has that name.
    template <class T>
    T* child(const char* name) const {
        return made->findChild<T*>(name);
    }
    QPushButton* createButton() const { return child<QPushButton>("create"); }

    // Lets every worker finish and delivers what they handed back.
    static void settle() {
        // waitForDone blocks until every pool task has ended; processEvents then runs what they
        // posted back to the GUI thread.
        QThreadPool::globalInstance()->waitForDone();
        QApplication::processEvents();
    }

    // Pumps events in slices of up to 5 ms until the condition holds, giving up after 10 seconds
    // with false so a hung worker fails the test rather than blocking it.
    bool runUntil(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

    // Files go under a fresh temporary folder that QTemporaryDir removes with the fixture.
    std::filesystem::path target(const char* name = "report.pdf") const {
        return std::filesystem::path(directory.path().toStdString()) / name;
    }

    testing::FakeFilter filter;
    asio::io_context io;
    FilterModel model;
    QTemporaryDir directory;
    ScriptedDialogs dialogs;
    ReportSheet::Hooks hooks;
    // Empty until the render hook is called; then it holds the last input and options given.
    std::optional<std::pair<ReportInput, ReportOptions>> rendered;
    std::vector<std::unique_ptr<Gate>> gates;
    // QPointer turns null when Qt deletes the object, so the deletes in sheet() and the destructor
    // act on null once the window is gone.
    QPointer<QMainWindow> window;
    QPointer<ReportSheet> made;
};

TEST_F(ReportSheetTest, OpensWithTheDefaultsAsAWindowModalSheet) {
    auto& s = sheet();
    EXPECT_EQ(s.options(), ReportOptions{});
    EXPECT_TRUE(s.windowModality() == Qt::WindowModal);
    EXPECT_EQ(s.parentWidget(), window.data());
    EXPECT_EQ(child<QLineEdit>("preparedFor")->placeholderText(), "optional, e.g. the security team");
    EXPECT_EQ(createButton()->text(), "Create PDF…");
    EXPECT_TRUE(createButton()->isDefault());
    EXPECT_FALSE(child<QWidget>("progress")->isVisible());

    // The count of the records given, also none.
    EXPECT_EQ(child<QCheckBox>("includeConnections")->text(), "The connections (90 shown by the filter)");
    sheet({});
    EXPECT_EQ(child<QCheckBox>("includeConnections")->text(), "The connections (0 shown by the filter)");
    // A record the filter booked for a flood counts as every connection it stands for.
    auto records = DemoData::history();
    // The demo history has 90 records; giving the fourth a flowCount of 4812 raises the count to
    // 90 − 1 + 4812 = 4901.
    records[3].flowCount = 4812;
    records[3].lastDate = records[3].flow.date + std::chrono::seconds(8);
    sheet(records);
    EXPECT_EQ(child<QCheckBox>("includeConnections")->text(), "The connections (4901 shown by the filter)");
}

TEST_F(ReportSheetTest, TheRowLimitStepsByFiftyWithinItsRangeAndWaitsWhileConnectionsAreLeftOut) {
    sheet();
    auto* rows = child<QSpinBox>("maxConnections");
    EXPECT_EQ(rows->text(), "At most 400 rows in the table");
    // The box starts at 400 and steps by 50, so one step gives 450; at the top of 2000 and the
    // bottom of 50 a step leaves the value as it is.
    rows->stepBy(1);
    EXPECT_EQ(rows->value(), 450);
    rows->setValue(2000);
    rows->stepBy(1);
    EXPECT_EQ(rows->value(), 2000);
    rows->setValue(50);
    rows->stepBy(-1);
    EXPECT_EQ(rows->value(), 50);

    // Typed by hand: a number between two steps becomes the nearer one.
    struct Typed { const char* text; int value; };
    // Typed numbers are rounded to a step and clamped: 120 is 20 above 100 and 30 below 150, so it
    // becomes 100; 1237 is nearer 1250 than 1200; 30 lies below the range and becomes 50.
    for (const Typed typed : {Typed{"120", 100}, Typed{"1237", 1250}, Typed{"650", 650}, Typed{"30", 50}}) {
        // Focus and select-all make the typed keys replace the shown sentence rather than add to
        // it; Return commits the text.
        rows->setFocus();
        rows->selectAll();
        QTest::keyClicks(rows, typed.text);
        QTest::keyClick(rows, Qt::Key_Return);
        EXPECT_EQ(rows->value(), typed.value) << typed.text;
        EXPECT_EQ(rows->text(), QString("At most %1 rows in the table").arg(typed.value)) << typed.text;
    }

    // The last typed value, 30, was clamped to 50, which options() still gives once connections
    // are left out and the box is disabled.
    child<QCheckBox>("includeConnections")->setChecked(false);
    EXPECT_FALSE(rows->isEnabled());
    EXPECT_EQ(made->options().maxConnections, 50);
    child<QCheckBox>("includeConnections")->setChecked(true);
    EXPECT_TRUE(rows->isEnabled());
}

TEST_F(ReportSheetTest, SuggestsTheTitleAndTheUTCDateAndSettlesThePDFExtension) {
    struct Name {
        QString title;
        QString suggested;
    };
    // Each title is followed by a space and the UTC date; a slash becomes a hyphen, and an empty
    // title still leaves the leading space.
    const Name names[] = {{"Network report", "Network report 2026-12-13.pdf"},
                          {"", " 2026-12-13.pdf"},
                          {"Audit 1/2", "Audit 1-2 2026-12-13.pdf"}};
    for (const auto& n : names) EXPECT_EQ(ReportSheet::suggestedName(n.title, lateEvening()), n.suggested);

    struct Path {
        QString chosen;
        QString written;
    };
    // An existing .pdf ending is kept in any letter case; any other ending stays and .pdf is added
    // after it.
    const Path paths[] = {{"/tmp/report", "/tmp/report.pdf"},
                          {"/tmp/report.pdf", "/tmp/report.pdf"},
                          {"/tmp/report.PDF", "/tmp/report.PDF"},
                          {"/tmp/report.txt", "/tmp/report.txt.pdf"}};
    for (const auto& p : paths) EXPECT_EQ(ReportSheet::withPDFExtension(p.chosen), p.written);
}

TEST_F(ReportSheetTest, MakesTheReportFromTheFormAndTheModelAndReplacesTheChosenFile) {
    // An older file readable by everyone is put in place first, so the test shows that the write
    // replaces both its content and its mode.
    std::ofstream(target()) << "an older report";
    std::filesystem::permissions(target(), std::filesystem::perms(0644));
    dialogs.answer = QString::fromStdString(target().string());
    sheet();
    child<QLineEdit>("title")->setText("Quarterly review");
    child<QLineEdit>("preparedFor")->setText("the security team");
    child<QCheckBox>("includeRules")->setChecked(false);
    // 100 is one of the box's steps of 50, so it is kept as set.
    child<QSpinBox>("maxConnections")->setValue(100);

    // The click runs create(), which asks the file dialog before the click returns, so suggested
    // can be checked at once.
    QTest::mouseClick(createButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs.suggested, std::vector<QString>{"Quarterly review 2026-12-13.pdf"});
    ASSERT_TRUE(runUntil([&] { return !made->isVisible(); })); // it closes itself once written
    EXPECT_EQ(made->result(), QDialog::Accepted);

    EXPECT_EQ(contents(target()), "%PDF-1.5 made for the test");
    // Every user's history, for the writer alone, whatever the file it replaced.
    EXPECT_EQ(std::filesystem::status(target()).permissions(), std::filesystem::perms(0600));
    EXPECT_EQ(dialogs.revealed, std::vector<QString>{QString::fromStdString(target().string())});
    EXPECT_TRUE(dialogs.failures.empty());
    ASSERT_TRUE(rendered);
    // The renderer got the form's values, the fixed clock time, the model's mode and rules, the
    // records and the filter text given to the sheet.
    const auto& [input, options] = *rendered;
    EXPECT_EQ(options.title, "Quarterly review");
    EXPECT_EQ(options.preparedFor, "the security team");
    EXPECT_FALSE(options.includeRules);
    EXPECT_TRUE(options.includeSetup && options.includeApplications && options.includeConnections);
    EXPECT_EQ(options.maxConnections, 100);
    EXPECT_EQ(input.generatedAt, lateEvening());
    EXPECT_EQ(input.mode, "Ask");
    EXPECT_FALSE(input.managedByOrganisation);
    EXPECT_EQ(input.filter, "port == 443");
    EXPECT_EQ(input.rules, model.rules());
    EXPECT_EQ(input.connections, DemoData::history());
    // Sections are left out by the renderer; the setup is always handed over.
    ASSERT_TRUE(input.network);
    EXPECT_EQ(*input.network, NetworkSummary(DemoData::inventory()));
}

// An ordinary user's gathering lists no packet filter; the filter's status
// still puts Tervanquil's own one in the report.
TEST_F(ReportSheetTest, TheOwnFilterComesFromTheStatusWhenTheListingLacksIt) {
    // An empty inventory with the third field true: the sheet must still list one content filter,
    // built from the model's status.
    hooks.setup = [] { return std::optional<NetworkSetup>(NetworkSetup{{}, {}, true}); };
    dialogs.answer = QString::fromStdString(target().string());
    sheet();
    // The demo model must already have a status, since the own filter's entry is taken from it.
    ASSERT_TRUE(model.status());
    QTest::mouseClick(createButton(), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return rendered.has_value(); }));
    ASSERT_TRUE(rendered->first.network);
    const auto& filters = rendered->first.network->contentFilters;
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0].name, "Tervanquil network filter");
    EXPECT_EQ(filters[0].detail.at("enabled"), "yes");
    // The others are unknown, not absent: the report must not say there are none.
    EXPECT_TRUE(rendered->first.packetFiltersNeedRoot);
}

// An ordinary user is given no history and may see no packet filter; where
// systemctl could not be run the services are unknown. The sheet and the
// report it hands over say what is missing rather than count nothing.
TEST_F(ReportSheetTest, WhatTheUserCannotSeeIsHandedOverAsUnknownNotAsNothing) {
    // A second, non-demo model over its own fake filter whose status forbids history; only that
    // status tells the sheet what the user may not see.
    testing::FakeFilter ordinaryFilter;
    ordinaryFilter.statusValue.historyAllowed = false;
    FilterModel ordinary(ordinaryFilter, io.get_executor(), FilterModel::Options{});
    ordinary.refresh(false);
    // io.poll runs the ready handlers and stops the context once it runs out of work; restart lets
    // the next poll run again. The loop ends when the refreshed status has arrived.
    ASSERT_TRUE(runUntil([&] {
        io.poll();
        io.restart();
        return ordinary.status().has_value();
    }));
    const std::string servicesNote =
        "systemd (systemctl) could not be run on this computer, so the services behind the network setup are not shown.";
    hooks.setup = [servicesNote] {
        NetworkSetup setup{{}, {servicesNote}, true};
        setup.servicesNotListed = true;
        return std::optional<NetworkSetup>(setup);
    };
    dialogs.answer = QString::fromStdString(target().string());
    // Built by hand rather than by sheet(), which would use the demo model.
    window = new QMainWindow;
    window->show();
    made = new ReportSheet({}, QString(), ordinary, hooks, window);
    made->open();
    // With history not allowed, the label explains the empty list instead of showing a count of 0.
    EXPECT_EQ(child<QCheckBox>("includeConnections")->text(),
              "The connections (none: only administrators see them)");

    QTest::mouseClick(createButton(), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return rendered.has_value(); }));
    const ReportInput& input = rendered->first;
    EXPECT_TRUE(input.historyHidden);
    EXPECT_TRUE(input.packetFiltersNeedRoot);
    EXPECT_TRUE(input.servicesNotListed);
    EXPECT_EQ(input.setupNotes, std::vector<std::string>{servicesNote});
}

TEST_F(ReportSheetTest, ACancelledFileDialogChangesNothing) {
    auto& s = sheet();
    // No answer is set, so the dialog gives nothing back and create() starts no work.
    s.create();
    EXPECT_EQ(dialogs.suggested.size(), 1u);
    EXPECT_FALSE(s.working());
    EXPECT_TRUE(createButton()->isEnabled());
    // settle makes sure that no worker runs later and renders after all.
    settle();
    EXPECT_FALSE(rendered);
    EXPECT_TRUE(s.isVisible());
}

TEST_F(ReportSheetTest, ChoicesMadeWhileTheSetupIsGatheredGoIntoTheReport) {
    dialogs.answer = QString::fromStdString(target().string());
    Gate& gathering = gate();
    hooks.setup = [&gathering] {
        gathering.pass();
        return std::optional<NetworkSetup>(NetworkSetup{DemoData::inventory(), {}, false});
    };
    auto& s = sheet();
    s.create();
    // The worker is now held inside the setup hook, before anything is rendered.
    ASSERT_TRUE(runUntil([&] { return gathering.entered(); }));

    // Only the create button waits, and a second report cannot start.
    EXPECT_TRUE(s.working());
    EXPECT_EQ(createButton()->text(), "Creating…");
    EXPECT_FALSE(createButton()->isEnabled());
    EXPECT_TRUE(child<QPushButton>("cancel")->isEnabled());
    EXPECT_TRUE(child<QWidget>("progress")->isVisible());
    // A second create() while working returns before it reaches the dialog.
    s.create();
    EXPECT_EQ(dialogs.suggested.size(), 1u);

    // The title changes after the file was chosen, during gathering; the rendered options show
    // this later title, so the form is read once gathering has ended.
    child<QLineEdit>("title")->setText("Changed while waiting");
    gathering.open();
    ASSERT_TRUE(runUntil([&] { return !made->isVisible(); }));
    ASSERT_TRUE(rendered);
    EXPECT_EQ(rendered->second.title, "Changed while waiting");
    EXPECT_TRUE(std::filesystem::exists(target()));
}

TEST_F(ReportSheetTest, ClosingTheSheetWhileTheReportIsMadeWritesNothing) {
    struct Case {
        const char* name;
        bool whileRendering; // else while the setup is gathered
        std::function<void(ReportSheet&)> close;
    };
    // The first case holds the setup hook and the other two hold the render hook, so closing is
    // tried at both stages of the work.
    const Case cases[] = {
        {"Cancel while gathering", false,
         [](ReportSheet& s) { QTest::mouseClick(s.findChild<QPushButton*>("cancel"), Qt::LeftButton); }},
        {"Escape while rendering", true, [](ReportSheet& s) { QTest::keyClick(&s, Qt::Key_Escape); }},
        {"window closed while rendering", true, [](ReportSheet& s) { s.close(); }},
    };
    // Each round makes a new gate and a new sheet; the hooks capture the gate by reference, and
    // unique_ptr keeps each Gate at one address even when the vector grows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate& held = gate();
        const bool whileRendering = c.whileRendering;
        hooks.setup = [&held, whileRendering] {
            if (!whileRendering) held.pass();
            return std::optional<NetworkSetup>(NetworkSetup{DemoData::inventory(), {}, false});
        };
        hooks.render = [&held, whileRendering](const ReportInput&, const ReportOptions&) {
            if (whileRendering) held.pass();
            return std::string("%PDF-1.5 made for the test");
        };
        dialogs.answer = QString::fromStdString(target().string());
        auto& s = sheet();
        s.create();
        ASSERT_TRUE(runUntil([&] { return held.entered(); }));
        // Closing must end the working state at once, while the worker is still held.
        c.close(s);
        EXPECT_FALSE(s.isVisible());
        EXPECT_FALSE(s.working());
        // Releasing the worker after the close lets it finish; what it hands back must then write
        // nothing.
        held.open();
        settle();

        EXPECT_FALSE(std::filesystem::exists(target()));
        // The folder must hold no files at all, so a temporary or partial file written beside the
        // target also fails the check.
        EXPECT_TRUE(std::filesystem::is_empty(target().parent_path())) << "no temporary file is left either";
        EXPECT_TRUE(dialogs.revealed.empty());
    }
}

TEST_F(ReportSheetTest, AFailedWriteIsReportedAndTheSheetStaysToTryAgain) {
    // A regular file where the folder should be: fails for root as well.
    std::ofstream(target("not-a-folder")) << "";
    // This path needs not-a-folder to be a directory, so the save fails.
    dialogs.answer = QString::fromStdString((target("not-a-folder") / "report.pdf").string());
    auto& s = sheet();
    child<QLineEdit>("title")->setText("Kept");
    s.create();
    // The failure arrives through showFailure once the worker's result is back on the GUI thread.
    ASSERT_TRUE(runUntil([&] { return !dialogs.failures.empty(); }));

    EXPECT_EQ(dialogs.failures.front().first, "The report could not be saved");
    EXPECT_FALSE(dialogs.failures.front().second.isEmpty());
    EXPECT_FALSE(s.working());
    EXPECT_EQ(createButton()->text(), "Create PDF…");
    EXPECT_TRUE(createButton()->isEnabled());
    EXPECT_TRUE(s.isVisible());
    // The form keeps what was typed, so a second try only needs another file.
    EXPECT_EQ(s.options().title, "Kept");
    EXPECT_TRUE(dialogs.revealed.empty());

    // The same sheet, now given a writable path, closes itself once the file is written.
    dialogs.answer = QString::fromStdString(target().string());
    s.create();
    ASSERT_TRUE(runUntil([&] { return !made->isVisible(); }));
    EXPECT_TRUE(std::filesystem::exists(target()));
}

TEST_F(ReportSheetTest, OpenedForARequestItDeletesItselfAndSaysWhenItCloses) {
    window = new QMainWindow;
    window->show();
    int closed = 0;
    QPointer<ReportSheet> opened =
        openReportSheet(window, DemoData::history(), {}, model, hooks, [&closed] { ++closed; });
    EXPECT_TRUE(opened->isVisible());
    EXPECT_TRUE(opened->windowModality() == Qt::WindowModal);
    // Rejecting closes the sheet and calls the callback once; deletion is deferred, so
    // DeferredDelete events are sent until the QPointer turns null.
    opened->reject();
    EXPECT_EQ(closed, 1);
    ASSERT_TRUE(runUntil([&] {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !opened;
    }));
}

template <class T>
T* shownWindow() {
    // Gives the first visible top-level widget of type T, or null when there is none.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<T*>(window); found && found->isVisible()) return found;
    return nullptr;
}

TEST(ReportFileDialog, SettlesThePDFExtensionBeforeAskingToReplaceAFile) {
    QTemporaryDir directory;
    const QString existing = directory.filePath("audit.txt.pdf");
    std::ofstream(existing.toStdString()) << "an older report";
    QWidget parent;
    parent.show();

    QString question;
    // chooseFile runs the dialog's own event loop, so this zero-delay timer fires inside it, with
    // the dialog already shown.
    QTimer::singleShot(0, [&] {
        auto* dialog = shownWindow<QFileDialog>();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->windowTitle(), "Save Report");
        dialog->setDirectory(directory.path());
        // Typed without the .pdf ending; the dialog must add it before it checks for an existing
        // file.
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText("audit.txt");
        // The replace question comes in a loop of its own.
        QTimer::singleShot(0, [&] {
            auto* box = shownWindow<QMessageBox>();
            ASSERT_TRUE(box);
            question = box->text();
            box->button(QMessageBox::Yes)->click();
        });
        // The inner timer, queued before this call, fires inside the event loop of the replace
        // question that accept opens, and answers Yes.
        QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection); // protected in QFileDialog
    });
    const auto chosen = ReportSheet::desktopDialogs().chooseFile(&parent, "Network report 2026-12-13.pdf");
    // The result is the path with .pdf added, which is the existing file, and the question names
    // that file.
    EXPECT_EQ(chosen, existing);
    EXPECT_TRUE(question.contains("audit.txt.pdf")) << question.toStdString();
}

// The real renderer behind the sheet, read back by poppler's tools.
QString runTool(const char* program, const QStringList& arguments) {
    QProcess process;
    process.start(QString::fromUtf8(program), arguments);
    // Waits up to 30 seconds; a timeout or a non-zero exit records a test failure and gives back
    // an empty string, on which the contains checks below also fail.
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        ADD_FAILURE() << program << " failed: " << process.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

TEST_F(ReportSheetTest, TheWrittenPDFHasTheTitleTheConnectionsAndThisSystemsWords) {
    // The tool paths are compiled in; the test is skipped unless both are non-empty.
    if (!*TERVANQUIL_PDFINFO || !*TERVANQUIL_PDFTOTEXT)
        GTEST_SKIP() << "pdfinfo and pdftotext (poppler-utils, installed by scripts/setup) are needed to read the PDF";
    // With the render hook cleared, the sheet uses its real renderer.
    hooks.render = {};
    hooks.setup = [] { return std::optional<NetworkSetup>(NetworkSetup{DemoData::inventory(), {}, false}); };
    dialogs.answer = QString::fromStdString(target().string());
    sheet();
    child<QLineEdit>("title")->setText("Quarterly review");
    child<QLineEdit>("preparedFor")->setText("the security team");
    made->create();
    ASSERT_TRUE(runUntil([&] { return !made->isVisible(); }));

    const QString path = QString::fromStdString(target().string());
    const QString info = runTool(TERVANQUIL_PDFINFO, {path});
    // pdfinfo must report at least one page.
    EXPECT_TRUE(info.contains(QRegularExpression("Pages:\\s+[1-9]"))) << info.toStdString();
    // "-" sends the text to standard output, which is read back as UTF-8.
    const QString text = runTool(TERVANQUIL_PDFTOTEXT, {"-enc", "UTF-8", path, "-"});
    for (const char* expected : {"Quarterly review", "Prepared for the security team", "news.harbourline.example",
                                 "mail.harbourline.example"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(expected))) << expected;
    // None of another platform's wording may appear in the text.
    for (const char* otherPlatform : {"this Mac", "macOS", "System Settings", "Finder", "the Dock"})
        EXPECT_FALSE(text.contains(QString::fromUtf8(otherPlatform))) << otherPlatform;
}

} // namespace
} // namespace tervanquil

// The real prompt panel on an X server with a window manager (ctest runs it
// under xvfb-run with openbox): two demo questions come while another window
// of ours has the focus. The panel
// must be kept above other windows, leave the focus where it was, sit at the
// top-right of the screen's available area with the margin, and, once the
// first question is answered, shrink with its top edge where it was. It has
// a title bar, shows on every workspace, and comes back where the user left
// it.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include "OrvCore/TimeSource.hpp"
#include "Prompt/PromptFixture.hpp"
#include "RuleEditor/RuleEditorTestSupport.hpp"
#include "TervanquilApp/Prompt/PromptPanel.hpp"
#include "TervanquilApp/Prompt/PromptViews.hpp"
#include "TervanquilApp/RuleEditor/RuleEditorDialog.hpp"
#include "TervanquilApp/Widgets/Appearance.hpp"

namespace tervanquil::prompttest {
namespace {

// What xprop prints for a property of the window (or of the root window for
// no window); empty without xprop.
QString property(const QWidget* window, const char* name) {
    const QString xprop = QStandardPaths::findExecutable(QStringLiteral("xprop"));
    if (xprop.isEmpty()) return {};
    QStringList arguments = window ? QStringList{QStringLiteral("-id"), QString::number(window->winId())}
                                   : QStringList{QStringLiteral("-root")};
    arguments << QString::fromLatin1(name);
    QProcess process;
    process.start(xprop, arguments);
    process.waitForFinished(10000);
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

bool windowManagerRuns() {
    return property(nullptr, "_NET_SUPPORTING_WM_CHECK").contains(QStringLiteral("window id"));
}

// The managed windows from bottom to top, as the window manager stacks them.
QStringList stacking() {
    const QString line = property(nullptr, "_NET_CLIENT_LIST_STACKING");
    return line.section(QLatin1Char('#'), 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

qsizetype stackedAt(const QWidget& window) {
    const QStringList order = stacking();
    for (qsizetype i = 0; i < order.size(); ++i)
        if (order[i].trimmed().toULongLong(nullptr, 16) == window.winId()) return i;
    return -1;
}

PromptPanel& shownPanel(const PromptCenter& center) { return *center.panel(); }

// The window's place on the screen with the manager's frame and title bar.
QRect placed(const QWidget& window) { return window.frameGeometry(); }

// Runs xdotool with `arguments`; its output, empty when it failed.
QString xdotool(const QStringList& arguments) {
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (tool.isEmpty()) return {};
    QProcess process;
    process.start(tool, arguments);
    process.waitForFinished(10000);
    return process.exitCode() == 0 ? QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed() : QString();
}

// Whether the server shows the window now (a manager unmaps the windows of
// other workspaces).
bool viewable(const QWidget& window) {
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("xwininfo"));
    QProcess process;
    process.start(tool, {QStringLiteral("-id"), QString::number(window.winId())});
    process.waitForFinished(10000);
    return QString::fromLocal8Bit(process.readAllStandardOutput()).contains(QStringLiteral("IsViewable"));
}

TEST(PromptPanelUnderX11, FloatsAboveWithoutTakingTheFocusTopRightAndKeepsItsTopEdge) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under an X server (xvfb-run)";
    // Focus and stacking are the window manager's to give: without one,
    // nothing would take the focus or restack, whatever the panel asks.
    ASSERT_TRUE(processUntil(windowManagerRuns, std::chrono::seconds(10)))
        << "no window manager on the display (the test starts openbox when it is installed)";

    QWidget work;
    work.setWindowTitle(QStringLiteral("The user's work"));
    work.setGeometry(100, 100, 400, 300);
    work.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&work));
    // The manager may still be settling in: ask until it gives the focus.
    bool active = false;
    for (int attempt = 0; attempt < 10 && !active; ++attempt) {
        work.activateWindow();
        active = QTest::qWaitForWindowActive(&work, 1000);
    }
    ASSERT_TRUE(active) << "the window manager gives our ordinary window the focus";

    AsioThread io;
    PromptCenter center(io.executor(), std::make_shared<orv::SimulatedTime>(), nullptr);
    center.enqueueDemo(false, "git.codeforge.example", "firefox-esr");
    center.enqueueDemo(false, "imap.postbay.example", "thunderbird");
    ASSERT_NE(center.panel(), nullptr);
    PromptPanel& panel = *center.panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QTest::qWait(500);
    settleEvents();

    EXPECT_TRUE(property(&panel, "_NET_WM_STATE").contains(QStringLiteral("_NET_WM_STATE_ABOVE")))
        << "xprop (x11-utils) reads the window state: " << property(&panel, "_NET_WM_STATE").toStdString();
    EXPECT_FALSE(panel.isActiveWindow());
    EXPECT_TRUE(work.isActiveWindow()) << "the focus stays with the user's window";
    EXPECT_EQ(QGuiApplication::focusWindow(), work.windowHandle());

    // The user clicks into their window again: it comes up, the panel stays above.
    work.raise();
    work.activateWindow();
    QTest::qWait(300);
    ASSERT_GE(stackedAt(work), 0) << stacking().join(' ').toStdString();
    EXPECT_GT(stackedAt(panel), stackedAt(work)) << stacking().join(' ').toStdString();

    // Titled, so the user can see what it is and drag it.
    EXPECT_GT(panel.geometry().top(), placed(panel).top()) << "a title bar above the content";
    EXPECT_TRUE(property(&panel, "_NET_WM_NAME").contains(QStringLiteral("Connections Waiting")));

    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect two = placed(panel);
    // The content at the corner, the manager's title bar above it.
    EXPECT_EQ(panel.width(), PromptPanel::panelWidth);
    EXPECT_EQ(panel.geometry().left(), area.right() + 1 - PromptPanel::panelWidth - PromptPanel::margin);
    EXPECT_EQ(panel.geometry().top(), area.top() + PromptPanel::margin);
    EXPECT_GE(two.top(), area.top());

    center.answer(std::nullopt, center.queue().front().id());
    ASSERT_TRUE(processUntil([&] { return placed(panel).height() < two.height(); }));
    QTest::qWait(300);
    const QRect one = placed(panel);
    EXPECT_EQ(one.top(), two.top()) << "the top edge stays";
    EXPECT_EQ(one.left(), two.left());
    EXPECT_TRUE(panel.isVisible());
}

TEST(PromptPanelUnderX11, ShowsOnEveryWorkspaceAndComesBackWhereTheUserLeftIt) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under an X server (xvfb-run)";
    ASSERT_TRUE(processUntil(windowManagerRuns, std::chrono::seconds(10)));
    ASSERT_FALSE(xdotool({QStringLiteral("get_num_desktops")}).isEmpty()) << "xdotool (scripts/setup installs it)";
    ASSERT_GE(xdotool({QStringLiteral("get_num_desktops")}).toInt(), 2) << "openbox keeps several workspaces";

    QWidget work;
    work.setWindowTitle(QStringLiteral("The user's work"));
    work.setGeometry(100, 100, 400, 300);
    work.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&work));

    AsioThread io;
    PromptCenter center(io.executor(), std::make_shared<orv::SimulatedTime>(), nullptr);
    center.enqueueDemo(false, "git.codeforge.example", "firefox-esr");
    PromptPanel& panel = *center.panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    settleEvents();

    // The user switches to another workspace: their window goes, the
    // question stays in sight.
    xdotool({QStringLiteral("set_desktop"), QStringLiteral("1")});
    ASSERT_TRUE(processUntil([&] { return !viewable(work); })) << "the manager leaves the first workspace";
    EXPECT_TRUE(viewable(panel)) << property(&panel, "_NET_WM_DESKTOP").toStdString();

    // The user drags the panel away from the corner, answers, and the next
    // question comes where they put it.
    const QPoint dragged(200, 150);
    panel.windowHandle()->setFramePosition(dragged);
    ASSERT_TRUE(processUntil([&] { return placed(panel).topLeft() == dragged; }));
    center.answer(std::nullopt, center.queue().front().id());
    ASSERT_TRUE(processUntil([&] { return !viewable(panel); }));
    center.enqueueDemo(false, "imap.postbay.example", "thunderbird");
    ASSERT_TRUE(processUntil([&] { return viewable(panel); }));
    QTest::qWait(300);
    EXPECT_EQ(placed(panel).topLeft(), dragged);

    // Hidden and shown again, it is still on every workspace.
    xdotool({QStringLiteral("set_desktop"), QStringLiteral("2")});
    QTest::qWait(300);
    EXPECT_TRUE(viewable(panel));
    xdotool({QStringLiteral("set_desktop"), QStringLiteral("0")});
}

// The user drags the question panel by its title over an alert that waits
// for an answer: the alert stays above it, where it can still be read and
// answered.
TEST(PromptPanelUnderX11, AnAlertStaysAboveThePanelDraggedOverIt) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under an X server (xvfb-run)";
    ASSERT_TRUE(processUntil(windowManagerRuns, std::chrono::seconds(10)));
    ASSERT_FALSE(xdotool({QStringLiteral("version")}).isEmpty()) << "xdotool (scripts/setup installs it)";

    QWidget work;
    work.setWindowTitle(QStringLiteral("Tervanquil"));
    work.setGeometry(100, 100, 600, 400);
    work.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&work));
    QMessageBox alert(QMessageBox::Warning, QStringLiteral("Tervanquil"), QStringLiteral("Tervanquil could not make this change."),
                      QMessageBox::Ok, &work);
    alert.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&alert));

    AsioThread io;
    PromptCenter center(io.executor(), std::make_shared<orv::SimulatedTime>(), nullptr);
    center.enqueueDemo(false, "git.codeforge.example", "firefox-esr");
    PromptPanel& panel = *center.panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QTest::qWait(300);
    settleEvents();

    const QRect frame = placed(panel);
    const QPoint grip(frame.left() + 80, frame.top() + std::max(4, (panel.geometry().top() - frame.top()) / 2));
    const QPoint over = alert.frameGeometry().center();
    const auto at = [](QPoint point) { return QStringList{QString::number(point.x()), QString::number(point.y())}; };
    QStringList drag = QStringList{QStringLiteral("mousemove")} + at(grip);
    drag << QStringLiteral("mousedown") << QStringLiteral("1") << QStringLiteral("sleep") << QStringLiteral("0.2");
    for (int step = 1; step <= 5; ++step) {
        drag << QStringLiteral("mousemove") << at(grip + (over - grip) * step / 5);
        drag << QStringLiteral("sleep") << QStringLiteral("0.1");
    }
    drag << QStringLiteral("mouseup") << QStringLiteral("1");
    xdotool(drag);
    ASSERT_TRUE(processUntil([&] { return placed(panel).intersects(alert.frameGeometry()); }))
        << "the panel was dragged over the alert";
    QTest::qWait(500);
    settleEvents();
    EXPECT_GT(stackedAt(alert), stackedAt(panel))
        << stacking().join(' ').toStdString() << "; the alert's state: "
        << property(&alert, "_NET_WM_STATE").toStdString() << property(&alert, "WM_TRANSIENT_FOR").toStdString();
    EXPECT_TRUE(alert.isVisible());
}

// Whether `part` of the panel is drawn whole: inside the panel and at least
// as tall as its text needs at the width it was given.
bool shownWhole(const PromptPanel& panel, const QWidget* part) {
    if (!part || !part->isVisible()) return false;
    const int needed =
        part->hasHeightForWidth() ? part->heightForWidth(part->width()) : part->minimumSizeHint().height();
    const QRect inPanel(part->mapTo(&panel, QPoint(0, 0)), part->size());
    return part->height() >= needed && panel.rect().contains(inPanel);
}

// The user clicks the `row`th question of the panel's list.
void pick(PromptPanel& panel, int row) {
    auto* list = panel.findChild<QListWidget*>(QStringLiteral("promptList"));
    ASSERT_NE(list, nullptr);
    list->scrollToItem(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
}

// The user picks a question with a title over two lines, then one whose
// rules disagree: each is drawn whole, its warning and "Show Rules" in
// reach, and the panel's top edge stays where it was.
TEST(PromptPanelUnderX11, AQuestionPickedFromTheListIsDrawnWholeBelowTheSameTopEdge) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under an X server (xvfb-run)";
    ASSERT_TRUE(processUntil(windowManagerRuns, std::chrono::seconds(10)));

    AsioThread io;
    PromptCenter center(io.executor(), std::make_shared<orv::SimulatedTime>(), nullptr);
    center.enqueueDemo(false, "a.example", "git");
    center.enqueueDemo(false, "imap-eu-west-3.mail-relay.postbay.example", "thunderbird");
    center.enqueueDemo(true, "api.telemetry.example", "firefox-esr");
    PromptPanel& panel = *center.panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QTest::qWait(300);
    settleEvents();
    const QRect first = placed(panel);

    const auto card = [&] { return panel.content().detail(); };
    const auto part = [&](const char* name) { return card()->findChild<QWidget*>(QLatin1String(name)); };
    const auto* shortTitle = qobject_cast<QLabel*>(part("promptTitle"));
    ASSERT_LT(shortTitle->heightForWidth(shortTitle->width()), 2 * shortTitle->fontMetrics().lineSpacing())
        << "the first title on one line";
    const auto whole = [&](std::initializer_list<const char*> names) {
        return std::all_of(names.begin(), names.end(), [&](const char* name) { return shownWhole(panel, part(name)); });
    };

    pick(panel, 1);
    ASSERT_EQ(center.selectedID(), center.queue()[1].id());
    auto* title = qobject_cast<QLabel*>(part("promptTitle"));
    ASSERT_NE(title, nullptr);
    ASSERT_GE(title->heightForWidth(title->width()), 2 * title->fontMetrics().lineSpacing())
        << "a title over two lines";
    EXPECT_TRUE(processUntil([&] { return whole({"promptTitle", "countdown", "denyButton", "allowButton"}); }))
        << "title " << title->height() << " of " << title->heightForWidth(title->width()) << " high";
    EXPECT_EQ(placed(panel).top(), first.top());

    pick(panel, 2);
    ASSERT_EQ(center.selectedID(), center.queue()[2].id());
    ASSERT_NE(part("conflictWarning"), nullptr);
    EXPECT_TRUE(processUntil(
        [&] { return whole({"promptTitle", "conflictWarning", "showRulesButton", "countdown", "allowButton"}); }))
        << "the warning " << part("conflictWarning")->height() << " high";
    EXPECT_EQ(placed(panel).top(), first.top());

    // Back to the short one: the panel shrinks again.
    pick(panel, 0);
    EXPECT_TRUE(processUntil([&] { return placed(panel).height() == first.height(); }))
        << placed(panel).height() << " instead of " << first.height();
    EXPECT_EQ(placed(panel).top(), first.top());
}

// Seven questions: the list scrolls, and its scroll bar leaves every row's
// countdown whole.
TEST(PromptPanelUnderX11, TheScrollBarLeavesTheRowsCountdownsWhole) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under an X server (xvfb-run)";
    ASSERT_TRUE(processUntil(windowManagerRuns, std::chrono::seconds(10)));

    AsioThread io;
    PromptCenter center(io.executor(), std::make_shared<orv::SimulatedTime>(), nullptr);
    for (int i = 0; i < 7; ++i) center.enqueueDemo(false, "host" + std::to_string(i) + ".example", "firefox-esr");
    PromptPanel& panel = *center.panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    settleEvents();
    auto* list = panel.findChild<QListWidget*>(QStringLiteral("promptList"));
    ASSERT_TRUE(list->verticalScrollBar()->isVisible()) << "seven questions scroll";
    for (int row = 0; row < list->count(); ++row) {
        list->scrollToItem(list->item(row));
        settleEvents();
        const auto* countdown = list->itemWidget(list->item(row))->findChild<QLabel*>(QStringLiteral("rowCountdown"));
        const QRect shown(countdown->mapTo(list->viewport(), QPoint(0, 0)), countdown->size());
        EXPECT_TRUE(countdown->text().endsWith(QStringLiteral(" s"))) << countdown->text().toStdString();
        EXPECT_GE(countdown->width(), countdown->sizeHint().width()) << row;
        EXPECT_LE(shown.right(), list->viewport()->rect().right())
            << "row " << row << ": the countdown ends at " << shown.right() << ", the scroll bar starts at "
            << list->viewport()->width();
    }
}

// Moves `window` so that its frame lies half under the panel's, as a window
// the user drags there: where the window manager alone puts a sheet, it
// reached under the panel at some runs and not at others.
void moveUnder(QWidget& window, const QWidget& panel) {
    const QRect under = placed(panel);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint corner(std::max(area.left(), under.left() - window.frameGeometry().width() / 2),
                        std::min(area.bottom() - window.frameGeometry().height(), under.top() + 20));
    window.move(corner);
}

// The user's window has the "New Rule" sheet open when a question comes, and
// later a file dialog: both stay with the window, below the panel, which
// stays whole in sight.
TEST(PromptPanelUnderX11, SheetsAndFileDialogsStayWithTheirWindowBelowThePanel) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under an X server (xvfb-run)";
    ASSERT_TRUE(processUntil(windowManagerRuns, std::chrono::seconds(10)));

    // Wide enough that what opens over it reaches under the panel.
    QWidget work;
    work.setWindowTitle(QStringLiteral("Tervanquil"));
    work.setGeometry(420, 80, 820, 560);
    work.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&work));
    testing::RecordingModel recording;
    openRuleEditor(&work, recording.model, std::nullopt);
    auto* sheet = work.findChild<RuleEditorDialog*>();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));

    AsioThread io;
    PromptCenter center(io.executor(), std::make_shared<orv::SimulatedTime>(), nullptr);
    center.enqueueDemo(false, "git.codeforge.example", "firefox-esr");
    PromptPanel& panel = *center.panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QTest::qWait(500);
    settleEvents();
    moveUnder(*sheet, panel);
    ASSERT_TRUE(processUntil([&] { return placed(panel).intersects(sheet->frameGeometry()); }))
        << "the sheet reaches under the panel";
    QTest::qWait(300);
    settleEvents();
    EXPECT_GT(stackedAt(panel), stackedAt(*sheet))
        << stacking().join(' ').toStdString() << "; the sheet " << property(sheet, "WM_TRANSIENT_FOR").toStdString();
    EXPECT_TRUE(property(sheet, "WM_TRANSIENT_FOR").contains(QString::number(work.winId(), 16)))
        << property(sheet, "WM_TRANSIENT_FOR").toStdString();

    sheet->reject();
    QFileDialog files(&work, QStringLiteral("Export Connections"));
    files.setOption(QFileDialog::DontUseNativeDialog);
    files.resize(800, 500);
    files.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&files));
    QTest::qWait(500);
    settleEvents();
    moveUnder(files, panel);
    ASSERT_TRUE(processUntil([&] { return placed(panel).intersects(files.frameGeometry()); }))
        << "the file dialog reaches under the panel";
    QTest::qWait(300);
    settleEvents();
    EXPECT_GT(stackedAt(panel), stackedAt(files)) << stacking().join(' ').toStdString();
    EXPECT_TRUE(viewable(panel));
}

// The user drags the panel by its title bar so that its frame's top-left
// lands at `to`.
void dragByTitle(const PromptPanel& panel, QPoint to) {
    const QRect frame = placed(panel);
    const QPoint grip(frame.left() + 80, frame.top() + std::max(4, (panel.geometry().top() - frame.top()) / 2));
    const QPoint end = grip + (to - frame.topLeft());
    const auto at = [](QPoint point) { return QStringList{QString::number(point.x()), QString::number(point.y())}; };
    QStringList drag = QStringList{QStringLiteral("mousemove")} + at(grip);
    drag << QStringLiteral("mousedown") << QStringLiteral("1") << QStringLiteral("sleep") << QStringLiteral("0.2");
    for (int step = 1; step <= 5; ++step) {
        drag << QStringLiteral("mousemove") << at(grip + (end - grip) * step / 5);
        drag << QStringLiteral("sleep") << QStringLiteral("0.1");
    }
    drag << QStringLiteral("mouseup") << QStringLiteral("1");
    xdotool(drag);
}

// Each time the panel shows, its frame is whole on the screen: at the
// corner, or where the user last dragged it. Between questions its window is
// withdrawn, and what a window manager leaves of a withdrawn window's place
// (its frame's corner, or 0,0) is no place to show it again.
TEST(PromptPanelUnderX11, EachShowingPutsTheWholeFrameAtTheCornerOrWhereTheUserLeftIt) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under an X server (xvfb-run)";
    ASSERT_TRUE(processUntil(windowManagerRuns, std::chrono::seconds(10)));
    ASSERT_FALSE(xdotool({QStringLiteral("version")}).isEmpty()) << "xdotool (scripts/setup installs it)";

    AsioThread io;
    PromptCenter center(io.executor(), std::make_shared<orv::SimulatedTime>(), nullptr);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const auto frame = [&] { return placed(shownPanel(center)); };
    const auto where = [&] {
        const QRect shown = frame();
        return QStringLiteral("the frame at %1,%2 %3x%4; ")
                   .arg(shown.x())
                   .arg(shown.y())
                   .arg(shown.width())
                   .arg(shown.height())
                   .toStdString() +
               property(center.panel(), "WM_NORMAL_HINTS").toStdString();
    };
    const auto showAgainAfterTheWindowWasLeftAt = [&](QPoint left) {
        center.answer(std::nullopt, center.queue().front().id());
        ASSERT_TRUE(processUntil([&] { return !viewable(shownPanel(center)); }));
        xdotool({QStringLiteral("windowmove"), QString::number(shownPanel(center).winId()), QString::number(left.x()),
                 QString::number(left.y())});
        ASSERT_TRUE(processUntil([&] { return shownPanel(center).geometry().topLeft() == left; }))
            << "the withdrawn window was moved";
        center.enqueueDemo(false, "imap.postbay.example", "thunderbird");
        ASSERT_TRUE(processUntil([&] { return viewable(shownPanel(center)); }));
    };

    center.enqueueDemo(false, "git.codeforge.example", "firefox-esr");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(center.panel()));
    ASSERT_TRUE(processUntil([&] { return frame().top() < shownPanel(center).geometry().top(); }))
        << "the window manager frames the panel";
    const QRect corner = frame();
    EXPECT_TRUE(area.contains(corner)) << where();

    for (const QPoint left : {QPoint(0, 0), corner.topLeft()}) {
        showAgainAfterTheWindowWasLeftAt(left);
        EXPECT_TRUE(processUntil([&] { return frame() == corner; }))
            << "left at " << left.x() << "," << left.y() << ": " << where();
    }

    const QPoint dragged(200, 150);
    dragByTitle(shownPanel(center), dragged);
    ASSERT_TRUE(processUntil([&] { return frame().topLeft() == dragged; }));
    showAgainAfterTheWindowWasLeftAt(QPoint(0, 0));
    EXPECT_TRUE(processUntil([&] { return frame().topLeft() == dragged; })) << where();

    // Dragged half off the screen, it comes back whole on it.
    const QPoint off(area.right() - 200, area.bottom() - 60);
    dragByTitle(shownPanel(center), off);
    ASSERT_TRUE(processUntil([&] { return !area.contains(frame()); }));
    showAgainAfterTheWindowWasLeftAt(off);
    EXPECT_TRUE(processUntil([&] { return area.contains(frame()); })) << where();
}

// Asks the window manager to close the window, as its close button does (the
// manager then sends the window WM_DELETE_WINDOW).
void askManagerToClose(const QWidget& window) {
    const auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11->connection();
    const char name[] = "_NET_CLOSE_WINDOW";
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    ASSERT_NE(reply, nullptr);
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window.winId());
    message.type = reply->atom;
    message.data.data32[1] = 2; // from a pager-like source
    std::free(reply);
    xcb_send_event(connection, 0, xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
}

// openbox draws close and minimise buttons on every titled window; using
// them must not take a waiting question out of sight. There is nothing to
// maximise or resize.
TEST(PromptPanelUnderX11, TheManagersCloseAndMinimiseLeaveTheQuestionInSight) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under an X server (xvfb-run)";
    ASSERT_TRUE(processUntil(windowManagerRuns, std::chrono::seconds(10)));
    ASSERT_FALSE(xdotool({QStringLiteral("version")}).isEmpty()) << "xdotool (scripts/setup installs it)";

    AsioThread io;
    PromptCenter center(io.executor(), std::make_shared<orv::SimulatedTime>(), nullptr);
    center.enqueueDemo(false, "git.codeforge.example", "firefox-esr");
    PromptPanel& panel = *center.panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    settleEvents();

    const QString actions = property(&panel, "_NET_WM_ALLOWED_ACTIONS");
    EXPECT_TRUE(actions.contains(QStringLiteral("_NET_WM_ACTION_MOVE"))) << actions.toStdString();
    for (const char* missing : {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"})
        EXPECT_FALSE(actions.contains(QLatin1String(missing))) << missing << ": " << actions.toStdString();

    askManagerToClose(panel);
    QTest::qWait(500);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_TRUE(viewable(panel)) << "closed by the window manager";

    xdotool({QStringLiteral("windowminimize"), QString::number(panel.winId())});
    QTest::qWait(500);
    ASSERT_TRUE(processUntil([&] { return viewable(panel); })) << "minimised by the window manager";
    EXPECT_FALSE(panel.isMinimized());
    EXPECT_EQ(center.queue().size(), 1u);

    // Answering still puts it away.
    center.answer(std::nullopt, center.queue().front().id());
    EXPECT_TRUE(processUntil([&] { return !viewable(panel); }));
}

// For a person to look at: the panel with one question, with several and
// with a conflict, as PNG files in `directory` (run under a window manager
// for the title bar).
int snapshots(const QString& directory) {
    AsioThread io;
    // From the screen, so that the window manager's title bar is in it.
    const auto save = [&](PromptCenter& center, const char* name) {
        settleEvents();
        QTest::qWait(300);
        const QRect frame = center.panel()->frameGeometry();
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
            .save(directory + QLatin1Char('/') + QLatin1String(name));
    };
    bool saved = true;
    {
        PromptCenter center(io.executor(), std::make_shared<orv::SimulatedTime>(), nullptr);
        const auto clear = [&] {
            while (!center.queue().empty()) center.answer(std::nullopt, center.queue().front().id());
        };
        center.enqueueLaunchDemos({QStringLiteral("--demo-prompt")});
        saved = save(center, "prompt-one.png") && saved;
        clear();
        center.enqueueLaunchDemos({QStringLiteral("--demo-many")});
        saved = save(center, "prompt-several.png") && saved;
        clear();
        center.enqueueLaunchDemos({QStringLiteral("--demo-prompt"), QStringLiteral("--demo-conflict")});
        saved = save(center, "prompt-conflict.png") && saved;
    }
    // A panel made in the dark appearance, as one started with --dark.
    Appearance::apply(false, true);
    PromptCenter dark(io.executor(), std::make_shared<orv::SimulatedTime>(), nullptr);
    dark.enqueueLaunchDemos({QStringLiteral("--demo-prompt")});
    saved = save(dark, "prompt-one-dark.png") && saved;
    return saved ? 0 : 1;
}

// For a person to look at: questions picked from the list by a click (one
// with a title over two lines, one with a conflict, with its details open),
// seven questions, and a question beside an open "New Rule" sheet, as PNG
// files in `directory`.
int pickedSnapshots(const QString& directory) {
    AsioThread io;
    PromptCenter center(io.executor(), std::make_shared<orv::SimulatedTime>(), nullptr);
    // The windows' frames once the panel has fitted the card picked.
    const auto grab = [&](const std::function<QRect()>& frames, const char* name) {
        settleEvents();
        QTest::qWait(300);
        settleEvents();
        const QRect area = frames();
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
            .save(directory + QLatin1Char('/') + QLatin1String(name));
    };
    const auto click = [&](int row) {
        auto* list = center.panel()->findChild<QListWidget*>(QStringLiteral("promptList"));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
    };
    bool saved = true;
    center.enqueueDemo(false, "a.example", "git");
    center.enqueueDemo(false, "imap-eu-west-3.mail-relay.postbay.example", "thunderbird");
    center.enqueueDemo(true, "api.telemetry.example", "firefox-esr");
    saved = QTest::qWaitForWindowExposed(center.panel()) && saved;
    click(1);
    const auto panel = [&] { return center.panel()->frameGeometry(); };
    saved = grab(panel, "prompt-picked-two-lines.png") && saved;
    click(2);
    saved = grab(panel, "prompt-picked-conflict.png") && saved;
    auto* details = center.panel()->findChild<QToolButton*>(QStringLiteral("detailsToggle"));
    QTest::mouseClick(details, Qt::LeftButton, {}, details->rect().center());
    saved = grab(panel, "prompt-picked-details.png") && saved;
    // Seven: the list scrolls beside its countdowns.
    for (int i = 0; i < 4; ++i)
        center.enqueueDemo(false, "cdn" + std::to_string(i) + ".edgecache.example", "syncthing");
    saved = grab(panel, "prompt-seven.png") && saved;
    while (!center.queue().empty()) center.answer(std::nullopt, center.queue().front().id());

    QWidget work;
    work.setWindowTitle(QStringLiteral("Tervanquil"));
    work.setGeometry(60, 100, 900, 620);
    work.show();
    saved = QTest::qWaitForWindowExposed(&work) && saved;
    testing::RecordingModel recording;
    openRuleEditor(&work, recording.model, std::nullopt);
    saved = QTest::qWaitForWindowExposed(work.findChild<RuleEditorDialog*>()) && saved;
    center.enqueueLaunchDemos({QStringLiteral("--demo-prompt")});
    saved = QTest::qWaitForWindowExposed(center.panel()) && saved;
    const auto both = [&] {
        const QRect frames = work.frameGeometry().united(center.panel()->frameGeometry()).adjusted(-8, -8, 8, 8);
        return frames.intersected(QGuiApplication::primaryScreen()->geometry());
    };
    saved = grab(both, "prompt-beside-sheet.png") && saved;
    return saved ? 0 : 1;
}

} // namespace
} // namespace tervanquil::prompttest

// With "--snapshots DIR" or "--picked-snapshots DIR" it writes the pictures
// instead of testing.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--snapshots")
        return tervanquil::prompttest::snapshots(QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && QByteArray(argv[1]) == "--picked-snapshots")
        return tervanquil::prompttest::pickedSnapshots(QString::fromLocal8Bit(argv[2]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

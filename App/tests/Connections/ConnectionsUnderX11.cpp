// The Connections section in a real window on an X server with a window
// manager (ctest runs it under xvfb-run with openbox), worked with the
// pointer as a user works it: xdotool moves and clicks the server's own
// pointer, so the double-click is the window system's, first press and all.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QStyleHints>
#include <QTableView>
#include <QTest>

#include "Connections/ViewFixture.hpp"
#include "TervanquilApp/Connections/ConnectionsTableModel.hpp"
#include "TervanquilApp/Connections/ConnectionsView.hpp"
#include "TervanquilApp/Styling/Styling.hpp"

namespace tervanquil {
namespace {

using testing::connection;

bool processUntil(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 20000); }

// Runs xdotool with `arguments`; false when it could not.
bool xdotool(const QStringList& arguments) {
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (tool.isEmpty()) return false;
    QProcess process;
    process.start(tool, arguments);
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

class ConnectionsUnderX11 : public testing::ViewFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under an X server (xvfb-run)";
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            GTEST_SKIP() << "Skipped: xdotool is not installed (scripts/setup installs it)";
    }

    void open(int count) {
        std::vector<ConnectionRecord> records;
        for (int i = 0; i < count; ++i)
            records.push_back(connection("/usr/bin/curl", "h" + std::to_string(i) + ".example", std::nullopt, 443,
                                         Verdict::allow, 10 + i));
        ASSERT_NO_FATAL_FAILURE(arrive(records));
        ConnectionsView::Options options;
        options.preferences = &preferences;
        options.requests = &requests;
        options.executor = io.get_executor();
        options.openWindow = [this](const ConnectionRecord& record) { opened.push_back(record); };
        view = std::make_unique<ConnectionsView>(model, std::move(options));
        view->setWindowTitle(QStringLiteral("Connections — Tervanquil"));
        view->resize(960, 700);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        table = view->findChild<QTableView*>("connectionsTable");
        ASSERT_TRUE(processUntil([&] { return table->model()->rowCount() == count; }));
        QTest::qWait(200);
    }

    QPoint onRow(int row) const {
        const QRect cell = table->visualRect(table->model()->index(row, ConnectionsTableModel::appColumn));
        return table->viewport()->mapToGlobal(cell.center());
    }
    QStringList at(const QPoint& point) const {
        return {QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y())};
    }
    void click(int row, bool shift = false) {
        QStringList arguments = at(onRow(row));
        if (shift) arguments << QStringLiteral("keydown") << QStringLiteral("shift");
        arguments << QStringLiteral("click") << QStringLiteral("1");
        if (shift) arguments << QStringLiteral("keyup") << QStringLiteral("shift");
        ASSERT_TRUE(xdotool(arguments));
        // Before the next click: far enough apart in time to be no double-click.
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 100);
    }
    std::vector<std::string> selectedHosts() const {
        std::vector<std::string> hosts;
        for (const auto& record : view->records())
            if (view->selection().contains(record.id())) hosts.push_back(record.flow.destination.host.value_or(""));
        return hosts;
    }
    std::vector<std::string> openedHosts() const {
        std::vector<std::string> hosts;
        for (const auto& record : opened) hosts.push_back(record.flow.destination.host.value_or(""));
        return hosts;
    }

    UIRequests requests;
    std::vector<ConnectionRecord> opened;
    std::unique_ptr<ConnectionsView> view;
    QTableView* table = nullptr;
};

// The first press of a double-click makes its row the only one selected; the
// rows selected before it are the ones opened, the first five of them, and
// they stay selected.
TEST_F(ConnectionsUnderX11, ADoubleClickOpensTheRowsSelectedWhenItBeganAndKeepsThemSelected) {
    ASSERT_NO_FATAL_FAILURE(open(8));
    struct Case {
        int from, to, doubleClicked;
        std::vector<std::string> opens;
    };
    const Case cases[] = {
        {1, 3, 2, {"h1.example", "h2.example", "h3.example"}},
        {0, 6, 5, {"h0.example", "h1.example", "h2.example", "h3.example", "h4.example"}},
        // A double-click beside the selection opens its own row.
        {1, 3, 6, {"h6.example"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.from) + " to " + std::to_string(c.to) + ", double-click on " +
                     std::to_string(c.doubleClicked));
        opened.clear();
        ASSERT_NO_FATAL_FAILURE(click(c.from));
        ASSERT_NO_FATAL_FAILURE(click(c.to, true));
        ASSERT_TRUE(processUntil([&] { return selectedHosts().size() == std::size_t(c.to - c.from + 1); }));
        QStringList arguments = at(onRow(c.doubleClicked));
        arguments << QStringLiteral("click") << QStringLiteral("--repeat") << QStringLiteral("2")
                  << QStringLiteral("--delay") << QStringLiteral("60") << QStringLiteral("1");
        ASSERT_TRUE(xdotool(arguments));
        EXPECT_TRUE(processUntil([&] { return opened.size() >= c.opens.size(); }));
        QTest::qWait(200);
        EXPECT_EQ(openedHosts(), c.opens);
        // On the selection it stays whole; beside it, the row clicked is it.
        const bool inside = c.doubleClicked >= c.from && c.doubleClicked <= c.to;
        std::vector<std::string> kept;
        for (int row = inside ? c.from : c.doubleClicked; row <= (inside ? c.to : c.doubleClicked); ++row)
            kept.push_back("h" + std::to_string(row) + ".example");
        EXPECT_EQ(selectedHosts(), kept);
    }
}

// Turning Details off gives the tall pane's space back to the list, and the
// row the user chose stays in sight.
TEST_F(ConnectionsUnderX11, DetailsOffHandsTheSpaceBackToTheListWithTheChosenRowInSight) {
    preferences.setShowsFlowDetails(true);
    ASSERT_NO_FATAL_FAILURE(open(60));
    auto* pane = view->findChild<QWidget*>("detailPane");
    const int shortList = table->viewport()->height();
    // The last row the short list shows whole.
    int chosen = table->rowAt(shortList - 1) - 1;
    ASSERT_GT(chosen, 0);
    ASSERT_NO_FATAL_FAILURE(click(chosen));
    ASSERT_EQ(selectedHosts(), std::vector<std::string>{"h" + std::to_string(chosen) + ".example"});

    auto* details = view->findChild<QCheckBox*>("detailsToggle");
    const QPoint box = details->mapToGlobal(QPoint(8, details->height() / 2));
    QStringList arguments = at(box);
    arguments << QStringLiteral("click") << QStringLiteral("1");
    ASSERT_TRUE(xdotool(arguments));
    ASSERT_TRUE(processUntil([&] { return !preferences.showsFlowDetails() && pane->height() == 112; }));
    QTest::qWait(300);

    // Nothing but the splitter's handle between the list and the pane.
    const int listBottom = table->mapTo(view.get(), QPoint(0, table->height())).y();
    const int paneTop = pane->mapTo(view.get(), QPoint(0, 0)).y();
    EXPECT_LE(paneTop - listBottom, 12) << "list ends at " << listBottom << ", pane starts at " << paneTop;
    EXPECT_GE(table->viewport()->height(), shortList + 200);
    EXPECT_GE(pane->mapTo(view.get(), QPoint(0, pane->height())).y(), view->height() - 2) << "space below the pane";
    const QRect row = table->visualRect(table->model()->index(chosen, 0));
    EXPECT_TRUE(table->viewport()->rect().contains(row)) << "the chosen row is out of sight";
    EXPECT_EQ(selectedHosts(), std::vector<std::string>{"h" + std::to_string(chosen) + ".example"});
}

} // namespace
} // namespace tervanquil

// What the Connections section and a connection's window look like on an X
// server with a window manager (ctest runs it under xvfb-run with openbox),
// in the light and in the dark appearance, as a user reads them: the list's
// titles whole on a selected row, a readable "Denied" on a selected row, a
// long host name wrapped in a connection's window.

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QTableView>
#include <QTest>

#include "Connections/ViewFixture.hpp"
#include "ManagedConfigKit/ManagedConfig.hpp"
#include "ManagedConfigKit/ManagedConfigSource.hpp"
#include "Prompt/PromptFixture.hpp"
#include "Rules/RulesTestSupport.hpp"
#include "TervanquilApp/Connections/ConnectionDetailWindow.hpp"
#include "TervanquilApp/Connections/ConnectionsTableModel.hpp"
#include "TervanquilApp/Connections/ConnectionsView.hpp"
#include "TervanquilApp/MainWindow/MainWindow.hpp"
#include "TervanquilApp/Prompt/PromptPanel.hpp"
#include "TervanquilApp/Prompt/PromptViews.hpp"
#include "TervanquilApp/Rules/RulesTableModel.hpp"
#include "TervanquilApp/Rules/RulesView.hpp"
#include "TervanquilApp/Settings/SettingsView.hpp"
#include "TervanquilApp/Shell/RiskNotice.hpp"
#include "TervanquilApp/Styling/Styling.hpp"
#include "TervanquilApp/Widgets/Appearance.hpp"
#include "TervanquilApp/Widgets/MessageDialogs.hpp"

namespace tervanquil {
namespace {

using testing::connection;

bool processUntil(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 20000); }

// The contrast ratio of two colours as the web's accessibility guidelines
// define it: 1 for equal colours, 21 for black on white.
double contrast(const QColor& one, const QColor& other) {
    const auto luminance = [](const QColor& colour) {
        const auto linear = [](double value) {
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
    };
    const double a = luminance(one), b = luminance(other);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

class LooksUnderX11 : public testing::ViewFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under an X server (xvfb-run)";
        Appearance::apply(!dark(), dark());
    }
    void TearDown() override { Appearance::apply(false, false); }
    bool dark() const { return GetParam(); }

    // The section with these records, `width` wide, its newest row selected.
    void openList(std::vector<ConnectionRecord> records, int width) {
        const auto count = static_cast<int>(records.size());
        ASSERT_NO_FATAL_FAILURE(arrive(std::move(records)));
        ConnectionsView::Options options;
        options.preferences = &preferences;
        options.requests = &requests;
        options.executor = io.get_executor();
        view = std::make_unique<ConnectionsView>(model, std::move(options));
        view->setWindowTitle(QStringLiteral("Connections — Tervanquil"));
        view->resize(width, 600);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        table = view->findChild<QTableView*>("connectionsTable");
        ASSERT_TRUE(processUntil([&] { return table->model()->rowCount() == count; }));
        table->selectRow(0);
        QTest::qWait(300);
    }

    UIRequests requests;
    std::unique_ptr<ConnectionsView> view;
    QTableView* table = nullptr;
};

// With a row selected the header draws every title bold; at the narrowest
// the list gets (its columns at their smallest), each title still fits its
// column with the header's margins, the sort indicator's room beside Time.
TEST_P(LooksUnderX11, WithARowSelectedEveryColumnTitleFitsInBold) {
    ASSERT_NO_FATAL_FAILURE(openList({connection("/usr/bin/curl", "h.example", std::nullopt, 443)}, 600));
    QHeaderView* header = table->horizontalHeader();
    QFont bold = header->font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    for (int column = 0; column < ConnectionsTableModel::columns; ++column) {
        if (column == ConnectionsTableModel::appColumn) continue;
        const QString title = table->model()->headerData(column, Qt::Horizontal).toString();
        int needed = metrics.horizontalAdvance(title) + 2 * margin;
        if (column == ConnectionsTableModel::timeColumn) needed += metrics.height() + margin;
        EXPECT_GE(header->sectionSize(column), needed) << title.toStdString();
    }
}

// Of the colours seen, the commonest is the ground, the text's the one that
// stands out most from it: how well the text reads.
double groundToText(const std::map<QRgb, int>& seen) {
    if (seen.empty()) return 0.0;
    const QColor ground(std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                        })->first);
    double best = 1.0;
    for (const auto& [colour, count] : seen) best = std::max(best, contrast(ground, QColor(colour)));
    return best;
}

// The text of a verdict label in `cell` against what it is drawn on, read
// off the screen past the icon (the capsule's ground, for a denial: the
// selection around it is left out).
double labelContrast(QWidget* drawn, const QRect& cell, bool capsule) {
    const QImage shown = drawn->grab(cell).toImage();
    const QColor selection = drawn->palette().color(QPalette::Highlight);
    std::map<QRgb, int> seen;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 26; x < std::min(shown.width(), 80); ++x) ++seen[shown.pixel(x, y) & 0xffffff];
    if (capsule) seen.erase(selection.rgb() & 0xffffff);
    return groundToText(seen);
}

// "Denied" and "Allowed" on a selected row of the list: each reads against
// what it is drawn on at 4.5:1 at least, as the row's other selected text.
TEST_P(LooksUnderX11, OnASelectedRowTheResultReads) {
    for (const Verdict verdict : {Verdict::deny, Verdict::allow}) {
        SCOPED_TRACE(verdict == Verdict::deny ? "Denied" : "Allowed");
        ASSERT_NO_FATAL_FAILURE(openList({connection("/usr/bin/curl", "h.example", std::nullopt, 443, verdict)}, 960));
        const int result = 6;
        ASSERT_EQ(table->model()->headerData(result, Qt::Horizontal).toString(), QStringLiteral("Result"));
        const QRect cell = table->visualRect(table->model()->index(0, result));
        const double selected = contrast(table->palette().color(QPalette::Highlight),
                                         table->palette().color(QPalette::HighlightedText));
        EXPECT_GE(selected, 4.5) << "the selection's own text";
        EXPECT_GE(labelContrast(table->viewport(), cell, verdict == Verdict::deny), 4.5);
    }
}

// The Rules section's "Deny" on a selected row, a label laid over its cell.
TEST_P(LooksUnderX11, OnASelectedRuleDenyReads) {
    filter.rulesValue = {testing::makeRule(RuleOrigin::user, Verdict::deny, AppMatch::any(), "no")};
    model.refresh(true);
    ASSERT_TRUE(runUntil([&] { return model.rules().size() == 1; }));
    RulesView rules(model, {}, {});
    rules.resize(960, 400);
    rules.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&rules));
    auto* list = rules.findChild<QTableView*>("rulesTable");
    ASSERT_TRUE(list);
    ASSERT_TRUE(processUntil([&] { return list->model()->rowCount() == 1; }));
    list->selectRow(0);
    QTest::qWait(300);
    const QRect cell = list->visualRect(list->model()->index(0, RulesTableModel::action));
    EXPECT_GE(labelContrast(list->viewport(), cell, true), 4.5);
}

// The text of a label as drawn against its ground: its commonest colour.
double drawnContrast(QWidget* label) {
    const QImage shown = label->grab().toImage();
    std::map<QRgb, int> seen;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) ++seen[shown.pixel(x, y) & 0xffffff];
    return groundToText(seen);
}

// The quieter texts a user must still read, as drawn on their windows, at
// 4.5:1 at least: the first-start notice's second paragraph, the Rules
// section's count, the Settings section headers in small capitals and the
// main window's "The network filter is not running." (red in a bar).
TEST_P(LooksUnderX11, TheQuieterTextsRead) {
    std::vector<std::pair<std::string, QWidget*>> texts;
    const auto shown = [&](QWidget& window) {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(100);
    };

    // Before the filter's first answer the main window says it is not running.
    SystemMessageDialogs dialogs;
    MainWindow main(model, settings, dialogs, {});
    ASSERT_NO_FATAL_FAILURE(shown(main));
    auto* notRunning = main.findChild<QLabel*>("notRunning");
    ASSERT_TRUE(notRunning && notRunning->isVisible());
    texts.emplace_back("The network filter is not running.", notRunning);

    RiskNoticeView notice([] {}, [] {});
    ASSERT_NO_FATAL_FAILURE(shown(notice));
    texts.emplace_back("the notice's second paragraph", notice.findChild<QLabel*>("noticeSecondaryText"));

    auto user = std::make_shared<QSettings>(directory.filePath("user.conf"), QSettings::IniFormat);
    managedconfig::ManagedConfig config(std::make_shared<managedconfig::StaticConfigSource>(),
                                        managedconfig::UserDefaultsSettingsSource(user));
    SettingsView settingsView(config, model);
    ASSERT_NO_FATAL_FAILURE(shown(settingsView));
    int headers = 0;
    for (auto* label : settingsView.findChildren<QLabel*>()) {
        if (label->font().capitalization() != QFont::SmallCaps || !label->isVisible()) continue;
        texts.emplace_back("Settings header " + label->text().toStdString(), label);
        ++headers;
    }
    EXPECT_GE(headers, 2) << "no section headers found";

    filter.rulesValue = {testing::makeRule(RuleOrigin::user, Verdict::deny, AppMatch::any(), "no")};
    model.refresh(true);
    ASSERT_TRUE(runUntil([&] { return model.rules().size() == 1; }));
    RulesView rules(model, {}, {});
    rules.resize(960, 400);
    ASSERT_NO_FATAL_FAILURE(shown(rules));
    auto* count = rules.findChild<QLabel*>("ruleCount");
    ASSERT_TRUE(processUntil([&] { return count && count->text().startsWith(QStringLiteral("1 ")); }));
    texts.emplace_back("the rule count", count);

    for (const auto& [name, label] : texts) {
        ASSERT_TRUE(label) << name;
        EXPECT_GE(drawnContrast(label), 4.5) << name;
    }
}

// The Connections section's "Details" check box, unchecked: its frame, as
// drawn, stands out from the window at 3:1 at least, as a control's
// outline must (in the dark appearance it was all but invisible).
TEST_P(LooksUnderX11, TheDetailsCheckBoxShowsItsFrame) {
    ASSERT_NO_FATAL_FAILURE(openList({connection("/usr/bin/curl", "h.example", std::nullopt, 443)}, 960));
    auto* box = view->findChild<QCheckBox*>("detailsToggle");
    ASSERT_TRUE(box && box->isVisible());
    box->setChecked(false);
    QTest::qWait(100);
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    ASSERT_FALSE(indicator.isEmpty());
    const QImage shown = box->grab().toImage();
    // The frame's commonest colour along the indicator's left and right
    // edges, clear of the corners.
    std::map<QRgb, int> edge;
    for (int y = indicator.top() + 3; y <= indicator.bottom() - 3; ++y)
        for (const int x : {indicator.left(), indicator.right()}) ++edge[shown.pixel(x, y) & 0xffffff];
    ASSERT_FALSE(edge.empty());
    const QColor frame(std::max_element(edge.begin(), edge.end(), [](const auto& a, const auto& b) {
                           return a.second < b.second;
                       })->first);
    EXPECT_GE(contrast(frame, box->palette().color(QPalette::Window)), 3.0)
        << "frame " << frame.name().toStdString() << " on " << box->palette().color(QPalette::Window).name().toStdString();
}

// The question panel's answers, white on their colour: Allow, which Return
// presses, and Deny each read at 4.5:1 at least.
class PanelLooksUnderX11 : public prompttest::PromptFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { Appearance::apply(!GetParam(), GetParam()); }
    void TearDown() override {
        PromptFixture::TearDown();
        Appearance::apply(false, false);
    }
};

TEST_P(PanelLooksUnderX11, TheAnswerButtonsRead) {
    ask(prompttest::makeRequest());
    ASSERT_TRUE(prompttest::processUntil([&] { return center->panel() && center->panel()->content().detail(); }));
    QWidget* panel = center->panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    for (const char* name : {"allowButton", "denyButton"}) {
        auto* button = center->panel()->content().detail()->findChild<QPushButton*>(name);
        ASSERT_TRUE(button) << name;
        const QImage shown = button->grab().toImage();
        std::map<QRgb, int> seen;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) ++seen[shown.pixel(x, y) & 0xffffff];
        EXPECT_GE(groundToText(seen), 4.5) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Appearances, PanelLooksUnderX11, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Dark" : "Light"); });

// A host name longer than the window, with dots and without: the title
// wraps within the window, whole, and nothing scrolls sideways.
TEST_P(LooksUnderX11, ALongHostNameWrapsInAConnectionsWindow) {
    const std::string dotted = "a-very-long-subdomain-name.of-a-content-delivery-network.serving-"
                               "assets-for-some-application.region-eu-west.example";
    const std::string unbroken(140, 'x');
    for (const std::string& host : {dotted, unbroken + ".example"}) {
        SCOPED_TRACE(host);
        ConnectionDetailWindow window(connection("/usr/bin/curl", host, std::nullopt, 443), model);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(300);
        auto* title = window.findChild<WrappedText*>("headerTitle");
        ASSERT_TRUE(title);
        EXPECT_EQ(title->text(), QString::fromStdString("curl → " + host + ":443"));
        EXPECT_GE(title->height(), 2 * title->fontMetrics().lineSpacing()) << "on one line";
        EXPECT_LE(title->document()->size().width(), title->viewport()->width()) << "past its edge";
        auto* scroll = window.findChild<QScrollArea*>();
        ASSERT_TRUE(scroll);
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
        EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
        EXPECT_LE(title->mapTo(&window, QPoint(title->width(), 0)).x(), window.width());
    }
}

INSTANTIATE_TEST_SUITE_P(Appearances, LooksUnderX11, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Dark" : "Light"); });

} // namespace
} // namespace tervanquil

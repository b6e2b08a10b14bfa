/*
 * Google Test cases for AboutView, run against a live application object: the version line, which
 * sections appear for which AboutInfo, what the rows show, escaping in credits, the layout of many
 * credits on screen, and which window Close and Return close. Widgets are looked up by the object
 * names the view gives them, so renaming one in the view breaks the lookup here. Bundle saves and
 * restores the application-wide version and build that the version test changes.
 */
#include "AppShellKit/AboutView.hpp"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace appshell;

namespace {

// Detail and version are fixed as "running" and "1.0"; only the name and status vary.
AboutInfo::Component component(const char* name, bool ok) { return {name, "running", "1.0", ok}; }

template <class T>
int count(const QWidget& view, const char* name) {
    // findChildren searches all descendants, so rows inside the box and credits inside the scroll
    // area are counted too.
    return static_cast<int>(view.findChildren<T*>(name).size());
}

template <class T>
T* only(const QWidget& view, const char* name) {
    // The first match or null; a null result is how a missing section is detected.
    return view.findChild<T*>(name);
}

// The application's version and build, restored after each test.
struct Bundle {
    // Captured when the object is made, before the test changes anything; the destructor puts both
    // back when the test ends, whether or not its checks pass.
    QString version = QCoreApplication::applicationVersion();
    QVariant build = qApp->property(applicationBuildProperty);
    ~Bundle() {
        QCoreApplication::setApplicationVersion(version);
        qApp->setProperty(applicationBuildProperty, build);
    }
};

} // namespace

TEST(AboutView, VersionLineUsesADashForWhatTheApplicationDoesNotSet) {
    Bundle restore;
    // Each case sets version and build, then checks both the static line and a newly built view,
    // because the label keeps the text from when its view was made.
    struct Case { QString version; QVariant build; const char* expected; };
    const Case cases[] = {
        {"1.2.0", QString("42"), "Version 1.2.0 (build 42)"},
        {"", QString("42"), "Version \u2013 (build 42)"},
        {"", QVariant(), "Version \u2013 (build \u2013)"},
        {"1.2.0", QVariant(42), "Version 1.2.0 (build \u2013)"}, // not a text
    };
    for (const auto& c : cases) {
        QCoreApplication::setApplicationVersion(c.version);
        qApp->setProperty(applicationBuildProperty, c.build);
        EXPECT_EQ(AboutView::versionLine(), QString::fromUtf8(c.expected));
        const AboutView view(AboutInfo{"App", "d", {}, {}, {}}, "about");
        EXPECT_EQ(only<QLabel>(view, "versionLine")->text(), QString::fromUtf8(c.expected));
    }
}

TEST(AboutView, ShowsItsRowsAndOnlyTheSectionsThatHaveContent) {
    struct Case {
        const char* name;
        std::vector<AboutInfo::Component> components;
        std::vector<AboutInfo::Credit> credits;
        std::optional<QString> note;
        int rows, dividers, credits_shown;
        bool componentsBox, builtWith, noteShown;
    };
    const AboutInfo::Credit qt{"Qt", "https://www.qt.io", "Widgets", "LGPL-3.0"};
    // rows, dividers and credits_shown are the expected counts: three components give 2 dividers,
    // and two equal credits still give two lines.
    const Case cases[] = {
        {"nothing", {}, {}, std::nullopt, 0, 0, 0, false, false, false},
        {"one component", {component("Filter", true)}, {}, std::nullopt, 1, 0, 0, true, false, false},
        {"three components",
         {component("A", true), component("B", false), component("C", true)}, {}, std::nullopt, 3, 2, 0, true,
         false, false},
        {"note only", {}, {}, QString("Built with Qt 6."), 0, 0, 0, false, true, true},
        {"credits and note", {component("A", true)}, {qt, qt}, QString("n"), 1, 0, 2, true, true, true},
    };
    for (const auto& c : cases) {
        const AboutView view(AboutInfo{"Tervanquil", "A description.", c.components, c.credits, c.note}, "about");
        // The width is 480 without showing the view, since setFixedWidth resizes it at once.
        EXPECT_EQ(view.width(), 480) << c.name;
        EXPECT_EQ(only<QLabel>(view, "appName")->text(), "Tervanquil") << c.name;
        EXPECT_EQ(only<QLabel>(view, "description")->text(), "A description.") << c.name;
        EXPECT_EQ(count<QWidget>(view, "componentRow"), c.rows) << c.name;
        EXPECT_EQ(count<QFrame>(view, "componentDivider"), c.dividers) << c.name;
        EXPECT_EQ(only<QFrame>(view, "componentsBox") != nullptr, c.componentsBox) << c.name;
        EXPECT_EQ(only<QLabel>(view, "componentsCaption") != nullptr, c.componentsBox) << c.name;
        EXPECT_EQ(only<QLabel>(view, "builtWithCaption") != nullptr, c.builtWith) << c.name;
        EXPECT_EQ(count<QLabel>(view, "credit"), c.credits_shown) << c.name;
        EXPECT_EQ(only<QLabel>(view, "frameworksNote") != nullptr, c.noteShown) << c.name;
        EXPECT_NE(only<QPushButton>(view, "closeButton"), nullptr) << c.name;
    }
}

TEST(AboutView, ComponentRowsShowTheirStatusSymbolAndTextsAsPlainText) {
    // A name of "<b>A</b>" checks that names are not parsed as markup; the second row has ok
    // false.
    const AboutView view(AboutInfo{"App", "d", {component("<b>A</b>", true), {"B", "stopped", "–", false}}, {}, {}},
                         "about");
    const auto rows = view.findChildren<QWidget*>("componentRow");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]->findChild<QLabel*>("componentStatus")->property("symbol").toString(),
              "checkmark.circle.fill");
    EXPECT_EQ(rows[1]->findChild<QLabel*>("componentStatus")->property("symbol").toString(),
              "exclamationmark.circle.fill");
    EXPECT_EQ(rows[0]->findChild<QLabel*>("componentName")->textFormat(), Qt::PlainText);
    EXPECT_EQ(rows[1]->findChild<QLabel*>("componentDetail")->text(), "stopped");
    // The accessible name joins name, detail and version with commas.
    EXPECT_EQ(rows[1]->accessibleName(), QString::fromUtf8("B, stopped, –"));
}

// The credits are whatever the application passes, and their texts cannot
// inject markup into the rich-text line that carries the link.
TEST(AboutView, CreditsLinkTheirNameAndEscapeTheirTexts) {
    // The URL holds an ampersand and quotes and the description holds a tag, so the escaping of
    // each field can be seen.
    const AboutView view(
        AboutInfo{"App", "d", {}, {{"Qt", "https://www.qt.io/?a=1&b=\"2\"", "<i>GUI</i>", "LGPL-3.0"}}, {}},
        "about");
    const auto* credit = only<QLabel>(view, "credit");
    ASSERT_NE(credit, nullptr);
    const QString html = credit->text();
    // The ampersand becomes &amp; and each quote &quot;, so the href attribute stays closed.
    EXPECT_TRUE(html.contains("<b><a href=\"https://www.qt.io/?a=1&amp;b=&quot;2&quot;\">Qt</a></b>")) << html.toStdString();
    EXPECT_TRUE(html.contains("&lt;i&gt;GUI&lt;/i&gt; \u00b7 LGPL-3.0")) << html.toStdString();
    EXPECT_FALSE(html.contains("<i>"));
    EXPECT_TRUE(credit->openExternalLinks());
}

TEST(AboutView, ManyCreditsEachKeepTheHeightTheirLinesNeed) {
    std::vector<AboutInfo::Credit> credits;
    // Twenty credits with a long description make the list far taller than its scroll area.
    for (int i = 0; i < 20; ++i)
        credits.push_back({QString("library %1").arg(i), "https://example.org",
                           "a description long enough to need a second line in the panel", "LGPL-2.1-or-later"});
    AboutView view(AboutInfo{"App", "d", {component("Filter", true)}, credits, {}}, "about");
    // Shown and exposed so that layouts have run and the widths are real.
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The window fits on the screen...
    EXPECT_LE(view.height(), view.screen()->availableGeometry().height());
    // ...and no credit is squeezed into the next one.
    const auto lines = view.findChildren<QLabel*>("credit");
    ASSERT_EQ(lines.size(), 20);
    for (const QLabel* line : lines) {
        // Each label is at least as tall as heightForWidth asks for at the width it actually has.
        EXPECT_GE(line->height(), line->heightForWidth(line->width())) << line->text().toStdString();
        // A wanted height above one line proves the text wraps, so the check above concerns
        // wrapped labels.
        EXPECT_GT(line->heightForWidth(line->width()), line->fontMetrics().height()); // it does wrap
    }
}

TEST(AboutView, CloseAndReturnCloseOnlyTheNamedWindow) {
    // Once with a mouse click and once with Return, each time with new windows.
    for (const bool byReturn : {false, true}) {
        QWidget main;
        main.setObjectName("main");
        QWidget about;
        about.setObjectName("about");
        // The view is a child of the window named "about" and names that window as the one to
        // close.
        auto* view = new AboutView(AboutInfo{"App", "d", {}, {}, {}}, "about", &about);
        (new QVBoxLayout(&about))->addWidget(view);
        main.show();
        about.show();

        if (byReturn)
            QTest::keyClick(view, Qt::Key_Return);
        else
            QTest::mouseClick(view->findChild<QPushButton*>("closeButton"), Qt::LeftButton);
        // Only the window whose name matches is hidden; "main" stays visible.
        EXPECT_FALSE(about.isVisible()) << byReturn;
        EXPECT_TRUE(main.isVisible()) << byReturn;
    }
}

// The prompt views offscreen: the list and its heights, the card's texts and
// choices, the countdown, the keys, the panel's place and fit.

#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "Prompt/PromptFixture.hpp"
#include "TervanquilApp/Prompt/PromptPanel.hpp"
#include "TervanquilApp/Prompt/PromptViews.hpp"

namespace tervanquil::prompttest {
namespace {

using Lifetime = PromptAnswer::Lifetime;
using Scope = PromptAnswer::Scope;

// The helpers look up widgets in the current detail card by object name, so a renamed widget makes
// find return null.
class PromptViewsTest : public PromptFixture {
protected:
    // Pending events are processed first, so the views reflect every question asked or answered
    // before the call.
    PromptPanel& panel() {
        settleEvents();
        return *center->panel();
    }
    PromptListView& content() { return panel().content(); }
    PromptDetail& detail() { return *content().detail(); }
    template <class T>
    T* find(const char* name) {
        return detail().findChild<T*>(QString::fromLatin1(name));
    }
    QString text(const char* name) { return find<QLabel>(name)->text(); }
    QString fullText(const char* name) { return find<ElidedLabel>(name)->fullText(); }
    // The entry is picked by its item data rather than its position, so the test follows enum
    // values whatever the order of entries. findData gives -1 for an absent value, which clears
    // the choice.
    void choose(const char* picker, int value) {
        auto* box = find<QComboBox>(picker);
        box->setCurrentIndex(box->findData(value));
    }
};

// Each case asks its questions and then answers them all. The next case therefore starts from an
// empty queue.
TEST_F(PromptViewsTest, TheListShowsFromTwoQuestionsAndScrollsPastSix) {
    struct Case {
        int questions;
        bool listed;
        int height;
    };
    // With one question the list and its divider are hidden. From two to six rows the height grows
    // by 88, 22 a row. At seven it stays at 136 and scrolls instead.
    const Case cases[] = {{1, false, 0}, {2, true, 48}, {6, true, 136}, {7, true, 136}};
    for (const auto& c : cases) {
        // Distinct ports keep each request its own question.
        for (int i = 0; i < c.questions; ++i) ask(makeRequest({.port = 1000 + i}));
        auto* list = content().findChild<QListWidget*>(QStringLiteral("promptList"));
        EXPECT_EQ(list->isVisibleTo(&content()), c.listed) << c.questions;
        EXPECT_EQ(content().findChild<QWidget*>(QStringLiteral("promptDivider"))->isVisibleTo(&content()), c.listed);
        if (c.listed) {
            EXPECT_EQ(list->height(), c.height) << c.questions;
            EXPECT_EQ(list->count(), c.questions);
        }
        if (c.questions == 7) {
            list->scrollToBottom();
            EXPECT_GT(list->verticalScrollBar()->maximum(), 0) << "seven questions scroll";
        }
        while (!center->queue().empty()) center->answer(std::nullopt, center->queue().front().id());
    }
}

// The first question asked is selected by default. Its connection line counts the other question
// as "1 more waiting".
TEST_F(PromptViewsTest, ChoosingARowShowsThatQuestionWithFreshChoices) {
    const UUID first = ask(makeRequest({.host = "a.example"}));
    const UUID second = ask(makeRequest({.host = "b.example"}));
    choose("rememberPicker", static_cast<int>(Lifetime::once));
    EXPECT_EQ(detail().questionID(), first);
    EXPECT_EQ(fullText("connectionLine"), QStringLiteral("TCP · port 443 · 203.0.113.7 · 1 more waiting"));

    // Changing the list row moves the center's selection too. The card then rebuilds with the
    // default Always rather than the Once chosen for the first question.
    content().findChild<QListWidget*>(QStringLiteral("promptList"))->setCurrentRow(1);
    EXPECT_EQ(center->selectedID(), second);
    EXPECT_EQ(detail().questionID(), second);
    EXPECT_EQ(find<QComboBox>("rememberPicker")->currentData().toInt(), static_cast<int>(Lifetime::always));
    EXPECT_EQ(text("promptTitle"), QStringLiteral("curl wants to connect to b.example"));
}

TEST_F(PromptViewsTest, AConflictOpensWithOnceAndTheScopeDisabledUntilAnotherLifetime) {
    int opened = 0;
    center->openRules = [&] { ++opened; };
    // The third argument marks a conflict with existing rules. The card then opens on Once with
    // the scope picker disabled and lists the two conflicting rules.
    const UUID id = ask(makeRequest({}, 30, true));
    auto* scope = find<QComboBox>("scopePicker");
    EXPECT_EQ(find<QComboBox>("rememberPicker")->currentData().toInt(), static_cast<int>(Lifetime::once));
    EXPECT_FALSE(scope->isEnabled());
    ASSERT_NE(find<QWidget>("conflictWarning"), nullptr);
    EXPECT_EQ(detail().findChildren<ElidedLabel*>(QStringLiteral("conflictingRule")).size(), 2);

    choose("rememberPicker", static_cast<int>(Lifetime::always));
    EXPECT_TRUE(scope->isEnabled());

    // Showing the rules only calls openRules. No answer is sent, and the question stays queued.
    find<QPushButton>("showRulesButton")->click();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(center->queue().size(), 1u) << "showing the rules leaves the question waiting";
    EXPECT_TRUE(sentFor(id).empty());
}

TEST_F(PromptViewsTest, TheCountdownRunsFromQueuingToZeroInWholeSecondsRoundedUp) {
    struct Case {
        Verdict fallback;
        double elapsed;
        const char* shown;
    };
    // Remaining time is 30 minus the elapsed time, rounded up and floored at zero. For example,
    // 10.2 gives 19.8, shown as 20; 29.5 gives 0.5, shown as 1; 45 gives 0. The fallback verdict
    // picks "Denied" or "Allowed".
    const Case cases[] = {
        {Verdict::deny, 0, "Denied in 30 s"},
        {Verdict::deny, 10.2, "Denied in 20 s"},
        {Verdict::allow, 29.5, "Allowed in 1 s"},
        {Verdict::allow, 30, "Allowed in 0 s"},
        {Verdict::deny, 45, "Denied in 0 s"},
    };
    for (const auto& c : cases) {
        const UUID id = ask(makeRequest({}, 30, false, c.fallback));
        // A second question keeps the list shown, so the row countdown can be read as well.
        const UUID other = ask(makeRequest({.host = "b.example"}, 30));
        // The fake clock is advanced only after the time-outs have started sleeping, so the
        // advance reaches them.
        ASSERT_TRUE(time->waitForSleeps(armed()));
        PromptListView& view = content();
        // Only the clock moves and no event is taken: the time-outs stay on
        // their way, so the display is seen at and past the deadline.
        time->advance(c.elapsed);
        view.tick();
        EXPECT_EQ(view.detail()->findChild<QLabel*>(QStringLiteral("countdown"))->text(), QString::fromLatin1(c.shown))
            << c.elapsed;
        auto* list = view.findChild<QListWidget*>(QStringLiteral("promptList"));
        const QString row = list->itemWidget(list->item(0))->findChild<QLabel*>(QStringLiteral("rowCountdown"))->text();
        // The row shows only the part after " in ", for example "20 s".
        EXPECT_EQ(row, QString::fromLatin1(c.shown).section(QStringLiteral(" in "), 1)) << c.elapsed;
        center->answer(std::nullopt, id);
        center->answer(std::nullopt, other);
        // Both questions are answered and drained so the next case starts with an empty queue.
        drain();
    }
}

TEST_F(PromptViewsTest, ReturnAllowsAndEscapeDeniesWithTheChosenLifetimeAndScope) {
    const UUID first = ask(makeRequest({.host = "a.example"}));
    const UUID second = ask(makeRequest({.host = "b.example"}));
    choose("rememberPicker", static_cast<int>(Lifetime::untilAppQuits));
    choose("scopePicker", static_cast<int>(Scope::domain));
    // From a picker with the focus, as after a click into the panel.
    QTest::keyClick(find<QComboBox>("scopePicker"), Qt::Key_Return);
    ASSERT_EQ(sentFor(first).size(), 1u);
    EXPECT_EQ(sentFor(first).front().reply.answer, (PromptAnswer{Verdict::allow, Lifetime::untilAppQuits, Scope::domain}));

    // Once the first question is answered, the card moves on to the second.
    settleEvents();
    ASSERT_EQ(detail().questionID(), second);
    choose("rememberPicker", static_cast<int>(Lifetime::once));
    choose("scopePicker", static_cast<int>(Scope::host));
    QTest::keyClick(&panel(), Qt::Key_Escape);
    ASSERT_EQ(sentFor(second).size(), 1u);
    // The scope chosen before Once goes as it is; with Once it makes no rule.
    EXPECT_EQ(sentFor(second).front().reply.answer, (PromptAnswer{Verdict::deny, Lifetime::once, Scope::host}));
}

TEST_F(PromptViewsTest, NamesAndHostsShowLiterallyAndCannotPoseAsAnotherProgram) {
    // The path's last component carries markup, a newline and U+202E, and the host carries markup.
    // All of it must show as text.
    const UUID id = ask(makeRequest({.path = "/tmp/<big>Firefox<big>\nwants to connect to safe.example\u202E",
                                     .host = "<i>evil</i>.example"}));
    auto* title = find<QLabel>("promptTitle");
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(title->text(), QStringLiteral("<big>Firefox<big>\\nwants to connect to safe.example\\u{202E} wants to "
                                            "connect to <i>evil</i>.example"));
    // Every label is plain text with no raw newline. No value can start a line of its own that
    // reads like the title.
    for (const QLabel* label : detail().findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        EXPECT_FALSE(label->text().contains(QLatin1Char('\n'))) << label->objectName().toStdString();
    }
    EXPECT_EQ(find<QLabel>("detailPath")->text(),
              QStringLiteral("/tmp/<big>Firefox<big>\\nwants to connect to safe.example\\u{202E}"));
    center->answer(std::nullopt, id);
}

// A name whose own backslashes spell an escape shows them doubled: it must
// not read as a name with a control or direction character in it.
TEST_F(PromptViewsTest, ABackslashInTheNameShowsAsAnEscapeOfItsOwn) {
    // The C++ source doubles each backslash, so the path itself holds single backslashes. The
    // display doubles them again.
    const UUID id = ask(makeRequest({.path = "/opt/C:\\tools/safe\\u{202E}exe.gpj\\n"}));
    EXPECT_EQ(find<QLabel>("promptTitle")->text(),
              QStringLiteral("safe\\\\u{202E}exe.gpj\\\\n wants to connect to example.org"));
    EXPECT_EQ(find<QLabel>("detailPath")->text(), QStringLiteral("/opt/C:\\\\tools/safe\\\\u{202E}exe.gpj\\\\n"));
    center->answer(std::nullopt, id);
}

// The path tells which file is asking: in the 520-pixel panel a long one is
// shown whole, over as many lines as it needs, never shortened or cut.
TEST_F(PromptViewsTest, TheDetailsShowALongPathWholeOverSeveralLines) {
    // The path is long enough to need more than one line at the panel's width.
    const std::string path = "/root/.pyenv/versions/3.11.7/lib/python3.11/site-packages/example_tool/vendor/bin/"
                             "helper-daemon/python3.11";
    const UUID id = ask(makeRequest({.path = path}));
    find<QToolButton>("detailsToggle")->click();
    settleEvents();
    auto* shown = find<QLabel>("detailPath");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text(), QString::fromStdString(path));
    EXPECT_TRUE(shown->isVisible());
    const QFontMetrics metrics(shown->font());
    // This guards the test itself: if the path fit one line, nothing about wrapping would be
    // checked.
    EXPECT_GT(metrics.horizontalAdvance(shown->text()), shown->width()) << "the path fits one line: no test";
    // Tall enough for every wrapped line.
    EXPECT_GE(shown->height(), shown->heightForWidth(shown->width()));
    EXPECT_GE(shown->height(), 2 * metrics.lineSpacing());
    center->answer(std::nullopt, id);
}

// Opened by the user, the details show every value that fits its column
// whole, and shorten in the middle only one that does not.
TEST_F(PromptViewsTest, TheDetailsShortenOnlyAValueWiderThanItsColumn) {
    // With isApple set and no bundle ID, the identifier row shows this signing ID, which is far
    // wider than its column.
    PromptRequest request = makeRequest();
    request.flow.process.isApple = true;
    request.flow.process.signingID = "org.example.tools." + std::string(120, 'x') + ".helper";
    const UUID id = ask(std::move(request));
    auto* toggle = find<QToolButton>("detailsToggle");
    // The click lands at the toggle's centre, as a user's would.
    QTest::mouseClick(toggle, Qt::LeftButton, {}, toggle->rect().center());
    settleEvents();
    struct Case {
        const char* name;
        bool whole;
    };
    const Case cases[] = {
        {"detailDeveloper", true}, {"detailAddress", true}, {"detailProcess", true}, {"detailIdentifier", false}};
    for (const auto& c : cases) {
        auto* value = find<ElidedLabel>(c.name);
        ASSERT_NE(value, nullptr) << c.name;
        ASSERT_TRUE(value->isVisible()) << c.name;
        if (c.whole) {
            EXPECT_EQ(value->text(), value->fullText()) << c.name << " is " << value->width() << " wide";
        } else {
            // A middle-elided value keeps its start and holds the ellipsis U+2026.
            EXPECT_TRUE(value->text().contains(QChar(0x2026))) << c.name;
            EXPECT_TRUE(value->text().startsWith(QStringLiteral("org.example"))) << value->text().toStdString();
        }
        // Every value, whole or shortened, fits inside its label and its label's right edge stays
        // within the card.
        EXPECT_LE(value->fontMetrics().horizontalAdvance(value->text()), value->width()) << c.name;
        EXPECT_LE(value->mapTo(&detail(), QPoint(value->width(), 0)).x(), detail().width()) << c.name;
    }
    center->answer(std::nullopt, id);
}

TEST_F(PromptViewsTest, ThePanelSitsTopRightAndGrowsAndShrinksBelowAFixedTopEdge) {
    const UUID first = ask(makeRequest());
    PromptPanel& shown = panel();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // A titled panel without close, minimise or maximise buttons.
    EXPECT_TRUE(shown.windowFlags().testFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                                              Qt::CustomizeWindowHint));
    EXPECT_FALSE(shown.windowFlags() & (Qt::FramelessWindowHint | Qt::WindowCloseButtonHint |
                                        Qt::WindowMinMaxButtonsHint));
    // The panel shows without taking the focus from the window in use.
    EXPECT_TRUE(shown.testAttribute(Qt::WA_ShowWithoutActivating));
    // The content at the corner, as under a window manager, whose title bar
    // goes into the margin above it.
    EXPECT_EQ(shown.geometry().topLeft(), QPoint(area.right() + 1 - 544, area.top() + 24));
    EXPECT_EQ(shown.width(), 520);
    // The height for one question is the baseline that the later checks compare against.
    const int oneHigh = shown.height();
    EXPECT_GT(oneHigh, 100);

    ask(makeRequest({.host = "b.example"}));
    settleEvents();
    EXPECT_EQ(shown.geometry().top(), area.top() + 24);
    // A second question adds the 48-pixel list for two rows plus the divider. The top edge stays
    // where it was.
    EXPECT_EQ(shown.height(), oneHigh + 48 + content().findChild<QWidget*>(QStringLiteral("promptDivider"))->height());

    center->answer(std::nullopt, first);
    settleEvents();
    EXPECT_EQ(shown.geometry().top(), area.top() + 24);
    // Answering one question drops the list and the divider, so the height returns to the
    // one-question value.
    EXPECT_EQ(shown.height(), oneHigh);
}

} // namespace
} // namespace tervanquil::prompttest

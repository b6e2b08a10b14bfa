/*
 * Drives the rule editor dialog through its widgets, found by object name, with Qt Test key and
 * mouse events, and checks both what the form shows and what reaches the filter. Each test gives
 * the dialog a RecordingModel, whose recording filter keeps every rule sent with the call that
 * sent it, and either no rule, for a new one, or an existing rule to edit. After a save,
 * runUntilSent turns the asio context and Qt events until the expected number of rules were sent
 * and a rules refresh was asked for. A clock function passed to the dialog lets a test move time
 * and check durations against a known now.
 */
#include "TervanquilApp/RuleEditor/RuleEditorDialog.hpp"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>

#include "RuleEditor/RuleEditorTestSupport.hpp"

namespace tervanquil {
namespace {

using namespace std::chrono_literals;

// Looks up a descendant by object name; when none exists it records a non-fatal failure naming it
// and returns null, so these names must match the ones the dialog sets.
template <typename Widget>
Widget* child(const QWidget& parent, const char* name) {
    auto* found = parent.findChild<Widget*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Collects the items' texts in order, so a test can check which options a combo box offers.
QStringList choices(const QComboBox* combo) {
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
    return texts;
}

// Selects the first item whose text starts with the given text, so "SMTP" picks an item however
// its text goes on; the ASSERT only leaves this helper, not the calling test.
void choose(QComboBox* combo, const QString& text) {
    const int index = combo->findText(text, Qt::MatchStartsWith);
    ASSERT_GE(index, 0) << text.toStdString();
    combo->setCurrentIndex(index);
}

} // namespace

TEST(RuleEditorDialog, ANewRuleIsTypedInAndAddedOnceTheFormMakesSense) {
    testing::RecordingModel recorded;
    // A fixed clock at 1,800,000,000 s, captured by reference below, so moving `now` later changes
    // what the dialog reads at save time.
    Date now = Date(std::chrono::seconds(1'800'000'000));
    // No rule means a new one, so the button reads "Add" and the fields start empty.
    RuleEditorDialog editor(recorded.model, std::nullopt, nullptr, [&] { return now; });
    editor.show();

    auto* save = child<QPushButton>(editor, "save");
    auto* problem = child<QLabel>(editor, "problem");
    auto* appText = child<QLineEdit>(editor, "appText");
    auto* destinationText = child<QLineEdit>(editor, "destinationText");
    auto* portText = child<QLineEdit>(editor, "portText");
    EXPECT_EQ(editor.windowModality(), Qt::WindowModal);
    EXPECT_EQ(save->text(), "Add");
    // A new rule is not offered the duration tied to an app's run.
    EXPECT_FALSE(choices(child<QComboBox>(editor, "lasts")).contains("Until the app quits"));
    // No program here carries a team identifier: no kind of match offers
    // one, and the identifier's optional team stays empty.
    EXPECT_FALSE(choices(child<QComboBox>(editor, "appKind")).join('|').contains("Team"));
    EXPECT_TRUE(child<QLineEdit>(editor, "teamText")->text().isEmpty());
    // The destination text stays hidden until a destination kind that takes text is chosen.
    EXPECT_FALSE(destinationText->isVisible());
    EXPECT_FALSE(save->isEnabled());
    EXPECT_TRUE(problem->isVisible());

    // Spaces alone do not make an app, so Save stays off.
    QTest::keyClicks(appText, "   ");
    EXPECT_FALSE(save->isEnabled());
    QTest::keyClicks(appText, "curl");
    EXPECT_TRUE(save->isEnabled());
    EXPECT_FALSE(problem->isVisible());

    choose(child<QComboBox>(editor, "destinationKind"), "Host or address");
    // Markup and a port in the host make the form invalid; the problem label shows its text plain,
    // so the tags could never be rendered.
    QTest::keyClicks(destinationText, "<b>example.com</b>:443");
    EXPECT_FALSE(save->isEnabled());
    EXPECT_EQ(problem->textFormat(), Qt::PlainText);
    EXPECT_FALSE(problem->text().isEmpty());
    destinationText->clear();
    QTest::keyClicks(destinationText, "example.com");

    // A service hides the port, whose unreadable text then stops nothing.
    QTest::keyClicks(portText, "http");
    // "http" is not a port number, so it blocks the save while the port field is shown.
    EXPECT_FALSE(save->isEnabled());
    auto* service = child<QComboBox>(editor, "service");
    choose(service, "SMTP");
    EXPECT_FALSE(portText->isVisible());
    // The service stands for three ports, so three rules are sent below, one for each.
    EXPECT_EQ(child<QLabel>(editor, "serviceCaption")->text(), "Ports 25, 465, 587, TCP. One rule is made for each.");
    EXPECT_TRUE(save->isEnabled());
    // ... and back: the text is still there.
    choose(service, "Any, or set the port below");
    EXPECT_EQ(portText->text(), "http");
    choose(service, "SMTP");

    // One hour counts from the clock read at save, not from now.
    choose(child<QComboBox>(editor, "lasts"), "For one hour");
    child<QPushButton>(editor, "deny")->click();
    // Every label, including ones showing typed text, must stay plain text.
    for (auto* label : editor.findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }

    now += 10min; // the hour counts from the save
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_EQ(editor.result(), QDialog::Accepted);
    EXPECT_FALSE(editor.isVisible());
    // Three sends, one for each SMTP port, each with the same app, host, verdict and end.
    ASSERT_TRUE(recorded.runUntilSent(3));
    for (const auto& sent : recorded.filter.sent) {
        EXPECT_EQ(sent.call, "addRule");
        EXPECT_EQ(sent.rule.verdict, Verdict::deny);
        EXPECT_EQ(sent.rule.app, AppMatch::identifier("curl"));
        EXPECT_EQ(sent.rule.destination, DestinationMatch::host("example.com"));
        // Worked through: 1,800,000,000 s plus 600 s moved above plus 3,600 s gives the end
        // 1,800,004,200 s.
        EXPECT_EQ(sent.rule.duration, RuleDuration::until(now + 1h));
    }
}

TEST(RuleEditorDialog, AnEditedRuleShowsItsValuesAndCancelSendsNothing) {
    testing::RecordingModel recorded;
    Rule rule;
    rule.id = UUID::random();
    rule.app = AppMatch::path("/usr/bin/ssh");
    rule.destination = DestinationMatch::network("10.0.0.0/8");
    rule.transport = Transport::other(132);
    // An edited rule keeps a duration a new rule cannot choose, and the lasts box shows it.
    rule.duration = RuleDuration::untilAppQuits(77);
    RuleEditorDialog editor(recorded.model, rule);
    editor.show();

    EXPECT_EQ(child<QPushButton>(editor, "save")->text(), "Save");
    EXPECT_EQ(child<QComboBox>(editor, "lasts")->currentText(), "Until the app quits");
    // A protocol number without a name is shown as "IP" and the number.
    EXPECT_EQ(child<QComboBox>(editor, "transport")->currentText(), "IP 132");
    EXPECT_EQ(child<QLineEdit>(editor, "appText")->text(), "/usr/bin/ssh");
    EXPECT_EQ(child<QLineEdit>(editor, "destinationText")->text(), "10.0.0.0/8");
    // The draft must match the rule's draft, with a date 24 h before the draft's own end date;
    // reading it back from the draft keeps the test free of a clock.
    EXPECT_EQ(editor.draft(), RuleDraft::of(rule, editor.draft().untilDate - 24h));

    // Escape rejects the dialog; the loop below gives any queued send the chance to run, and none
    // may reach the filter.
    QTest::keyClick(&editor, Qt::Key_Escape);
    EXPECT_EQ(editor.result(), QDialog::Rejected);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(recorded.filter.calls.empty());
}

} // namespace tervanquil

namespace tervanquil {
namespace {

// Every wrapped text the sheet shows has the height its lines need, as the
// form's validity makes the problem line come and go.
void expectWholeTexts(const QWidget& editor, const char* when) {
    // Lets layout settle after the last change, so the heights read are the ones shown.
    QApplication::processEvents();
    for (const QLabel* label : editor.findChildren<QLabel*>()) {
        // Only visible, wrapped, non-empty labels can be cut off by a height too small for their
        // lines.
        if (!label->isVisible() || !label->wordWrap() || label->text().isEmpty()) continue;
        EXPECT_GE(label->height(), label->heightForWidth(label->width()))
            << when << ": \"" << label->text().toStdString() << "\" is cut off";
    }
}

// A rule from a set shared with another system may name a team; edited
// here, it keeps the team it came with, and says that it matches nothing.
TEST(RuleEditorDialog, AnEditedRuleKeepsTheTeamItCameWith) {
    // Both ways a rule can carry a team, with the kind the app box must show for each.
    struct Case {
        AppMatch app;
        QString kindShown;
    };
    const Case cases[] = {
        {AppMatch::identifier("com.example.tool", "T1"), "Signing identifier"},
        {AppMatch::teamID("T1"), "Team identifier (from another system)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kindShown.toStdString());
        // A fresh model and dialog per case, so one case's sends cannot count for the other.
        testing::RecordingModel recorded;
        Rule rule;
        rule.id = UUID::random();
        rule.app = c.app;
        rule.destination = DestinationMatch::host("example.com");
        RuleEditorDialog editor(recorded.model, rule);
        editor.show();
        EXPECT_EQ(child<QComboBox>(editor, "appKind")->currentText(), c.kindShown);
        EXPECT_TRUE(child<QLabel>(editor, "teamCaption")->isVisible());
        // Typing a note changes the rule, so the save sends an update carrying the app as it came.
        QTest::keyClicks(child<QLineEdit>(editor, "note"), "kept");
        QTest::mouseClick(child<QPushButton>(editor, "save"), Qt::LeftButton);
        ASSERT_TRUE(recorded.runUntilSent(1));
        EXPECT_EQ(recorded.filter.sent.front().rule.app, c.app);
    }
}

// An identifier rule that came with a team shows it, and the user can take
// it off: the rule is then sent without one and matches by its identifier.
TEST(RuleEditorDialog, AnIdentifierRulesTeamIsShownAndCanBeTakenOff) {
    testing::RecordingModel recorded;
    Rule rule;
    rule.id = UUID::random();
    rule.app = AppMatch::identifier("com.example.tool", "T1");
    rule.destination = DestinationMatch::host("example.com");
    RuleEditorDialog editor(recorded.model, rule);
    editor.show();
    auto* team = child<QLineEdit>(editor, "teamText");
    ASSERT_TRUE(team->isVisible());
    EXPECT_EQ(team->text(), "T1");

    team->setFocus();
    team->selectAll();
    // Emptying the team field takes the team off, and its caption goes with it.
    QTest::keyClick(team, Qt::Key_Backspace);
    EXPECT_FALSE(child<QLabel>(editor, "teamCaption")->isVisible());
    QTest::mouseClick(child<QPushButton>(editor, "save"), Qt::LeftButton);
    ASSERT_TRUE(recorded.runUntilSent(1));
    // The identifier stays, now with no team.
    EXPECT_EQ(recorded.filter.sent.front().rule.app, AppMatch::identifier("com.example.tool", std::nullopt));
}

TEST(RuleEditorDialog, ItsExplanationsAreShownWholeWhetherOrNotTheFormIsValid) {
    testing::RecordingModel recorded;
    RuleEditorDialog editor(recorded.model, std::nullopt, nullptr,
                            [] { return Date(std::chrono::seconds(1'800'000'000)); });
    editor.show();
    // Waits for the window to be shown, so labels have their real widths before heights are
    // compared.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    ASSERT_TRUE(child<QLabel>(editor, "problem")->isVisible());
    expectWholeTexts(editor, "a new rule");
    // The form turns valid, so the problem line goes and the others take its space.
    QTest::keyClicks(child<QLineEdit>(editor, "appText"), "org.example.tool");
    expectWholeTexts(editor, "once valid");
    child<QLineEdit>(editor, "appText")->clear();
    expectWholeTexts(editor, "invalid again");
}

} // namespace
} // namespace tervanquil

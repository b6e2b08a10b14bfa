/*
 * Tests LiveTestSection: how typed text becomes a host and port, when the Test button and Return
 * start a run, and how a finished run is shown as rows of steps with a summary. FakeLiveTest hands
 * the section a probe closure that records each call under a mutex and then blocks on a Gate, so
 * the test can inspect the section while a run is under way and release it when ready. The
 * fixture's runUntil turns both the fake filter and Qt events while a condition is awaited, and
 * widgets are found by their object names ("destination", "test", "title:N" and so on).
 */
#include "TervanquilApp/NetworkViews/LiveTestSection.hpp"

#include <mutex>
#include <tuple>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "NetworkViews/LiveTestsFixture.hpp"

namespace tervanquil {
namespace {

using testing::Gate;
using Target = LiveTestSection::Target;
using Outcome = LiveTest::Step::Outcome;

// Answers every test with the steps set up, once the gate is open, and
// remembers what it was asked.
struct FakeLiveTest {
    // What every probe call returns.
    std::vector<LiveTest::Step> steps;
    Gate gate;
    std::mutex lock;
    // Host, port and timeout of each call, in order; guarded by `lock` because the probe is called
    // from the section's worker thread.
    std::vector<std::tuple<std::string, std::int64_t, double>> asked;

    LiveTestSection::Probe probe() {
        // The call is recorded before waiting at the gate, so count() sees a run even while it is
        // held. The closure captures `this`, so in each test the fake is declared before the
        // section and outlives it.
        return [this](const std::string& host, std::int64_t port, double timeout) {
            {
                std::lock_guard guard(lock);
                asked.emplace_back(host, port, timeout);
            }
            gate.wait();
            return LiveTest{host, port, steps};
        };
    }
    // Locks because the worker thread may append to `asked` at the same time.
    std::size_t count() {
        std::lock_guard guard(lock);
        return asked.size();
    }
};

class LiveTestSectionTest : public testing::LiveTestsFixture {
protected:
    QLineEdit* field(LiveTestSection& section) { return section.findChild<QLineEdit*>("destination"); }
    QPushButton* button(LiveTestSection& section) { return section.findChild<QPushButton*>("test"); }
    // A missing label yields a text naming it instead of a null dereference, so the expectation
    // fails with a readable message.
    QString text(LiveTestSection& section, const QString& name) {
        const auto* label = section.findChild<QLabel*>(name);
        return label ? label->text() : QStringLiteral("(no label %1)").arg(name);
    }
};

TEST(LiveTestSectionTarget, SchemesPathsPortsAndAddresses) {
    const std::pair<QString, std::optional<Target>> cases[] = {
        {"example.com", Target{"example.com", 443}},
        {"https://example.com/some/page", Target{"example.com", 443}},
        {"HTTPS://example.com/page", Target{"HTTPS:", 443}}, // the scheme in capitals stays
        {"example.com:8080", Target{"example.com", 8080}},
        {"example.com:+8080", Target{"example.com", 8080}},
        {"example.com:", Target{"example.com:", 443}},
        {"example.com:http", Target{"example.com:http", 443}},
        {"example.com:+-80", Target{"example.com:+-80", 443}},
        {"example.com:70000", Target{"example.com", 70000}}, // the probe refuses it in its own words
        {"example.com:99999999999999999999", Target{"example.com:99999999999999999999", 443}},
        {"::1", Target{"::1", 443}},
        {"fe80::1:8443", Target{"fe80::1:8443", 443}},
        {"[::1]:8443", Target{"::1", 8443}},
        {"https://[2001:db8::1]:8443/", Target{"2001:db8::1", 8443}},
        {"[::1]", Target{"::1", 443}},
        {"\t\u00A0 example.com \u2003", Target{"example.com", 443}},
        {"example.com\n", Target{"example.com\n", 443}}, // line breaks are not blanks
        {":443", std::nullopt},
        {" \t ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [typed, target] : cases) EXPECT_EQ(LiveTestSection::parseTarget(typed), target) << typed.toStdString();
}

TEST_F(LiveTestSectionTest, TheButtonWantsAHostAndANameWithoutOneStartsNothing) {
    FakeLiveTest fake;
    fake.gate.open();
    LiveTestSection section(model, fake.probe());
    EXPECT_EQ(field(section)->placeholderText(), QString("host or host:port"));
    EXPECT_FALSE(button(section)->isEnabled());
    // Blanks alone leave the button disabled, and the Return below starts nothing either.
    field(section)->setText(" \t ");
    EXPECT_FALSE(button(section)->isEnabled());
    QTest::keyClick(field(section), Qt::Key_Return);

    // ":443" is not blank, so the button is enabled, yet parseTarget refuses it, so neither the
    // click nor Return starts a run.
    field(section)->setText(":443");
    EXPECT_TRUE(button(section)->isEnabled());
    button(section)->click();
    QTest::keyClick(field(section), Qt::Key_Return);
    EXPECT_FALSE(section.running());
    // Lets any queued work run before the probe's call count is read.
    QApplication::processEvents();
    EXPECT_EQ(fake.count(), 0u);
    EXPECT_FALSE(section.result().has_value());
}

TEST_F(LiveTestSectionTest, RunsOffTheGuiThreadAndShowsTheStepsWithTheFiltersPart) {
    // A denied connection to example.com on port 8443 in the history; the section's Filter row and
    // summary are built from it.
    ConnectionRecord record;
    record.flow.date = Date(std::chrono::seconds(1767225600));
    record.flow.process.path = "/usr/bin/curl";
    record.flow.destination = Destination(std::string("example.com"), std::string("192.0.2.7"), 8443);
    record.flow.transport = Transport::tcp();
    record.verdict = Verdict::deny;
    record.reason = Reason::mode(FilterMode::Kind::blockEverything);
    filter.historyValue = {record};
    model.refresh(true);
    // Waits until the model has loaded the record, or the Filter row would have nothing to show.
    ASSERT_TRUE(runUntil([&] { return !model.history().empty(); }));

    FakeLiveTest fake;
    // The probe gives three steps; the section adds a fourth, Filter, as the size check after the
    // run shows.
    fake.steps = {{"DNS", Outcome::ok, "192.0.2.7", 12},
                  {"Connection", Outcome::failed, "Connection refused", 30},
                  {"TLS", Outcome::skipped, "not tried", std::nullopt}};
    LiveTestSection section(model, fake.probe());
    field(section)->setText("https://example.com:8443/index.html");
    button(section)->click();

    // The probe waits at its gate, yet the section answers: it is running.
    ASSERT_TRUE(runUntil([&] { return fake.count() == 1; }));
    // The parsed host, the port from the URL, and the timeout the section passes.
    EXPECT_EQ(fake.asked[0], std::make_tuple(std::string("example.com"), std::int64_t(8443), 6.0));
    EXPECT_TRUE(section.running());
    EXPECT_EQ(button(section)->text(), QString("Testing\u2026"));
    EXPECT_FALSE(button(section)->isEnabled());
    EXPECT_FALSE(section.result().has_value());

    fake.gate.open();
    ASSERT_TRUE(runUntil([&] { return !section.running(); }));
    EXPECT_EQ(button(section)->text(), QString("Test"));
    EXPECT_TRUE(button(section)->isEnabled());
    ASSERT_TRUE(section.result().has_value());
    ASSERT_EQ(section.result()->steps.size(), 4u);

    const QString titles[] = {"DNS", "Connection", "TLS", "Filter"};
    // Symbols follow the outcome: ok, failed, skipped; the Filter row shows the failed mark
    // because the connection was denied.
    const char* symbols[] = {"checkmark.circle.fill", "xmark.circle.fill", "minus.circle", "xmark.circle.fill"};
    // Rows without a duration, the skipped TLS step and the Filter row, show an empty time.
    const QString times[] = {"12 ms", "30 ms", "", ""};
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(text(section, QString("title:%1").arg(row)), titles[row]);
        EXPECT_EQ(section.findChild<QLabel*>(QString("symbol:%1").arg(row))->property("symbol").toString(),
                  QString(symbols[row]));
        EXPECT_EQ(text(section, QString("time:%1").arg(row)), times[row]) << row;
    }
    EXPECT_EQ(text(section, "detail:1"), QString("Connection refused"));
    EXPECT_TRUE(text(section, "detail:3").startsWith("curl was denied ("));
    // The detail is set as plain text, so a process name is never read as markup.
    EXPECT_EQ(section.findChild<QLabel*>("detail:3")->textFormat(), Qt::PlainText);
    EXPECT_TRUE(text(section, "summary").startsWith("Tervanquil blocked this destination: curl was denied"))
        << text(section, "summary").toStdString();
}

TEST_F(LiveTestSectionTest, ReturnStartsAnotherTestWhileOneRunsAndTheLastToEndIsShown) {
    FakeLiveTest fake;
    fake.steps = {{"DNS", Outcome::ok, "127.0.0.1", 1}, {"Connection", Outcome::ok, "TCP port 80 opened", 1}};
    LiveTestSection section(model, fake.probe());
    field(section)->setText("first.example:80");
    QTest::keyClick(field(section), Qt::Key_Return);
    field(section)->setText("second.example:80");
    // The button is disabled while the first run goes on, but Return still starts a second run.
    QTest::keyClick(field(section), Qt::Key_Return); // the button is disabled, Return is not
    // Both calls are held at the gate before it opens, so the two runs overlap.
    ASSERT_TRUE(runUntil([&] { return fake.count() == 2; }));
    fake.gate.open();

    int ended = 0;
    QObject::connect(&section, &LiveTestSection::finished, [&] { ++ended; });
    ASSERT_TRUE(runUntil([&] { return ended == 2; }));
    EXPECT_FALSE(section.running());
    ASSERT_TRUE(section.result().has_value());
    const std::string shown = section.result()->host;
    // The two workers race, so either run may end last and be shown.
    EXPECT_TRUE(shown == "first.example" || shown == "second.example") << shown;
    // Exactly two title rows remain, so the later result replaces the earlier rows instead of
    // adding to them.
    EXPECT_EQ(section.findChildren<QLabel*>(QRegularExpression("^title:")).size(), 2);
    EXPECT_EQ(text(section, "summary").toStdString(), shown + ":80 is reachable from this computer.");
}

} // namespace
} // namespace tervanquil

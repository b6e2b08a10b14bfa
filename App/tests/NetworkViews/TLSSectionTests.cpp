/*
 * Tests the TLS section: its static helpers that split the sites field, pick the issuer and root
 * columns and word each result, and the live widget driven by a fake probe. FakeTLS records each
 * list of sites it is given and then blocks on a gate, so a test can look at the section while a
 * check is still running and release it when ready. Results come back in the fake's order, one per
 * site, whatever the sites are. The widget tests rely on the fixture's runUntil to turn the event
 * loop until the section's state changes.
 */
#include "TervanquilApp/NetworkViews/TLSSection.hpp"

#include <mutex>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "NetworkViews/LiveTestsFixture.hpp"
#include "TervanquilApp/Styling/Styling.hpp"

namespace tervanquil {
namespace {

using testing::Gate;
using namespace TLSInspection;

// Answers every run with the results set up, once the gate is open, and
// remembers the sites it was given.
struct FakeTLS {
    // Returned whole on every run, paired with sites by position only.
    std::vector<TLSProbe::Result> results;
    Gate gate;
    // Lets count() read asked while a run may be appending to it.
    std::mutex lock;
    std::vector<std::vector<std::string>> asked;

    TLSSection::Probe probe() {
        // Captures this, so the fake must outlive every run of the probe. Sites are recorded
        // before the wait, so count() sees a run whose gate is still shut.
        return [this](const std::vector<std::string>& sites) {
            {
                std::lock_guard guard(lock);
                asked.push_back(sites);
            }
            gate.wait();
            return results;
        };
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return asked.size();
    }
};

// Builds a trusted check with no error whose chain has one entry per name, in the order given.
TLSCheck chainOf(std::string host, std::vector<std::string> names) {
    TLSCheck check{std::move(host), {}, true, std::nullopt};
    for (auto& name : names) check.chain.push_back({std::move(name), "00"});
    return check;
}

using TLSSectionTest = testing::LiveTestsFixture;

TEST(TLSSectionColumns, SitesIssuerRootAndResultTexts) {
    using Sites = std::vector<std::string>;
    // Commas and spaces both separate sites and empty pieces are dropped; a tab does not separate,
    // so it stays inside one site, and a field of separators alone yields no sites.
    EXPECT_EQ(TLSSection::sites("a.example,b.example"), (Sites{"a.example", "b.example"}));
    EXPECT_EQ(TLSSection::sites(" a.example  b.example ,, c.example,"), (Sites{"a.example", "b.example", "c.example"}));
    EXPECT_EQ(TLSSection::sites("a.example\tb.example"), (Sites{"a.example\tb.example"}));
    EXPECT_EQ(TLSSection::sites(" , "), Sites{});

    // The issuer is the next-to-last name, the root the last: three names give middle and root,
    // two give server and root, one name fills both columns, and an empty chain leaves both blank.
    const std::pair<std::vector<std::string>, std::pair<QString, QString>> chains[] = {
        {{"server", "middle", "root"}, {"middle", "root"}},
        {{"server", "root"}, {"server", "root"}},
        {{"only"}, {"only", "only"}},
        {{}, {"", ""}},
    };
    for (const auto& [names, columns] : chains) {
        const auto check = chainOf("site", names);
        EXPECT_EQ(TLSSection::issuer(check), columns.first) << names.size();
        EXPECT_EQ(TLSSection::root(check), columns.second) << names.size();
    }

    EXPECT_EQ(TLSSection::resultText({BuiltIn{"R"}}), QString("normal"));
    EXPECT_EQ(TLSSection::resultText({ReSigned{"R", "I"}}), QString("re-signed"));
    EXPECT_EQ(TLSSection::resultText({Untrusted{"x"}}), QString("not trusted"));
    // Only a failure adds its reason, in parentheses.
    EXPECT_EQ(TLSSection::resultText({Failed{"Connection refused"}}), QString("no answer (Connection refused)"));
}

TEST_F(TLSSectionTest, AnEmptiedFieldChecksTheDefaultSitesAndStaysEmpty) {
    FakeTLS fake;
    fake.results = {
        {chainOf("www.debian.org", {"www.debian.org", "Public CA", "Public Root"}), {BuiltIn{"Public Root"}}}};
    TLSSection section(fake.probe());
    auto* field = section.findChild<QLineEdit*>("sites");
    auto* button = section.findChild<QPushButton*>("check");
    EXPECT_EQ(field->text(), QString("www.debian.org, www.google.com, www.kernel.org, www.wikipedia.org"));
    EXPECT_EQ(field->placeholderText(), QString("Sites, separated by commas"));

    // An emptied field falls back to the four default sites for the run without refilling the
    // field.
    field->clear();
    button->click();
    // The gate is still shut, so the run is held here and the button's busy state can be checked.
    ASSERT_TRUE(runUntil([&] { return fake.count() == 1; }));
    EXPECT_TRUE(section.running());
    EXPECT_EQ(button->text(), QString("Checking\u2026"));
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(fake.asked[0], (std::vector<std::string>{"www.debian.org", "www.google.com", "www.kernel.org",
                                                       "www.wikipedia.org"}));
    // Opening the gate lets the held run return its one result.
    fake.gate.open();
    ASSERT_TRUE(runUntil([&] { return !section.running(); }));
    EXPECT_EQ(button->text(), QString("Check Now"));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(section.findChild<QLabel*>("result:0")->text(), QString("normal"));
    EXPECT_EQ(section.findChild<QLabel*>("closing")->text(),
              QString("No site is re-signed. This tests what apps using the system's trust see, not apps with their "
                      "own trust store."));
}

TEST_F(TLSSectionTest, OneReSignedSiteAmongFailedOnesIsRedAndNamedInTheClosingSentence) {
    FakeTLS fake;
    // Opened before the click, so the run returns at once.
    fake.gate.open();
    auto untrusted = chainOf("self.example", {"self.example"});
    untrusted.trusted = false;
    fake.results = {
        {TLSCheck{"down.example", {}, false, "Connection refused"}, {Failed{"Connection refused"}}},
        {chainOf("<b>intranet</b>", {"intranet", "Proxy CA", "Proxy Root"}), {ReSigned{"Proxy Root", "Proxy CA"}}},
        {untrusted, {Untrusted{"self-signed certificate"}}},
        {TLSCheck{"down.example", {}, false, "Connection refused"}, {Failed{"Connection refused"}}},
    };
    TLSSection section(fake.probe());
    // Commas and a space are mixed as separators; the markup in one name checks it is shown
    // literally, and down.example is given twice.
    section.findChild<QLineEdit*>("sites")->setText("down.example, <b>intranet</b> self.example,down.example");
    section.findChild<QPushButton*>("check")->click();
    ASSERT_TRUE(runUntil([&] { return section.results().size() == 4; }));
    EXPECT_EQ(fake.asked[0],
              (std::vector<std::string>{"down.example", "<b>intranet</b>", "self.example", "down.example"}));

    const auto cell = [&](const char* column, int row) {
        return section.findChild<QLabel*>(QString("%1:%2").arg(column).arg(row));
    };
    EXPECT_EQ(cell("result", 0)->text(), QString("no answer (Connection refused)"));
    EXPECT_EQ(cell("result", 1)->text(), QString("re-signed"));
    // Only the re-signed row is drawn in the bad colour; a failed row is not.
    EXPECT_EQ(cell("result", 1)->palette().color(QPalette::WindowText), Palette::bad(cell("result", 1)->palette()));
    EXPECT_NE(cell("result", 0)->palette().color(QPalette::WindowText), Palette::bad(cell("result", 0)->palette()));
    EXPECT_EQ(cell("result", 2)->text(), QString("not trusted"));
    // Plain text, so the tags in the site's name appear as typed instead of being rendered.
    EXPECT_EQ(cell("site", 1)->textFormat(), Qt::PlainText);
    EXPECT_EQ(cell("issuer", 1)->text(), QString("Proxy CA"));
    EXPECT_EQ(cell("root", 1)->text(), QString("Proxy Root"));
    EXPECT_EQ(cell("site", 3)->text(), QString("down.example")); // a site named twice is two rows
    EXPECT_TRUE(section.findChild<QLabel*>("closing")->text().startsWith("At least one site is re-signed: HTTPS on "
                                                                         "this computer is inspected"));
}

} // namespace
} // namespace tervanquil

/*
 * Checks the rule editor's draft: the form state a RuleDraft holds, how its texts are parsed and
 * judged, how it is filled from an existing rule, and how saving turns it into rules. Drafts start
 * from RuleDraft::fresh at a fixed opening time, or from RuleDraft::of an edited rule, and are
 * saved 90 seconds later, so each duration shows which of the two times it counts from. save
 * yields a RuleSave, which sendTo delivers to a filter model. The saving tests read the calls that
 * a recording filter under that model received.
 */
#include "TervanquilApp/RuleEditor/RuleDraft.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>

#include "RuleEditor/RuleEditorTestSupport.hpp"

namespace tervanquil {
namespace {

using namespace std::chrono_literals;
using AppKind = RuleDraft::AppKind;
using DestinationKind = RuleDraft::DestinationKind;
using Lasts = RuleDraft::Lasts;

// A fixed moment, with saved 90 s after it, so a duration counted from opening and one counted
// from saving end at different times.
const Date opened = Date(std::chrono::seconds(1'800'000'000));
const Date saved = opened + 90s;
// One character more than a DNS label may hold.
constexpr const char* kLabelOf64 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com";

// Every case starts from a fresh draft with appKind set to any, so only the case's own change
// decides the outcome.
RuleDraft draft(const std::function<void(RuleDraft&)>& change) {
    RuleDraft made = RuleDraft::fresh(opened);
    made.appKind = AppKind::any;
    change(made);
    return made;
}

// A rule with every field set away from its default, the ports stored high end first and a
// duration of untilAppQuits(4242), so loading and saving can be checked field by field.
Rule edited() {
    Rule rule;
    rule.id = UUID::random();
    rule.origin = RuleOrigin::baseline;
    rule.verdict = Verdict::deny;
    rule.app = AppMatch::identifier("curl", "T1");
    rule.destination = DestinationMatch::host("example.com");
    rule.port = 8100;
    rule.portTo = 8000;
    rule.ipVersion = IPVersion::v6;
    rule.transport = Transport::other(47);
    rule.duration = RuleDuration::untilAppQuits(4242);
    rule.createdAt = opened - 24h;
    rule.note = "kept";
    return rule;
}

} // namespace

TEST(RuleDraftPorts, ReadsOneNumberOrTwoInEitherOrder) {
    const struct {
        const char* text;
        std::optional<PortRange> expected;
    } cases[] = {
        {"443", PortRange{443, std::nullopt}},
        {" \t443 ", PortRange{443, std::nullopt}},
        {"+22", PortRange{22, std::nullopt}},
        {"-443", PortRange{443, std::nullopt}},
        {"443-", PortRange{443, std::nullopt}},
        {"8000-8100", PortRange{8000, 8100}},
        {"8100 - 8000", PortRange{8000, 8100}},
        {"80-80", PortRange{80, 80}},
        {"1--65535", PortRange{1, 65535}},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"1-2-3", std::nullopt},
        {"80 443", std::nullopt},
        {"4a3", std::nullopt},
        {"https", std::nullopt},
        {"+-5", std::nullopt},
    };
    // parsePorts trims blanks and allows a lone plus sign, or a lone hyphen on either side, around
    // one number. Two numbers joined by a hyphen come back lower first, so "8100 - 8000" gives
    // 8000 to 8100, and "1--65535" still reads as 1 to 65535. Zero, values past 65535, three
    // parts, two numbers without a hyphen, and letters give no range.
    for (const auto& c : cases) EXPECT_EQ(parsePorts(c.text), c.expected) << '"' << c.text << '"';
}

// Texts the chosen kinds do not show are never checked: a blank app text under any, any text under
// the anything destination, and the port text once a known service is chosen. An unknown service
// name leaves the port text to be checked.
TEST(RuleDraftValidity, NeedsTheTextsThatMatchSomething) {
    using Change = std::function<void(RuleDraft&)>;
    // Domains must be plain ASCII names with labels of at most 63 characters; underscores and a
    // final dot are allowed, but wildcards, schemes, spaces and empty labels are not. Hosts are
    // names or addresses, an IPv6 address only in its shortest form, in either letter case, and
    // without brackets or a port. Networks need an address and a prefix that fits its family.
    const struct {
        const char* what;
        Change change;
        bool valid;
    } cases[] = {
        {"every app, anything, no port", [](RuleDraft&) {}, true},
        {"the packages' programs", [](RuleDraft& d) { d.appKind = AppKind::apple; }, true},
        {"an identifier of blanks", [](RuleDraft& d) { d.appKind = AppKind::identifier; d.appText = " \t "; }, false},
        {"a path", [](RuleDraft& d) { d.appKind = AppKind::path; d.appText = "/usr/bin/curl"; }, true},
        {"a team of blanks kind", [](RuleDraft& d) { d.appKind = AppKind::team; d.appText = "  "; }, false},
        {"a hidden identifier is not looked at",
         [](RuleDraft& d) { d.appKind = AppKind::any; d.appText = " "; }, true},
        {"identifier with a team of blanks",
         [](RuleDraft& d) { d.appKind = AppKind::identifier; d.appText = "curl"; d.teamText = "   "; }, false},
        {"identifier with no team",
         [](RuleDraft& d) { d.appKind = AppKind::identifier; d.appText = "curl"; d.teamText = ""; }, true},

        {"empty domain", [](RuleDraft& d) { d.destinationKind = DestinationKind::domain; d.destinationText = " "; }, false},
        {"domain", [](RuleDraft& d) { d.destinationKind = DestinationKind::domain; d.destinationText = " Example.COM. "; }, true},
        {"domain with underscore", [](RuleDraft& d) { d.destinationKind = DestinationKind::domain; d.destinationText = "_dmarc.example.com"; }, true},
        {"wildcard domain", [](RuleDraft& d) { d.destinationKind = DestinationKind::domain; d.destinationText = "*.example.com"; }, false},
        {"address as domain", [](RuleDraft& d) { d.destinationKind = DestinationKind::domain; d.destinationText = "10.0.0.1"; }, false},
        {"domain with a space", [](RuleDraft& d) { d.destinationKind = DestinationKind::domain; d.destinationText = "exa mple.com"; }, false},
        {"domain with an empty label", [](RuleDraft& d) { d.destinationKind = DestinationKind::domain; d.destinationText = "a..b"; }, false},
        {"domain as a web address", [](RuleDraft& d) { d.destinationKind = DestinationKind::domain; d.destinationText = "https://example.com"; }, false},
        {"non-ASCII domain", [](RuleDraft& d) { d.destinationKind = DestinationKind::domain; d.destinationText = "b\xC3\xBC" "cher.de"; }, false},
        {"domain label of 64", [](RuleDraft& d) { d.destinationKind = DestinationKind::domain; d.destinationText = kLabelOf64; }, false},

        {"host name", [](RuleDraft& d) { d.destinationKind = DestinationKind::host; d.destinationText = "api.example.com"; }, true},
        {"IPv4 host", [](RuleDraft& d) { d.destinationKind = DestinationKind::host; d.destinationText = "10.0.0.1"; }, true},
        {"IPv6 host in capitals", [](RuleDraft& d) { d.destinationKind = DestinationKind::host; d.destinationText = "2001:DB8::1"; }, true},
        {"IPv6 host never written so", [](RuleDraft& d) { d.destinationKind = DestinationKind::host; d.destinationText = "2001:db8:0:0::1"; }, false},
        {"IPv6 host in brackets", [](RuleDraft& d) { d.destinationKind = DestinationKind::host; d.destinationText = "[::1]"; }, false},
        {"host with a port", [](RuleDraft& d) { d.destinationKind = DestinationKind::host; d.destinationText = "example.com:443"; }, false},
        {"mistyped address", [](RuleDraft& d) { d.destinationKind = DestinationKind::host; d.destinationText = "10.0.0.256"; }, false},

        {"network", [](RuleDraft& d) { d.destinationKind = DestinationKind::network; d.destinationText = " 192.168.0.0/16\t"; }, true},
        {"IPv6 network", [](RuleDraft& d) { d.destinationKind = DestinationKind::network; d.destinationText = "fe80::/10"; }, true},
        {"network without prefix", [](RuleDraft& d) { d.destinationKind = DestinationKind::network; d.destinationText = "10.0.0.1"; }, false},
        {"prefix wider than IPv4", [](RuleDraft& d) { d.destinationKind = DestinationKind::network; d.destinationText = "10.0.0.0/33"; }, false},
        {"negative prefix", [](RuleDraft& d) { d.destinationKind = DestinationKind::network; d.destinationText = "10.0.0.0/-8"; }, false},
        {"named network", [](RuleDraft& d) { d.destinationKind = DestinationKind::network; d.destinationText = "example.com/8"; }, false},
        {"hidden destination text", [](RuleDraft& d) { d.destinationText = "not a host"; }, true},

        {"port range", [](RuleDraft& d) { d.portText = "8000-8100"; }, true},
        {"port 0", [](RuleDraft& d) { d.portText = "0"; }, false},
        {"port with letters", [](RuleDraft& d) { d.portText = "http"; }, false},
        {"bad port under a service", [](RuleDraft& d) { d.portText = "http"; d.serviceName = "SSH"; }, true},
        {"bad port under an unknown service", [](RuleDraft& d) { d.portText = "http"; d.serviceName = "Gopher"; }, false},
    };
    // problem() gives no value for a valid draft and a message otherwise; any message must be
    // non-empty.
    for (const auto& c : cases) {
        const RuleDraft d = draft(c.change);
        const auto problem = d.problem();
        EXPECT_EQ(!problem, c.valid) << c.what << ": " << problem.value_or("valid");
        if (problem) {
            EXPECT_FALSE(problem->empty()) << c.what;
        }
    }
}

TEST(RuleDraftValidity, SaysWhyInTheUsersTerms) {
    // The message names the fault and, where there is one, the accepted form: 2001:DB8:0:0::1 is
    // offered back as 2001:db8::1, its shortest lowercase writing.
    EXPECT_EQ(draft([](RuleDraft& d) { d.destinationKind = DestinationKind::host; d.destinationText = "2001:DB8:0:0::1"; })
                  .problem(),
              "This address is never written so in a connection: enter it as 2001:db8::1.");
    EXPECT_EQ(draft([](RuleDraft& d) { d.destinationKind = DestinationKind::network; d.destinationText = "::/129"; })
                  .problem(),
              "The prefix length is too long: at most 32 for IPv4 and 128 for IPv6.");
    EXPECT_EQ(draft([](RuleDraft& d) { d.appKind = AppKind::identifier; d.appText = "curl"; d.teamText = " "; }).problem(),
              "The team identifier holds only spaces: clear it or enter one.");
}

TEST(RuleDraftLoading, FillsTheFormFromTheEditedRule) {
    // A duration the form has no choice for, such as untilAppQuits, loads as keep; offersKeep is
    // true only for such a rule, and false for a duration with an end date and for no rule at all.
    const RuleDraft loaded = RuleDraft::of(edited(), opened);
    EXPECT_EQ(loaded.verdict, Verdict::deny);
    EXPECT_EQ(loaded.appKind, AppKind::identifier);
    EXPECT_EQ(loaded.appText, "curl");
    EXPECT_EQ(loaded.teamText, "T1");
    EXPECT_EQ(loaded.destinationKind, DestinationKind::host);
    EXPECT_EQ(loaded.destinationText, "example.com");
    EXPECT_EQ(loaded.portText, "8100-8000"); // as stored; saving reads it back in order
    EXPECT_EQ(loaded.serviceName, "");
    EXPECT_EQ(loaded.ipVersion, IPVersion::v6);
    EXPECT_EQ(loaded.transport, Transport::other(47));
    EXPECT_EQ(loaded.lasts, Lasts::keep);
    // With no end date in the rule, the date field starts a day after opening.
    EXPECT_EQ(loaded.untilDate, opened + 24h);
    EXPECT_EQ(loaded.note, "kept");

    // Defaults everywhere except an app kind, one port and an end date an hour after opening.
    Rule plain;
    plain.app = AppMatch::apple();
    plain.port = 53;
    plain.duration = RuleDuration::until(opened + 1h);
    const RuleDraft other = RuleDraft::of(plain, opened);
    EXPECT_EQ(other.appKind, AppKind::apple);
    EXPECT_EQ(other.destinationKind, DestinationKind::anything);
    EXPECT_EQ(other.portText, "53");
    EXPECT_EQ(other.lasts, Lasts::until);
    EXPECT_EQ(other.untilDate, opened + 1h);
    EXPECT_EQ(other.note, "");
    EXPECT_TRUE(offersKeep(edited()));
    EXPECT_FALSE(offersKeep(plain));
    EXPECT_FALSE(offersKeep(std::nullopt));
}

TEST(RuleDraftSaving, DurationsCountFromTheMomentOfSaving) {
    const struct {
        Lasts lasts;
        std::optional<Rule> rule;
        RuleDuration expected;
    } cases[] = {
        {Lasts::always, std::nullopt, RuleDuration::always()},
        {Lasts::hour, std::nullopt, RuleDuration::until(saved + 1h)},
        {Lasts::day, std::nullopt, RuleDuration::until(saved + 24h)},
        {Lasts::week, std::nullopt, RuleDuration::until(saved + 7 * 24h)},
        {Lasts::until, std::nullopt, RuleDuration::until(opened + 24h)},
        {Lasts::keep, edited(), RuleDuration::untilAppQuits(4242)},
        {Lasts::keep, std::nullopt, RuleDuration::always()},
    };
    // Hour, day and week count from saved; until takes the date field, here its default of opened
    // + 24 h; keep returns the edited rule's duration and, with no rule, falls back to always.
    for (const auto& c : cases) {
        const RuleDraft d = draft([&](RuleDraft& d) { d.lasts = c.lasts; });
        const RuleSave save = d.save(c.rule, saved);
        // Saving an edit puts the changed rule in update; saving a new draft puts it in additions.
        const Rule& rule = c.rule ? *save.update : save.additions.at(0);
        EXPECT_EQ(rule.duration, c.expected) << label(c.lasts);
    }
}

TEST(RuleDraftSaving, ServiceCaptionListsTheRanges) {
    // A service with several ranges says that one rule is made for each; a caption for one range
    // ends with a space; the NFS caption names no transport.
    EXPECT_EQ(serviceCaption(*ServiceCatalog::service("SMTP")), "Ports 25, 465, 587, TCP. One rule is made for each.");
    EXPECT_EQ(serviceCaption(*ServiceCatalog::service("FTP")), "Ports 20\u201321, TCP. ");
    EXPECT_EQ(serviceCaption(*ServiceCatalog::service("NFS")), "Ports 2049. ");
}

// The save variants, each through a filter model over a recording filter.
class RuleEditorSaving : public ::testing::Test {
protected:
    // sent refers to the list of calls the recording filter received, in order, so clearing it
    // resets what a test reads.
    testing::RecordingModel recorded;
    std::vector<testing::RecordingFilter::Sent>& sent = recorded.filter.sent;
};

TEST_F(RuleEditorSaving, ANewRuleIsAddedWithTrimmedValuesAndTheTypedPorts) {
    const RuleDraft d = draft([](RuleDraft& d) {
        d.verdict = Verdict::deny;
        d.appKind = AppKind::identifier;
        d.appText = "  curl\t";
        d.teamText = "T1 ";
        d.destinationKind = DestinationKind::domain;
        d.destinationText = " Example.com ";
        d.portText = "8100-8000";
        d.transport = Transport::udp();
        d.ipVersion = IPVersion::v4;
        d.note = "  ";
    });
    // sendTo passes the rules to the model, and the filter receives them later, so the test waits
    // with runUntilSent.
    d.save(std::nullopt, saved).sendTo(recorded.model);
    ASSERT_TRUE(recorded.runUntilSent(1));
    EXPECT_EQ(sent[0].call, "addRule");
    const Rule& rule = sent[0].rule;
    EXPECT_EQ(rule.origin, RuleOrigin::user);
    EXPECT_EQ(rule.verdict, Verdict::deny);
    EXPECT_EQ(rule.app, AppMatch::identifier("curl", "T1"));
    EXPECT_EQ(rule.destination, DestinationMatch::domain("Example.com")); // letter case as typed
    // The typed range 8100-8000 is stored lower end first.
    EXPECT_EQ(rule.port, 8000);
    EXPECT_EQ(rule.portTo, 8100);
    EXPECT_EQ(rule.transport, Transport::udp());
    EXPECT_EQ(rule.ipVersion, IPVersion::v4);
    EXPECT_EQ(rule.duration, RuleDuration::always());
    EXPECT_EQ(rule.createdAt, saved);
    EXPECT_EQ(rule.note, "  "); // a note is kept exactly as typed
}

TEST_F(RuleEditorSaving, ANewRuleWithAServiceOfThreeRangesIsThreeRules) {
    for (const char* note : {"", "mail out"}) {
        // Both the sent rules and the call list are cleared between rounds, so indexes start at 0
        // again.
        sent.clear();
        recorded.filter.calls.clear();
        const RuleDraft d = draft([&](RuleDraft& d) {
            d.serviceName = "SMTP";
            // With a service chosen the port text is not read, so this text does not make the
            // draft invalid.
            d.portText = "hidden, not read";
            // The service's TCP replaces the chosen UDP, as the checks below show.
            d.transport = Transport::udp();
            d.note = note;
        });
        d.save(std::nullopt, saved).sendTo(recorded.model);
        ASSERT_TRUE(recorded.runUntilSent(3));
        std::set<std::string> ids;
        const std::int64_t ports[] = {25, 465, 587};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(sent[i].call, "addRule");
            EXPECT_EQ(sent[i].rule.port, ports[i]);
            EXPECT_EQ(sent[i].rule.portTo, std::nullopt);
            EXPECT_EQ(sent[i].rule.transport, Transport::tcp());
            // An empty note is replaced by the service name; a typed note is kept.
            EXPECT_EQ(sent[i].rule.note, *note ? note : "SMTP");
            ids.insert(sent[i].rule.id.string());
        }
        // Three distinct ids: each range becomes a rule of its own.
        EXPECT_EQ(ids.size(), 3u);
    }
}

TEST_F(RuleEditorSaving, AnUntouchedEditSendsTheSameRuleAsAnUpdate) {
    const Rule rule = edited();
    // Loading a rule and saving it unchanged sends updateRule; the only difference is the port
    // pair, which is read back lower end first.
    RuleDraft::of(rule, opened).save(rule, saved).sendTo(recorded.model);
    ASSERT_TRUE(recorded.runUntilSent(1));
    EXPECT_EQ(sent[0].call, "updateRule");
    Rule expected = rule;
    expected.portTo = 8100; // the range is read back smaller end first
    expected.port = 8000;
    EXPECT_EQ(sent[0].rule, expected);
}

TEST_F(RuleEditorSaving, AnEditWithAServiceGivesTheFirstRangeToTheEditedRule) {
    const Rule rule = edited();
    // SSH has one range and IMAP two, so the second round also shows a further rule being added.
    for (const auto& [service, count] : {std::pair{"SSH", 1u}, std::pair{"IMAP", 2u}}) {
        sent.clear();
        recorded.filter.calls.clear();
        RuleDraft d = RuleDraft::of(rule, opened);
        d.serviceName = service;
        d.note = "";
        d.save(rule, saved).sendTo(recorded.model);
        ASSERT_TRUE(recorded.runUntilSent(count)) << service;
        // The first range goes to the edited rule, which keeps its id, origin and creation time.
        EXPECT_EQ(sent[0].call, "updateRule");
        EXPECT_EQ(sent[0].rule.id, rule.id);
        EXPECT_EQ(sent[0].rule.origin, rule.origin);
        EXPECT_EQ(sent[0].rule.createdAt, rule.createdAt);
        EXPECT_EQ(sent[0].rule.port, ServiceCatalog::service(service)->ports[0].lower);
        EXPECT_EQ(sent[0].rule.portTo, std::nullopt);
        EXPECT_EQ(sent[0].rule.transport, Transport::tcp());
        EXPECT_EQ(sent[0].rule.note, service);
        // Further ranges become new rules with new ids that share the edited rule's app and
        // duration.
        if (count == 2) {
            EXPECT_EQ(sent[1].call, "addRule");
            EXPECT_NE(sent[1].rule.id, rule.id);
            EXPECT_EQ(sent[1].rule.port, 993);
            EXPECT_EQ(sent[1].rule.app, sent[0].rule.app);
            EXPECT_EQ(sent[1].rule.duration, rule.duration);
        }
    }
}

} // namespace tervanquil

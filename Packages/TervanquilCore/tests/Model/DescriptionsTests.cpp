/*
 * Fixes the exact English text produced for reasons, app and destination matches, rules, durations
 * and prompt scopes, plus the counted helper that picks the singular or plural word. Most tests
 * are tables of an input and its expected string, checked in a loop, so a wording change fails at
 * the case it affects. The scope tests also check which scopes a flow offers, which depends on
 * whether it has a host and a team ID. They also check how a numeric host is labelled. The last
 * test fixes an escaped, quoted debug form of matches.
 */
#include "TervanquilCore/Model/Descriptions.hpp"
#include "TervanquilCore/Model/CountWords.hpp"

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
using Scope = PromptAnswer::Scope;

TEST(Descriptions, ReasonSummaries) {
    struct Case {
        Reason reason;
        const char* text;
    };
    // Each rule reason gets a fresh random UUID, so the expected text can depend only on the
    // origin.
    const Case cases[] = {
        {Reason::rule(UUID::random(), RuleOrigin::managed), "Managed rule"},
        {Reason::rule(UUID::random(), RuleOrigin::user), "Your rule"},
        {Reason::rule(UUID::random(), RuleOrigin::baseline), "Default rule"},
        {Reason::mode(FilterMode::Kind::monitorOnly), "Monitor only"},
        {Reason::mode(FilterMode::Kind::ask), "Ask mode"},
        {Reason::mode(FilterMode::Kind::allowEverything), "Allow everything"},
        {Reason::mode(FilterMode::Kind::blockEverything), "Block everything"},
        {Reason::mode(FilterMode::Kind::blockList), "Block list"},
        {Reason::promptAnswer(), "You answered"},
        {Reason::promptTimeout(), "No answer in time"},
        {Reason::noPromptApp(), "Tervanquil app not connected"},
        {Reason::unlocked(), "Unlocked by helpdesk code"},
        {Reason::lifeline(), "Management lifeline (always allowed)"},
        {Reason::managedNoPrompt(), "Decided by policy, no prompt"},
    };
    for (const auto& c : cases) EXPECT_EQ(summary(c.reason), c.text);
}

TEST(Descriptions, CountWordsAgreeWithTheirNumbers) {
    // Only a count of exactly 1 takes the singular; zero and negative counts take the plural.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "0 minutes"}, {1, "1 minute"}, {2, "2 minutes"}, {-1, "-1 minutes"}, {11, "11 minutes"},
    };
    for (const auto& [count, text] : cases) EXPECT_EQ(counted(count, "minute", "minutes"), text);
    EXPECT_EQ(counted(1, "entry", "entries"), "1 entry");
}

TEST(Descriptions, MatchSummaries) {
    EXPECT_EQ(summary(AppMatch::any()), "Every app");
    EXPECT_EQ(summary(AppMatch::apple()), "Programs from the distribution's packages");
    EXPECT_EQ(summary(AppMatch::teamID("T1")), "All apps of team T1");
    EXPECT_EQ(summary(AppMatch::identifier("com.x", "T1")), "com.x");
    EXPECT_EQ(summary(AppMatch::path("/usr/bin/curl")), "curl");
    EXPECT_EQ(summary(DestinationMatch::anything()), "any destination");
    // A domain match keeps the letter case it was given.
    EXPECT_EQ(summary(DestinationMatch::domain("Example.com")), "Example.com and subdomains");
    EXPECT_EQ(summary(DestinationMatch::host("h")), "h");
    EXPECT_EQ(summary(DestinationMatch::network("10.0.0.0/8")), "network 10.0.0.0/8");
}

TEST(Descriptions, DestinationSummaryAndOneLine) {
    // As the expected texts show, the arguments after the match are the port, then the IP version,
    // then the transport.
    Rule range = rule(AppMatch::any(), DestinationMatch::host("h.example"), 8000, IPVersion::v6, Transport::tcp());
    range.portTo = 8010;
    Rule reversed = rule(AppMatch::any(), DestinationMatch::network("10.0.0.0/8"), 20);
    // A portTo below the port is printed as given, 20–10, not swapped.
    reversed.portTo = 10;
    Rule onlyPortTo = rule(AppMatch::any(), DestinationMatch::anything());
    // A portTo with no port shows no port at all.
    onlyPortTo.portTo = 80;
    struct Case {
        Rule rule;
        const char* text;
    };
    const Case cases[] = {
        {rule(AppMatch::any(), DestinationMatch::anything(), 443), "any destination, HTTPS (443)"},
        {rule(AppMatch::any(), DestinationMatch::anything(), 4444), "any destination, port 4444"},
        {rule(AppMatch::any(), DestinationMatch::anything(), 80, {}, Transport::udp()), "any destination, port 80 (UDP)"},
        {range, "h.example:8000\u20138010, IPv6 only (TCP)"},
        {reversed, "network 10.0.0.0/8:20\u201310"},
        {onlyPortTo, "any destination"},
        {rule(AppMatch::any(), DestinationMatch::domain("a.b"), {}, IPVersion::v4, Transport::other(47)),
         "a.b and subdomains, IPv4 only (IP 47)"},
    };
    for (const auto& c : cases) EXPECT_EQ(destinationSummary(c.rule), c.text);
    // oneLine joins the verdict, the app summary and the destination summary with a middle dot
    // (U+00B7).
    EXPECT_EQ(oneLine(userRule(Verdict::deny)), "Deny \u00B7 Every app \u00B7 any destination");
    EXPECT_EQ(oneLine(rule(AppMatch::path("/usr/bin/curl"), DestinationMatch::host("a"), 22)), "Allow \u00B7 curl \u00B7 a:22");
}

TEST(Descriptions, DurationSummary) {
    Rule r = userRule(Verdict::allow);
    EXPECT_EQ(durationSummary(r), "Always");
    // The count passed to untilAppQuits does not appear in the text.
    r.duration = RuleDuration::untilAppQuits(3);
    EXPECT_EQ(durationSummary(r), "Until the app quits");
    r.duration = RuleDuration::until(kNow);
    std::string text = durationSummary(r);
    EXPECT_TRUE(text.starts_with("Until ")) << text;
    // A dated duration is checked only by its prefix and year, so the rest of the date format may
    // vary.
    EXPECT_NE(text.find("2025"), std::string::npos) << text;
}

TEST(Descriptions, LifetimeAndScopeLabels) {
    EXPECT_EQ(label(PromptAnswer::Lifetime::once), "Once");
    EXPECT_EQ(label(PromptAnswer::Lifetime::untilAppQuits), "Until app quits");
    EXPECT_EQ(label(PromptAnswer::Lifetime::always), "Always");

    // named has a host, an address, a port and team T1; bare has none of these.
    Flow named = flow(Destination("a.b.example.co.uk", "1.2.3.4", 443), process("/x", {}, {}, "T1"));
    Flow bare = flow(Destination(), process("/x"));
    Flow hostNoPort = flow(Destination("h.example", {}, std::nullopt));
    Flow numericHost = flow(Destination("10.1.2.3", {}, 80));
    struct Case {
        Scope scope;
        const Flow* flow;
        const char* text;
    };
    // Domain scopes cut a.b.example.co.uk down to example.co.uk, not co.uk. Without a host, labels
    // fall back to "this destination", and without a team to "this developer".
    const Case cases[] = {
        {Scope::hostAndPort, &named, "a.b.example.co.uk, port 443"},
        {Scope::hostAndPort, &hostNoPort, "h.example"},
        {Scope::host, &named, "a.b.example.co.uk, any port"},
        {Scope::host, &bare, "this destination, any port"},
        {Scope::domain, &named, "example.co.uk and subdomains"},
        {Scope::domain, &bare, "this destination"},
        {Scope::anything, &named, "Any destination, this app only"},
        {Scope::team, &named, "Any destination, all apps of team T1"},
        {Scope::team, &bare, "All apps of this developer"},
        {Scope::anyAppHost, &named, "a.b.example.co.uk, for every app"},
        {Scope::anyAppDomain, &named, "example.co.uk and subdomains, for every app"},
        {Scope::anyAppDomain, &bare, "this destination"},
        // A numeric host is labelled as the host scope it makes.
        {Scope::domain, &numericHost, "10.1.2.3, any port"},
        {Scope::anyAppDomain, &numericHost, "10.1.2.3, for every app"},
    };
    // rawValue names the scope in the failure message.
    for (const auto& c : cases) EXPECT_EQ(label(c.scope, *c.flow), c.text) << rawValue(c.scope);
}

TEST(Descriptions, AvailableScopes) {
    Flow full = flow(Destination("h.example", {}, 1), process("/x", {}, {}, ""));
    // An empty team ID still counts as a team here, so full is offered every scope, including
    // team.
    EXPECT_EQ(availableScopes(full), allCases<Scope>());
    Flow noHost = flow(Destination({}, "1.2.3.4", 1), process("/x", {}, {}, "T"));
    // Without a host, the two domain scopes drop out, and the team scope stays because T is
    // present.
    EXPECT_EQ(availableScopes(noHost),
              (std::vector<Scope>{Scope::hostAndPort, Scope::host, Scope::anything, Scope::team, Scope::anyAppHost}));
    Flow nothing = flow(Destination(), process("/x"));
    // With neither a host nor a team, the domain scopes and the team scope are all missing.
    EXPECT_EQ(availableScopes(nothing),
              (std::vector<Scope>{Scope::hostAndPort, Scope::host, Scope::anything, Scope::anyAppHost}));
}

TEST(Descriptions, DefaultTextForm) {
    // describe prints an optional team as Optional("…") when present and nil when absent.
    EXPECT_EQ(describe(AppMatch::identifier("i", "t")), R"(identifier("i", team: Optional("t")))");
    EXPECT_EQ(describe(AppMatch::identifier("i")), R"(identifier("i", team: nil))");
    EXPECT_EQ(describe(AppMatch::any()), "any");
    EXPECT_EQ(describe(AppMatch::path("/a \"b\"\\")), R"(path("/a \"b\"\\"))");
    EXPECT_EQ(describe(DestinationMatch::domain("d")), R"(domain("d"))");
    EXPECT_EQ(describe(DestinationMatch::anything()), "anything");
    // The length-4 string constructor keeps the embedded NUL, so the \0 escape is exercised.
    EXPECT_EQ(quotedDescription(std::string("\t\n\r\0", 4)), R"("\t\n\r\0")");
}

} // namespace
} // namespace tervanquil

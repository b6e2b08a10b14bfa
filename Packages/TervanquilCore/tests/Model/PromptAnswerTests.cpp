/*
 * Tests how `PromptAnswer::makeRule` turns a prompt's verdict, lifetime and scope plus a flow into
 * a rule, how `registrableDomain` shortens host names, and how an answer is coded as JSON.
 */
#include "TervanquilCore/Model/PromptAnswer.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include "../Support/ModelFixtures.hpp"

#include <cmath>

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
using Scope = PromptAnswer::Scope;
using Lifetime = PromptAnswer::Lifetime;
namespace IPC = TervanquilIPC;

// Only these three rule fields vary with scope; every other field is checked against a fixed
// value.
struct Expected {
    AppMatch app;
    DestinationMatch destination;
    std::optional<std::int64_t> port;
};

// The app side prefers bundle identifier plus team, then signing identifier plus team, then the
// path. The destination is the host name, else the address, else anything, and only host-and-port
// keeps the port. Domain scope shortens a name host but keeps an address or numeric host whole.
// Team scope needs a team. The any-app scopes need a name host, except that a numeric name host
// still passes as a host.
TEST(PromptAnswer, MakesTheRuleOfEachScope) {
    const ProcessIdentity signedApp = process("/Applications/Mail", "com.mail", "com.mail.sign", "T1", false, 77);
    const ProcessIdentity signingOnly = process("/usr/bin/tool", std::nullopt, "tool", "T2");
    const ProcessIdentity unsignedApp = process("/opt/x", std::nullopt, std::nullopt, "T3");
    const ProcessIdentity noTeam = process("/opt/y");

    const Flow named = flow(Destination("a.b.example.com", "1.2.3.4", 993), signedApp);
    const Flow addressOnly = flow(Destination(std::nullopt, "1.2.3.4", 993), signingOnly);
    const Flow nothing = flow(Destination(std::nullopt, std::nullopt, 53), unsignedApp);
    const Flow nothingNoPort = flow(Destination(), noTeam);
    const Flow numericHost = flow(Destination("10.1.2.3", std::nullopt, 22), signedApp);
    const Flow noPort = flow(Destination("h.example", std::nullopt, std::nullopt), signedApp);

    const auto own = AppMatch::identifier("com.mail", "T1");
    struct Case {
        const char* what;
        Scope scope;
        const Flow* flow;
        std::optional<Expected> expected;
    };
    const Case cases[] = {
        {"host and port", Scope::hostAndPort, &named, Expected{own, DestinationMatch::host("a.b.example.com"), 993}},
        {"host and port, no port", Scope::hostAndPort, &noPort, Expected{own, DestinationMatch::host("h.example"), {}}},
        {"host and port, address", Scope::hostAndPort, &addressOnly,
         Expected{AppMatch::identifier("tool", "T2"), DestinationMatch::host("1.2.3.4"), 993}},
        {"host and port, nothing", Scope::hostAndPort, &nothing, Expected{AppMatch::path("/opt/x"), DestinationMatch::anything(), 53}},
        {"host", Scope::host, &named, Expected{own, DestinationMatch::host("a.b.example.com"), {}}},
        {"host, nothing", Scope::host, &nothingNoPort, Expected{AppMatch::path("/opt/y"), DestinationMatch::anything(), {}}},
        {"domain", Scope::domain, &named, Expected{own, DestinationMatch::domain("example.com"), {}}},
        {"domain, address", Scope::domain, &addressOnly,
         Expected{AppMatch::identifier("tool", "T2"), DestinationMatch::host("1.2.3.4"), {}}},
        {"domain, nothing", Scope::domain, &nothing, Expected{AppMatch::path("/opt/x"), DestinationMatch::anything(), {}}},
        {"domain, numeric host", Scope::domain, &numericHost, Expected{own, DestinationMatch::host("10.1.2.3"), {}}},
        {"anything", Scope::anything, &named, Expected{own, DestinationMatch::anything(), {}}},
        {"team", Scope::team, &named, Expected{AppMatch::teamID("T1"), DestinationMatch::anything(), {}}},
        {"team, unsigned", Scope::team, &nothingNoPort, std::nullopt},
        {"any app host", Scope::anyAppHost, &named, Expected{AppMatch::any(), DestinationMatch::host("a.b.example.com"), {}}},
        {"any app host, nothing", Scope::anyAppHost, &nothing, std::nullopt},
        {"any app domain", Scope::anyAppDomain, &named, Expected{AppMatch::any(), DestinationMatch::domain("example.com"), {}}},
        {"any app domain, address", Scope::anyAppDomain, &addressOnly, std::nullopt},
        {"any app domain, numeric host", Scope::anyAppDomain, &numericHost,
         Expected{AppMatch::any(), DestinationMatch::host("10.1.2.3"), {}}},
    };
    for (const auto& c : cases) {
        // Deny and always are fixed, so each case differs only by scope and flow.
        auto made = PromptAnswer{Verdict::deny, Lifetime::always, c.scope}.makeRule(*c.flow, kNow);
        ASSERT_EQ(made.has_value(), c.expected.has_value()) << c.what;
        if (!made) continue;
        EXPECT_EQ(made->app, c.expected->app) << c.what;
        EXPECT_EQ(made->destination, c.expected->destination) << c.what;
        EXPECT_EQ(made->port, c.expected->port) << c.what;
        // Port ranges, IP version, transport and note are never set by a prompt answer.
        EXPECT_FALSE(made->portTo || made->ipVersion || made->transport || made->note) << c.what;
        EXPECT_EQ(made->origin, RuleOrigin::user);
        EXPECT_EQ(made->verdict, Verdict::deny);
        EXPECT_EQ(made->duration, RuleDuration::always());
        EXPECT_EQ(made->createdAt, kNow);

        // A once answer never yields a rule, for any scope.
        EXPECT_FALSE(PromptAnswer({Verdict::deny, Lifetime::once, c.scope}).makeRule(*c.flow, kNow)) << c.what;
    }
}

// Until-quit takes the process's last fixture number (99). Each call draws a fresh id, and with
// the ids made equal the two rules match in every other field.
TEST(PromptAnswer, LifetimeAndIdentity) {
    Flow f = flow(Destination("h", {}, 1), process("/p", "b", {}, {}, false, 99));
    PromptAnswer answer{Verdict::allow, Lifetime::untilAppQuits, Scope::host};
    auto first = answer.makeRule(f, kNow);
    auto second = answer.makeRule(f, kNow);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->duration, RuleDuration::untilAppQuits(99));
    EXPECT_NE(first->id, second->id);
    second->id = first->id;
    EXPECT_EQ(*first, *second);
}

TEST(PromptAnswer, RegistrableDomain) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.b.c.d", "c.d"},     {"a.b.com.xy", "b.com.xy"}, {"a.b.com.xyz", "com.xyz"}, {"a.b.CO.xy", "CO.xy"},
        {"b.c", "b.c"},         {"c", "c"},                 {"a.b.c.", "b.c"},          {"b.c.", "b.c."},
        {"a..b.c", "b.c"},      {"10.1.2.3", "2.3"},        {"", ""},                   {"x.ac.jp", "x.ac.jp"},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(PromptAnswer::registrableDomain(host), expected) << host;
}

// Each field is written as the raw name of its case. An unknown lifetime name or a missing field
// fails to decode.
TEST(PromptAnswer, JSONIsThreeRawTexts) {
    PromptAnswer answer{Verdict::allow, Lifetime::untilAppQuits, Scope::anyAppDomain};
    EXPECT_EQ(IPC::encode(answer), R"({"verdict":"allow","lifetime":"untilAppQuits","scope":"anyAppDomain"})");
    EXPECT_EQ(IPC::decode<PromptAnswer>(IPC::encode(answer)), answer);
    EXPECT_THROW(IPC::decode<PromptAnswer>(R"({"verdict":"allow","lifetime":"forever","scope":"host"})"), DecodingError);
    EXPECT_THROW(IPC::decode<PromptAnswer>(R"({"verdict":"allow","scope":"host"})"), DecodingError);
}

} // namespace
} // namespace tervanquil

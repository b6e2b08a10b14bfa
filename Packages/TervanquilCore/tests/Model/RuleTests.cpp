/*
 * Checks Rule on its own: whether a rule matches a Flow, when a timed rule stops being active, its
 * specificity score, comparison of targets, and the JSON form the IPC layer encodes and decodes.
 * Rules and flows come from the shared fixture helpers; each table case carries a name, or is
 * labelled with its encoded rule, so a failure shows which case broke.
 */
#include "TervanquilCore/Model/Rule.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
namespace IPC = TervanquilIPC;

Flow withPort(std::optional<std::int64_t> port) { return flowTo("h.example", "10.0.0.1", port); }

// As decoded from JSON: stored exactly as written, not lower-cased.
Flow flowToRawAddress(std::string address) {
    // Only the address is set; the rest of the Destination keeps its defaults.
    Destination destination;
    destination.address = std::move(address);
    return flow(destination);
}

TEST(RuleMatching, FollowsTheMatchingTable) {
    // A rule on any app and destination that covers the ports from..to.
    auto ranged = [](std::int64_t from, std::int64_t to) {
        Rule r = rule(AppMatch::any(), DestinationMatch::anything(), from);
        r.portTo = to;
        return r;
    };
    // Sets portTo with no port, which, as the table shows, matches any port.
    Rule onlyPortTo = rule(AppMatch::any(), DestinationMatch::anything());
    onlyPortTo.portTo = 80;

    struct Case {
        const char* what;
        Rule rule;
        Flow flow;
        bool expected;
    };
    // Domain rules ignore case and a trailing dot and also match subdomains, but never a plain
    // suffix of letters or a bare address; host rules match addresses with IPv6 case ignored;
    // network rules need an address and a slash; a port rule needs a port on the flow; a range
    // includes both ends and works reversed.
    const Case cases[] = {
        {"domain itself", rule(AppMatch::any(), DestinationMatch::domain("Abc.DEF.")), flowTo("abc.def"), true},
        {"subdomain", rule(AppMatch::any(), DestinationMatch::domain("Abc.DEF.")), flowTo("x.y.abc.def"), true},
        {"same letters only", rule(AppMatch::any(), DestinationMatch::domain("Abc.DEF.")), flowTo("xabc.def"), false},
        {"domain, address only", rule(AppMatch::any(), DestinationMatch::domain("abc.def")), flowTo({}, "1.2.3.4"), false},
        {"host rule, address", rule(AppMatch::any(), DestinationMatch::host("10.0.0.1")), flowTo({}, "10.0.0.1"), true},
        {"host rule, IPv6 caps", rule(AppMatch::any(), DestinationMatch::host("FE80::1")), flowTo({}, "fe80::1"), true},
        {"host rule, other host", rule(AppMatch::any(), DestinationMatch::host("a.b")), flowTo("c.b"), false},
        {"network inside", rule(AppMatch::any(), DestinationMatch::network("10.0.0.0/8")), flowTo({}, "10.1.2.3"), true},
        {"network outside", rule(AppMatch::any(), DestinationMatch::network("10.0.0.0/8")), flowTo({}, "11.0.0.1"), false},
        {"network, no address", rule(AppMatch::any(), DestinationMatch::network("10.0.0.0/8")), flowTo("a.b"), false},
        {"network without /", rule(AppMatch::any(), DestinationMatch::network("10.0.0.0")), flowTo({}, "10.0.0.0"), false},
        {"network, host name", rule(AppMatch::any(), DestinationMatch::network("10.0.0.0/8")), flowTo("10.1.2.3"), false},
        {"port 443", rule(AppMatch::any(), DestinationMatch::anything(), 443), withPort(443), true},
        {"port 443 vs 444", rule(AppMatch::any(), DestinationMatch::anything(), 443), withPort(444), false},
        {"port, flow without", rule(AppMatch::any(), DestinationMatch::anything(), 443), withPort({}), false},
        {"range low end", ranged(8000, 8010), withPort(8000), true},
        {"range middle", ranged(8000, 8010), withPort(8005), true},
        {"range high end", ranged(8000, 8010), withPort(8010), true},
        {"range beyond", ranged(8000, 8010), withPort(8011), false},
        {"reversed range", ranged(8010, 8000), withPort(8005), true},
        {"reversed range beyond", ranged(8010, 8000), withPort(7999), false},
        {"only portTo", onlyPortTo, withPort(9), true},
        {"v4, v4", rule(AppMatch::any(), DestinationMatch::anything(), {}, IPVersion::v4), flowTo({}, "192.168.1.1"), true},
        {"v4, mapped", rule(AppMatch::any(), DestinationMatch::anything(), {}, IPVersion::v4), flowTo({}, "::ffff:192.168.1.1"), true},
        {"v4, mapped caps", rule(AppMatch::any(), DestinationMatch::anything(), {}, IPVersion::v4),
         flowToRawAddress("::FFFF:192.168.1.1"), true},
        {"v4, v6", rule(AppMatch::any(), DestinationMatch::anything(), {}, IPVersion::v4), flowTo({}, "fe80::1"), false},
        {"v4, hex mapped", rule(AppMatch::any(), DestinationMatch::anything(), {}, IPVersion::v4), flowTo({}, "::ffff:c0a8:101"), false},
        {"v6, v6", rule(AppMatch::any(), DestinationMatch::anything(), {}, IPVersion::v6), flowTo({}, "fe80::1"), true},
        {"v6, hex mapped", rule(AppMatch::any(), DestinationMatch::anything(), {}, IPVersion::v6), flowTo({}, "::ffff:c0a8:101"), true},
        {"v6, mapped", rule(AppMatch::any(), DestinationMatch::anything(), {}, IPVersion::v6), flowTo({}, "::ffff:192.168.1.1"), false},
        {"v4, no address", rule(AppMatch::any(), DestinationMatch::anything(), {}, IPVersion::v4), flowTo("a.b"), false},
        {"v6, no address", rule(AppMatch::any(), DestinationMatch::anything(), {}, IPVersion::v6), flowTo("a.b"), false},
        {"other(6) is not tcp", rule(AppMatch::any(), DestinationMatch::anything(), {}, {}, Transport::other(6)),
         flowTo("a.b"), false},
        {"no transport, other", rule(AppMatch::any(), DestinationMatch::anything()),
         flow(Destination("a.b", {}, 1), process(), Transport::other(47)), true},
        {"tcp, tcp", rule(AppMatch::any(), DestinationMatch::anything(), {}, {}, Transport::tcp()), flowTo("a.b"), true},
        {"identifier via signing id", rule(AppMatch::identifier("com.x"), DestinationMatch::anything()),
         flow(Destination("a", {}, 1), process("/p", "com.other", "com.x")), true},
        {"identifier, team missing", rule(AppMatch::identifier("com.x", "T1"), DestinationMatch::anything()),
         flow(Destination("a", {}, 1), process("/p", "com.x")), false},
        {"identifier, team matches", rule(AppMatch::identifier("com.x", "T1"), DestinationMatch::anything()),
         flow(Destination("a", {}, 1), process("/p", "com.x", {}, "T1")), true},
        {"identifier other case", rule(AppMatch::identifier("COM.X"), DestinationMatch::anything()),
         flow(Destination("a", {}, 1), process("/p", "com.x")), false},
        {"team", rule(AppMatch::teamID("T1"), DestinationMatch::anything()),
         flow(Destination("a", {}, 1), process("/p", {}, {}, "T1")), true},
        {"apple", rule(AppMatch::apple(), DestinationMatch::anything()), flowTo("a"), false},
        {"path exact", rule(AppMatch::path("/usr/bin/curl"), DestinationMatch::anything()), flowTo("a"), true},
        {"path other case", rule(AppMatch::path("/usr/bin/Curl"), DestinationMatch::anything()), flowTo("a"), false},
    };
    // An IPv4 rule accepts dotted mapped addresses in any case but not hex mapped ones, which
    // count as IPv6; a rule without a transport matches any; identifiers also match the signing
    // id, a team must match when given, and identifiers and paths keep their case.
    for (const auto& c : cases) EXPECT_EQ(c.rule.matches(c.flow), c.expected) << c.what;
}

TEST(RuleActivity, UntilExpiresAtItsInstant) {
    Rule r = userRule(Verdict::allow);
    // A rule is no longer active at the very instant it ends, only strictly before it.
    r.duration = RuleDuration::until(kNow);
    EXPECT_FALSE(r.isActive(kNow));
    r.duration = RuleDuration::until(kNow + std::chrono::seconds(1));
    EXPECT_TRUE(r.isActive(kNow));
    r.duration = RuleDuration::untilAppQuits(1);
    // Time alone never ends an untilAppQuits rule, and a rule with the default duration is active
    // too.
    EXPECT_TRUE(r.isActive(kNow));
    EXPECT_TRUE(userRule(Verdict::allow).isActive(kNow));
}

TEST(RuleActivity, DatesLongAfterTodayCompareByTheirYear) {
    Rule r = userRule(Verdict::allow);
    // Dates centuries ahead, up to the last second of year 9999, still compare correctly.
    r.duration = RuleDuration::until(at("2300-01-01T00:00:00Z"));
    EXPECT_TRUE(r.isActive(at("2299-12-31T23:59:59Z")));
    EXPECT_FALSE(r.isActive(at("2301-06-01T00:00:00Z")));
    r.duration = RuleDuration::until(at("9999-12-31T23:59:59Z"));
    EXPECT_TRUE(r.isActive(at("9999-12-31T23:59:58Z")));
}

TEST(RuleSpecificity, RanksByAppThenDestinationThenPort) {
    Rule range = rule(AppMatch::apple(), DestinationMatch::domain("a.b"), 8000);
    range.portTo = 8000;
    Rule onlyPortTo = rule(AppMatch::any(), DestinationMatch::anything());
    onlyPortTo.portTo = 80;
    struct Case {
        Rule rule;
        int expected;
    };
    // Each score must come out exactly as listed; an any app with anything and a lone portTo
    // scores 0, so portTo alone adds nothing.
    const Case cases[] = {
        {rule(AppMatch::path("/usr/bin/curl"), DestinationMatch::host("a.b"), 443, IPVersion::v4, Transport::tcp()), 536},
        {rule(AppMatch::identifier("com.x", "T1"), DestinationMatch::anything()), 400},
        {range, 122},
        {rule(AppMatch::any(), DestinationMatch::network("10.0.0.0/8")), 10},
        {rule(AppMatch::identifier("com.x"), DestinationMatch::anything()), 300},
        {rule(AppMatch::teamID("T"), DestinationMatch::anything()), 200},
        {onlyPortTo, 0},
    };
    // The encoded rule labels a failing case, since these cases have no names.
    for (const auto& c : cases) EXPECT_EQ(c.rule.specificity(), c.expected) << IPC::encode(c.rule);
}

TEST(RuleTarget, ComparesTargetFieldsOnly) {
    Rule a = rule(AppMatch::any(), DestinationMatch::host("a.b"), 80);
    Rule b = a;
    b.id = UUID::random();
    // Id, verdict, note and origin all differ, yet the target stays the same.
    b.verdict = Verdict::deny;
    b.note = "other";
    b.origin = RuleOrigin::managed;
    EXPECT_TRUE(a.sameTarget(b));
    // A different portTo is a different target.
    b.portTo = 81;
    EXPECT_FALSE(a.sameTarget(b));
    Rule caps = rule(AppMatch::any(), DestinationMatch::host("A.b"), 80);
    // Host case is part of the target, so A.b differs from a.b.
    EXPECT_FALSE(a.sameTarget(caps));
}

TEST(RuleJSON, RoundTripsAndLeavesAbsentFieldsOut) {
    Rule bare = userRule(Verdict::deny);
    bare.id = *UUID::parse("00000000-0000-0000-0000-00000000000A");
    // The IPC form keeps this key order and leaves port, portTo, ipVersion, transport and note out
    // when they are absent.
    EXPECT_EQ(IPC::encode(bare), R"({"id":"00000000-0000-0000-0000-00000000000A","origin":"user","verdict":"deny",)"
                                 R"("app":{"any":{}},"destination":{"anything":{}},"duration":{"always":{}},)"
                                 R"("createdAt":"2025-01-31T08:15:00Z"})");

    std::vector<Rule> full{
        rule(AppMatch::identifier("com.x", "T1"), DestinationMatch::domain("a.b"), 80, IPVersion::v6, Transport::other(47)),
        rule(AppMatch::identifier("com.x"), DestinationMatch::network("10.0.0.0/8")),
        rule(AppMatch::path("/a/b"), DestinationMatch::host("h")),
        rule(AppMatch::teamID("T"), DestinationMatch::anything()),
        rule(AppMatch::apple(), DestinationMatch::anything()),
    };
    full[0].portTo = 90;
    full[0].note = "n";
    full[0].duration = RuleDuration::until(kNow);
    // A negative pid must survive the round trip as well.
    full[1].duration = RuleDuration::untilAppQuits(-5);
    full[2].origin = RuleOrigin::baseline;
    // Each fully populated rule decodes back equal to the original.
    for (const auto& r : full) EXPECT_EQ(IPC::decode<Rule>(IPC::encode(r)), r) << IPC::encode(r);
    // ipVersion is written as the number 6, an identifier's id goes under "_0" beside its team,
    // and untilAppQuits carries its pid in an object.
    EXPECT_NE(IPC::encode(full[0]).find(R"("ipVersion":6)"), std::string::npos);
    EXPECT_NE(IPC::encode(full[0]).find(R"("identifier":{"_0":"com.x","team":"T1"})"), std::string::npos);
    EXPECT_NE(IPC::encode(full[1]).find(R"("untilAppQuits":{"pid":-5})"), std::string::npos);
}

TEST(RuleJSON, ReadingFailsOnBrokenShapes) {
    // Every required field except app, so each case adds app and perhaps one faulty field.
    const std::string base = R"("id":"00000000-0000-0000-0000-00000000000a","origin":"user","verdict":"allow",)"
                             R"("destination":{"anything":{}},"duration":{"always":{}},"createdAt":"2025-01-31T08:15:00Z")";
    auto read = [&](const std::string& extra) { return IPC::decode<Rule>("{" + base + "," + extra + "}"); };
    try {
        read(R"("app":{})");
        ADD_FAILURE() << "empty app read";
    } catch (const DecodingError& error) {
        // An empty app object fails with the invalid-number-of-keys message.
        EXPECT_EQ(error.what(), kInvalidNumberOfKeys);
    }
    // An unknown key beside "any" is ignored.
    EXPECT_EQ(read(R"("app":{"any":{},"bogus":1})").app, AppMatch::any());
    // An ipVersion of 5, a team case with an empty object, a port given as a string and a missing
    // app all fail.
    EXPECT_THROW(read(R"("app":{"any":{}},"ipVersion":5)"), DecodingError);
    EXPECT_THROW(read(R"("app":{"team":{}})"), DecodingError);
    EXPECT_THROW(read(R"("app":{"any":{}},"port":"80")"), DecodingError);
    EXPECT_THROW(IPC::decode<Rule>("{" + base + "}"), DecodingError);

    // An explicit null for the team and for each optional field reads as absent.
    Rule nulls = read(R"("app":{"identifier":{"_0":"i","team":null}},"port":null,"portTo":null,"ipVersion":null,"transport":null,"note":null)");
    EXPECT_EQ(nulls.app, AppMatch::identifier("i"));
    EXPECT_FALSE(nulls.port || nulls.portTo || nulls.ipVersion || nulls.transport || nulls.note);
    // Origin names are case-sensitive, so "User" fails.
    EXPECT_THROW(IPC::decode<Rule>("{" + std::string(base).replace(base.find("user"), 4, "User") + R"(,"app":{"any":{}}})"),
                 DecodingError);
    // 2147483648 is one more than the largest std::int32_t, so this pid must fail to decode.
    EXPECT_THROW(read(R"("app":{"any":{}},"duration":{"untilAppQuits":{"pid":2147483648}})"), DecodingError);
}

} // namespace
} // namespace tervanquil

/*
 * Checks that the rule index reaches exactly the outcome of a plain walk over the rule list. A
 * seeded generator draws rule lists and flows from small shared pools that include malformed and
 * oddly cased values. Each flow is evaluated both ways, and also through FilterEngine::decide
 * under a randomly drawn filter mode and lifeline flag. A table of single-rule cases pins matching
 * oddities and runs each through a fresh index. A last test checks which list positions the index
 * names as candidates for one flow. On a mismatch, describe and expectSameAsWalk put the flow and
 * the encoded rules into the failure message.
 */
#include "TervanquilCore/Model/RuleIndex.hpp"
#include "TervanquilCore/Model/FilterEngine.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include "../Support/ModelFixtures.hpp"

#include <map>

namespace IPC = tervanquil::TervanquilIPC;
#include <random>

namespace tervanquil {
namespace RuleMatcher {

// Readable failures: the outcome with its rule ids and origin.
static void PrintTo(const Outcome& outcome, std::ostream* out) {
    // The array is indexed by the enumerator's value, so its order has to follow the declaration
    // order of Outcome::Kind.
    static constexpr const char* kinds[] = {"verdict", "conflict", "none"};
    *out << kinds[static_cast<int>(outcome.kind)];
    // Only a verdict carries a verdict, a deciding rule id and an origin; for other kinds just the
    // kind word and any listed rules are printed.
    if (outcome.kind == Outcome::Kind::verdict) {
        *out << " " << IPC::encode(outcome.verdict) << " " << outcome.ruleID.string() << " "
             << IPC::encode(outcome.origin);
    }
    // Any rules the outcome carries, such as the parties to a conflict, are printed by id in their
    // stored order.
    for (const auto& rule : outcome.rules) *out << " " << rule.id.string();
}

} // namespace RuleMatcher

namespace {

using namespace tervanquil::testing;
using Outcome = RuleMatcher::Outcome;

// One encoded rule per line, so a failure shows the whole list it was evaluated against.
std::string describe(const std::vector<Rule>& rules) {
    std::string out;
    for (const auto& rule : rules) out += IPC::encode(rule) + "\n";
    return out;
}

// The plain walk is the reference: the index must give exactly its outcome.
void expectSameAsWalk(const Flow& flow, const std::vector<Rule>& rules, const RuleIndex& index, Date now,
                      const std::string& what = {}) {
    // evaluate has an overload for the index and one for the rule vector; any difference fails
    // with the caller's label, the encoded flow and the list.
    EXPECT_EQ(RuleMatcher::evaluate(flow, index, now), RuleMatcher::evaluate(flow, rules, now))
        << what << "\nflow: " << IPC::encode(flow) << "\nrules:\n" << describe(rules);
}

// Destinations as the flow source builds them, and as a flow decoded from
// JSON holds them (not normalised).
Flow rawFlow(std::optional<std::string> host, std::optional<std::string> address, std::optional<std::int64_t> port,
             ProcessIdentity proc = process()) {
    // The fields are assigned after construction instead of being passed to Destination(host,
    // address, port), so the strings stay exactly as given.
    Flow f = flow(Destination(), std::move(proc));
    f.destination.host = std::move(host);
    f.destination.address = std::move(address);
    f.destination.port = port;
    return f;
}

// Small pools, so that rules share applications, hosts, suffixes and
// prefixes and flows keep running into several of them at once.
struct Generator {
    // Seeded by the test, so every run draws the same rules and flows and a failure reproduces.
    std::mt19937_64 random;

    template <class T>
    T pick(const std::vector<T>& values) {
        // The pool must be non-empty, because size() - 1 would wrap on an empty vector; every pool
        // here has entries.
        return values[std::uniform_int_distribution<size_t>(0, values.size() - 1)(random)];
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(random); }

    // The empty path and empty team below exercise rules and processes with empty values.
    const std::vector<std::string> paths{"/usr/bin/curl", "/usr/bin/git", "/opt/x/bin/x", ""};
    const std::vector<std::string> identifiers{"com.a", "com.b", "org.c", "Com.A"};
    const std::vector<std::string> teams{"T1", "T2", ""};
    // Rule values as users write them: mixed case, trailing dots, empty.
    const std::vector<std::string> hostValues{"example.com", "Mail.Example.COM.", "a.mail.example.com", "example.org",
                                              "xexample.com", "10.0.0.1", "FE80::1", "::ffff:192.168.1.1",
                                              "printer", "", "Bücher.Example"};
    // Apart from the empty, "." and ".." values, "le.com" shares the text ending of example.com
    // without being a parent label.
    const std::vector<std::string> domainValues{"example.com", "Example.COM.", "com", "mail.example.com", "le.com",
                                                "org", "", ".", "..", "bücher.example", "BÜCHER.example"};
    // Valid IPv4 and IPv6 networks sit next to unreadable ones (signed, out-of-range, missing or
    // overflowing prefixes, doubled slashes, no prefix), which the index must treat just as the
    // walk does.
    const std::vector<std::string> networkValues{
        "10.0.0.0/8",  "10.0.0.0/16",  "10.1.0.0/16",  "0.0.0.0/0",       "10.0.0.1/32",  "192.168.0.0/16",
        "fe80::/10",   "2001:db8::/32", "::/0",        "::ffff:0:0/96",   "10.0.0.0/+8",  "10.0.0.0/-8",
        "10.0.0.0/33", "10.0.0.0",     "/8",           "//10.0.0.0/8",    "10.0.0.0/x",   "10.0.0.0/08",
        "10.0.0.0//8", "fe80::/129",   "10.0.0.0/-0",  "10.1.2.3/0",      "FE80::/16",    "10.0.0.0/99999999999999999999"};
    // Flow hosts: normalised ones and raw ones from decoded records.
    const std::vector<std::string> flowHosts{"example.com", "mail.example.com", "a.mail.example.com", "x.a.mail.example.com",
                                             "example.org", "xexample.com", "com", "printer", "", "example.com.",
                                             "Mail.Example.com", "bücher.example", "10.0.0.1", "a..com"};
    // The address field also holds a mapped IPv4 address in two cases, a bare name, an empty
    // string and the all-zero IPv4 address.
    const std::vector<std::string> flowAddresses{"10.0.0.1",         "10.1.2.3",          "11.0.0.1",  "192.168.1.1",
                                                 "::ffff:192.168.1.1", "::FFFF:192.168.1.1", "fe80::1",   "FE80::1",
                                                 "2001:db8::5",      "printer",           "",          "0.0.0.0"};
    // 8000, 8005 and 8010 fall inside the generated range 8000–8010 and 8011 just past it; 0 and
    // -1 lie outside any valid port.
    const std::vector<std::int64_t> flowPorts{443, 80, 8000, 8005, 8010, 8011, 0, -1};

    // Six equally likely cases; the default covers draw 5, giving AppMatch::any.
    AppMatch app() {
        switch (std::uniform_int_distribution<int>(0, 5)(random)) {
        case 0: return AppMatch::path(pick(paths));
        case 1: return AppMatch::identifier(pick(identifiers));
        case 2: return AppMatch::identifier(pick(identifiers), pick(teams));
        case 3: return AppMatch::teamID(pick(teams));
        case 4: return AppMatch::apple();
        default: return AppMatch::any();
        }
    }

    DestinationMatch destination() {
        // Draws 1 and 2 both give a domain rule, so domains come up two times in five and the
        // other kinds once each.
        switch (std::uniform_int_distribution<int>(0, 4)(random)) {
        case 0: return DestinationMatch::host(pick(hostValues));
        case 1:
        case 2: return DestinationMatch::domain(pick(domainValues));
        case 3: return DestinationMatch::network(pick(networkValues));
        default: return DestinationMatch::anything();
        }
    }

    Rule rule() {
        Rule r = tervanquil::testing::rule(app(), destination());
        // user is listed twice, so about half the rules are user rules and a quarter each are
        // managed or baseline.
        r.origin = pick(std::vector<RuleOrigin>{RuleOrigin::managed, RuleOrigin::user, RuleOrigin::user, RuleOrigin::baseline});
        r.verdict = chance(0.5) ? Verdict::allow : Verdict::deny;
        // Eight draws: 0 to 4 set a single port, a range, a reversed range, portTo alone and a
        // range beyond 0–65535; draws 5 to 7 leave both ports unset.
        switch (std::uniform_int_distribution<int>(0, 7)(random)) {
        case 0: r.port = 443; break;
        // The comma operator sets both bounds in one statement.
        case 1: r.port = 8000, r.portTo = 8010; break;
        case 2: r.port = 8010, r.portTo = 8000; break;
        case 3: r.portTo = 8005; break;
        case 4: r.port = -5, r.portTo = 70000; break;
        default: break;
        }
        if (chance(0.3)) r.ipVersion = chance(0.5) ? IPVersion::v4 : IPVersion::v6;
        if (chance(0.3)) r.transport = pick(std::vector<Transport>{Transport::tcp(), Transport::udp(), Transport::other(6)});
        // Expiry one second before kNow, exactly at kNow (already expired there, as the expired
        // case below shows), one second after, or on an application quitting; draws 4 and 5 set no
        // duration.
        switch (std::uniform_int_distribution<int>(0, 5)(random)) {
        case 0: r.duration = RuleDuration::until(kNow - std::chrono::seconds(1)); break;
        case 1: r.duration = RuleDuration::until(kNow); break;
        case 2: r.duration = RuleDuration::until(kNow + std::chrono::seconds(1)); break;
        case 3: r.duration = RuleDuration::untilAppQuits(42); break;
        default: break;
        }
        return r;
    }

    // The list can end one rule longer than asked when a twin is pushed last, e.g. 61 rules for a
    // count of 60; a count of 0 gives an empty list.
    std::vector<Rule> rules(size_t count) {
        std::vector<Rule> out;
        while (out.size() < count) {
            out.push_back(rule());
            // The same target with the other verdict: a same-specificity tie.
            if (chance(0.2)) {
                // The copy keeps app, destination, ports, tier and duration, so only its id and
                // verdict differ.
                Rule twin = out.back();
                twin.id = UUID::random();
                twin.verdict = twin.verdict == Verdict::allow ? Verdict::deny : Verdict::allow;
                out.push_back(twin);
            }
        }
        return out;
    }

    ProcessIdentity anyProcess() {
        // Each optional field of the process is present half the time and the last flag is set
        // three times in ten.
        return process(pick(paths), chance(0.5) ? std::optional(pick(identifiers)) : std::nullopt,
                       chance(0.5) ? std::optional(pick(identifiers)) : std::nullopt,
                       chance(0.5) ? std::optional(pick(teams)) : std::nullopt, chance(0.3));
    }

    // A flow aimed at one of the rules: its application, its destination
    // (or a name under a domain), a port in its range; then drawn values on top.
    Flow flowAt(const Rule& target) {
        // A random process is drawn first, then overwritten with whatever the target rule's
        // application match needs.
        ProcessIdentity proc = anyProcess();
        switch (target.app.kind) {
        case AppMatch::Kind::path: proc.path = target.app.value; break;
        case AppMatch::Kind::identifier:
            (chance(0.5) ? proc.bundleID : proc.signingID) = target.app.value;
            if (target.app.team) proc.teamID = target.app.team;
            break;
        case AppMatch::Kind::team: proc.teamID = target.app.value; break;
        case AppMatch::Kind::apple: proc.isApple = true; break;
        case AppMatch::Kind::any: break;
        }
        // Each of host and address is absent one time in five, so some flows carry neither.
        std::optional<std::string> host = chance(0.8) ? std::optional(pick(flowHosts)) : std::nullopt;
        std::optional<std::string> address = chance(0.8) ? std::optional(pick(flowAddresses)) : std::nullopt;
        const std::string& value = target.destination.value;
        switch (target.destination.kind) {
        case DestinationMatch::Kind::host:
            (chance(0.5) ? host : address) = Destination::normalize(value);
            break;
        // Either the domain name itself or one label under it.
        case DestinationMatch::Kind::domain: host = (chance(0.5) ? "x." : "") + Destination::normalize(value); break;
        default: break;
        }
        // Port is absent one time in ten; otherwise it is drawn and then, seven times in ten when
        // the rule has a port, replaced by it, e.g. 8010 for the reversed 8010–8000 range.
        std::optional<std::int64_t> port = chance(0.9) ? std::optional(pick(flowPorts)) : std::nullopt;
        if (target.port && chance(0.7)) port = *target.port;
        // Half the flows go through the Destination constructor and half keep the raw strings
        // through rawFlow.
        Flow f = chance(0.5) ? flow(Destination(host, address, port), proc) : rawFlow(host, address, port, proc);
        // tcp is listed twice, so half the flows are TCP before any override.
        f.transport = pick(std::vector<Transport>{Transport::tcp(), Transport::tcp(), Transport::udp(), Transport::other(6)});
        // Overridden only when the rule restricts the transport, and then only seven times in ten.
        if (target.transport && chance(0.7)) f.transport = *target.transport;
        return f;
    }
};

TEST(RuleIndex, GivesTheWalksOutcomeForGeneratedRulesAndFlows) {
    // A fixed seed makes the whole run of lists and flows repeatable.
    Generator generate{std::mt19937_64(20261214)};
    std::map<Outcome::Kind, int> seen;
    const FilterMode modes[] = {FilterMode::monitorOnly(), FilterMode::ask(), FilterMode::allowEverything(std::nullopt),
                                FilterMode::blockEverything(), FilterMode::blockList()};
    // 300 lists of 40 flows each give 12,000 evaluations, which the floors at the end are measured
    // against.
    for (int list = 0; list < 300; ++list) {
        const std::vector<Rule> rules = generate.rules(std::uniform_int_distribution<size_t>(0, 60)(generate.random));
        // Every other index is of the list in three shared parts, as the
        // rule store hands over its tiers.
        std::vector<RuleIndex::SharedRules> parts;
        // Odd lists go through the shared-parts constructor, even ones through the plain vector
        // constructor.
        if (list % 2 == 1) {
            auto cut = [&] { return std::uniform_int_distribution<size_t>(0, rules.size())(generate.random); };
            // Two cut points are sorted, so the three ranges [0, first), [first, second) and
            // [second, size) cover the list in order; any of them may be empty, e.g. when first
            // equals second.
            size_t first = cut(), second = cut();
            if (first > second) std::swap(first, second);
            for (auto [from, to] : {std::pair{size_t{0}, first}, {first, second}, {second, rules.size()}})
                parts.push_back(std::make_shared<const std::vector<Rule>>(rules.begin() + from, rules.begin() + to));
        }
        const RuleIndex index = parts.empty() ? RuleIndex(rules) : RuleIndex(parts);
        // Whichever constructor was used, rules() must hand back the whole list in its original
        // order.
        ASSERT_EQ(index.rules(), rules);
        for (int i = 0; i < 40; ++i) {
            // An empty list, or one draw in ten, aims the flow at a freshly generated rule that is
            // not in the list, which mostly yields misses.
            const Flow f = rules.empty() || generate.chance(0.1) ? generate.flowAt(generate.rule())
                                                                  : generate.flowAt(generate.pick(rules));
            // Computed separately only to tally the outcome kinds for the floors below.
            const Outcome expected = RuleMatcher::evaluate(f, rules, kNow);
            ++seen[expected.kind];
            expectSameAsWalk(f, rules, index, kNow);
            const FilterMode mode = modes[std::uniform_int_distribution<size_t>(0, std::size(modes) - 1)(generate.random)];
            const bool lifeline = generate.chance(0.5);
            EXPECT_EQ(FilterEngine::decide(f, mode, index, lifeline, kNow), FilterEngine::decide(f, mode, rules, lifeline, kNow));
            // HasFailure reports any failure so far in this test, so the run stops after the first
            // mismatching case.
            if (::testing::Test::HasFailure()) return; // one reported case is enough to debug
        }
    }
    // The flows must really hit: many verdicts and conflicts, not only misses.
    EXPECT_GT(seen[Outcome::Kind::verdict], 3000);
    EXPECT_GT(seen[Outcome::Kind::conflict], 300);
    EXPECT_GT(seen[Outcome::Kind::none], 300);
}

// The matching oddities stored rules and peers rely on, each as the walk
// decides it; the index must neither drop nor add a match.
TEST(RuleIndex, KeepsTheMatchingOddities) {
    const auto any = AppMatch::any();
    const auto anything = DestinationMatch::anything();
    // rule(app, destination, port) gives port 8010, and portTo then makes the range reversed; the
    // case below expects 8005 to match anyway.
    Rule reversed = rule(any, DestinationMatch::host("svc.example"), 8010);
    reversed.portTo = 8000;
    // The range -5..70000 reaches past both ends of the port space, so 65535 matches.
    Rule wide = rule(any, DestinationMatch::domain("example"), -5);
    wide.portTo = 70000;
    // portTo without a port: the case below expects port 9 to match, so the upper bound alone asks
    // nothing.
    Rule onlyPortTo = rule(any, DestinationMatch::network("10.0.0.0/8"));
    onlyPortTo.portTo = 1;
    // until(kNow) already counts as expired at kNow, so this rule never matches.
    Rule expired = rule(any, DestinationMatch::host("svc.example"));
    expired.duration = RuleDuration::until(kNow);

    struct Case {
        const char* what;
        Rule rule;
        Flow flow;
        bool matches;
    };
    const Case cases[] = {
        {"a reversed port range", reversed, flowTo("svc.example", {}, 8005), true},
        {"a port range beyond any port", wide, flowTo("a.example", {}, 65535), true},
        {"portTo alone asks nothing", onlyPortTo, flowTo({}, "10.2.3.4", 9), true},
        {"IPv4 test of a name as address", rule(any, anything, {}, IPVersion::v4), rawFlow({}, "printer", 443), true},
        {"IPv4 host rule for a name as address", rule(any, DestinationMatch::host("Printer"), {}, IPVersion::v4),
         rawFlow({}, "printer", 443), true},
        {"mapped address counts as IPv4", rule(any, anything, {}, IPVersion::v4), flowTo({}, "::ffff:192.168.1.1"), true},
        {"mapped address, any case", rule(any, anything, {}, IPVersion::v4), rawFlow({}, "::FFFF:192.168.1.1", 443), true},
        {"mapped address is not in an IPv4 network", rule(any, DestinationMatch::network("192.168.0.0/16")),
         flowTo({}, "::ffff:192.168.1.1"), false},
        {"mapped address is in the mapped IPv6 network", rule(any, DestinationMatch::network("::ffff:0:0/96")),
         flowTo({}, "::ffff:192.168.1.1"), true},
        {"host rule compares the address text", rule(any, DestinationMatch::host("::ffff:192.168.1.1")),
         flowTo({}, "::ffff:c0a8:101"), false},
        {"empty domain, name with a trailing dot", rule(any, DestinationMatch::domain(".")),
         rawFlow("example.com.", {}, 443), true},
        {"empty domain, empty name", rule(any, DestinationMatch::domain("")), rawFlow("", {}, 443), true},
        {"empty domain, ordinary name", rule(any, DestinationMatch::domain("")), flowTo("example.com"), false},
        {"raw upper-case name is not lowered for a domain", rule(any, DestinationMatch::domain("example.com")),
         rawFlow("Mail.Example.com", {}, 443), false},
        {"negative prefix matches nothing", rule(any, DestinationMatch::network("10.0.0.0/-8")), flowTo({}, "10.1.1.1"), false},
        {"plus-signed prefix", rule(any, DestinationMatch::network("10.0.0.0/+8")), flowTo({}, "10.1.1.1"), true},
        {"leading slashes are skipped", rule(any, DestinationMatch::network("//10.0.0.0/8")), flowTo({}, "10.1.1.1"), true},
        {"prefix beyond the family", rule(any, DestinationMatch::network("10.0.0.0/33")), flowTo({}, "10.0.0.0"), false},
        {"host bits in the network", rule(any, DestinationMatch::network("10.1.2.3/8")), flowTo({}, "10.200.0.1"), true},
        {"identifier through the signing identifier",
         rule(AppMatch::identifier("com.b"), DestinationMatch::network("10.0.0.0/8")),
         flow(Destination({}, "10.0.0.9", 1), process("/x", "com.a", "com.b")), true},
        {"an expired rule takes no part", expired, flowTo("svc.example"), false},
    };
    for (const auto& c : cases) {
        const std::vector<Rule> rules{c.rule};
        // The fixture builds allow rules of user origin, so a match must decide allow by that rule
        // with the user tier.
        const Outcome expected = c.matches ? Outcome::decided(Verdict::allow, c.rule.id, RuleOrigin::user) : Outcome::none();
        EXPECT_EQ(RuleMatcher::evaluate(c.flow, rules, kNow), expected) << c.what;
        // The same case through a fresh index over the single rule, labelled with the case name.
        expectSameAsWalk(c.flow, rules, RuleIndex(rules), kNow, c.what);
    }
}

TEST(RuleIndex, NamesOnlyTheRulesThatCanMatchInListOrder) {
    const std::vector<Rule> rules{
        userRule(Verdict::deny, DestinationMatch::domain("Example.COM.")),              // 0: the flow's domain
        userRule(Verdict::deny, DestinationMatch::domain("other.net")),                  // 1
        userRule(Verdict::allow, DestinationMatch::anything(), AppMatch::path("/x")),    // 2: another application
        userRule(Verdict::allow, DestinationMatch::network("10.0.0.0/8")),               // 3: the flow's network
        userRule(Verdict::allow, DestinationMatch::network("10.0.0.0/x")),               // 4: unreadable, by its app
        userRule(Verdict::allow, DestinationMatch::host("MAIL.example.com")),            // 5: the flow's host
        userRule(Verdict::allow, DestinationMatch::host("10.0.0.2")),                    // 6
        userRule(Verdict::allow, DestinationMatch::anything(), AppMatch::apple()),       // 7: the flow is no vendor's
        userRule(Verdict::allow, DestinationMatch::anything(), AppMatch::identifier("com.a")), // 8: its signing id
        userRule(Verdict::allow, DestinationMatch::network("192.168.0.0/16")),           // 9
    };
    const RuleIndex index(rules);
    // Seeded with a stale value, so the check below shows that candidates clears the vector before
    // filling it.
    std::vector<std::uint32_t> positions{99};
    // The rules excluded are those whose application or destination cannot meet this flow; rule
    // 4's unreadable network stays a candidate by its application, and rule 0 matches despite its
    // upper case and trailing dot.
    index.candidates(flow(Destination("mail.example.com", "10.0.0.1", 443), process("/usr/bin/curl", {}, "com.a")),
                     positions);
    EXPECT_EQ(positions, (std::vector<std::uint32_t>{0, 3, 4, 5, 8}));

    // An empty index must leave the output vector empty, again clearing what the previous call
    // left in it.
    const RuleIndex empty{std::vector<Rule>{}};
    empty.candidates(flowTo("example.com"), positions);
    EXPECT_TRUE(positions.empty());
}

} // namespace
} // namespace tervanquil

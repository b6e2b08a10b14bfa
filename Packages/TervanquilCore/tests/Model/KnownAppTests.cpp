/*
 * Tests how `ApplicationRules` reads an app's setting from the rule list and turns requests into a
 * change of rule ids to remove and rules to add. Also covers how `AppTally` merges counts into
 * stored entries and how `KnownApp` is coded as JSON through `TervanquilIPC`. The helpers build a
 * fixture app and app-only user rules, so each case shows which rules count as owned by an entry,
 * which as merely mentioning it, and which are left alone.
 */
#include "TervanquilCore/Model/ApplicationRules.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
using std::chrono::hours;

// A fixed entry whose team is `TEAMB` unless another is passed; `nullopt` gives an entry with no
// team.
KnownApp browser(std::optional<std::string> team = std::string("TEAMB")) {
    return KnownApp("org.example.browser", "Browser", "/opt/browser/browser", std::move(team), false, kNow);
}

// The destination is always `anything`, so the rule narrows only the app side; the origin is user
// unless given.
Rule appRule(Verdict verdict, AppMatch app, RuleOrigin origin = RuleOrigin::user) {
    return userRule(verdict, DestinationMatch::anything(), std::move(app), origin);
}

// The rule is taken by value, edited by `change` and returned, so a variant can be built inside an
// initializer.
template <class F>
Rule with(Rule rule, F change) {
    change(rule);
    return rule;
}

// Ids come out in the order the pointers are listed, which is the order the tests expect in
// `remove`.
std::vector<UUID> ids(std::initializer_list<const Rule*> rules) {
    std::vector<UUID> out;
    for (const Rule* r : rules) out.push_back(r->id);
    return out;
}

// An identifier rule carrying another team and a path rule on the app's path are both owned. A
// team rule and a managed identifier rule are neither owned nor mentioned. `setting` takes the
// first owned rule in list order, so `deny` decides even though `teamRule` and `managed` come
// earlier.
TEST(ApplicationRules, TheFirstOwnedRuleDecidesAndApplyReplacesEveryOwnedRule) {
    KnownApp app = browser();
    Rule deny = appRule(Verdict::deny, AppMatch::identifier(app.id, "OTHER")); // any team names the entry
    Rule allow = appRule(Verdict::allow, AppMatch::path(app.path));
    Rule teamRule = appRule(Verdict::allow, AppMatch::teamID("TEAMB"));
    Rule managed = appRule(Verdict::allow, AppMatch::identifier(app.id), RuleOrigin::managed);
    std::vector<Rule> rules{teamRule, managed, deny, allow};

    EXPECT_FALSE(app.owns(teamRule) || app.mentions(teamRule));
    EXPECT_FALSE(app.owns(managed) || app.mentions(managed));
    EXPECT_EQ(ApplicationRules::setting(app, rules), AppSetting::deny);

    // `apply` removes every owned rule in list order and adds one user rule naming the identifier
    // with the entry's own team.
    auto change = ApplicationRules::apply(AppSetting::allow, app, rules);
    EXPECT_EQ(change.remove, ids({&deny, &allow}));
    ASSERT_EQ(change.add.size(), 1u);
    const Rule& added = change.add[0];
    EXPECT_EQ(added.app, AppMatch::identifier(app.id, "TEAMB"));
    EXPECT_EQ(added.verdict, Verdict::allow);
    EXPECT_EQ(added.origin, RuleOrigin::user);
    EXPECT_TRUE(app.owns(added));

    // With no owned rules, applying `none` changes nothing. An entry with no team whose id is a
    // path gets a path rule instead.
    EXPECT_TRUE(ApplicationRules::apply(AppSetting::none, app, {teamRule}).isEmpty());
    KnownApp pathEntry("/usr/bin/tool", "tool", "/usr/bin/tool", std::nullopt, false, kNow);
    EXPECT_EQ(ApplicationRules::apply(AppSetting::deny, pathEntry, {}).add[0].app, AppMatch::path("/usr/bin/tool"));
    // Only these two rank values are fixed here.
    EXPECT_EQ(rank(AppSetting::none), 0);
    EXPECT_EQ(rank(AppSetting::deny), 2);
}

// `set` removes owned rules even when they are timed, until-quit or IPv6-only. It keeps rules
// narrowed by host, port or transport, and managed ones.
TEST(ApplicationRules, SetReplacesWholeApplicationRulesAndClearRemovesAllUserRules) {
    KnownApp app = browser();
    AppMatch named = AppMatch::identifier(app.id);
    Rule owned = appRule(Verdict::allow, named);
    Rule timed = with(appRule(Verdict::deny, named), [](Rule& r) { r.duration = RuleDuration::until(kNow + hours(1)); });
    Rule running = with(appRule(Verdict::deny, named), [](Rule& r) { r.duration = RuleDuration::untilAppQuits(5); });
    Rule v6 = with(appRule(Verdict::deny, named), [](Rule& r) { r.ipVersion = IPVersion::v6; });
    Rule toHost = userRule(Verdict::deny, DestinationMatch::host("a.example"), named);
    Rule toPort = with(appRule(Verdict::deny, named), [](Rule& r) { r.port = 443; });
    Rule overUDP = with(appRule(Verdict::deny, named), [](Rule& r) { r.transport = Transport::udp(); });
    Rule managed = appRule(Verdict::deny, named, RuleOrigin::managed);
    std::vector<Rule> rules{owned, timed, running, v6, toHost, toPort, overUDP, managed};

    // An until-quit duration yields one rule per number listed (11, 12, 13), each replacing the 0
    // in the requested duration; an empty list yields no change at all.
    auto change = ApplicationRules::set(Verdict::allow, RuleDuration::untilAppQuits(0), {11, 12, 13}, app, rules);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->remove, ids({&owned, &timed, &running, &v6}));
    ASSERT_EQ(change->add.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(change->add[i].duration, RuleDuration::untilAppQuits(11 + static_cast<int>(i)));
    EXPECT_FALSE(ApplicationRules::set(Verdict::allow, RuleDuration::untilAppQuits(0), {}, app, rules));

    // A dated duration is kept as given.
    auto until = ApplicationRules::set(Verdict::deny, RuleDuration::until(kNow), {11}, app, rules);
    ASSERT_EQ(until->add.size(), 1u);
    EXPECT_EQ(until->add[0].duration, RuleDuration::until(kNow));

    // `clear` removes every user rule that owns or mentions the app, including the host-, port-
    // and transport-narrowed ones, and keeps only the managed rule.
    EXPECT_EQ(ApplicationRules::clear(app, rules).remove, ids({&owned, &timed, &running, &v6, &toHost, &toPort, &overUDP}));
}

// Apps are grouped by team and the entry with no team is dropped. Rules come out sorted by team,
// so A comes before B although `b1` is listed first. Each note names the first app of its team in
// input order (`B One`, not `B Two`). Only `oldB` is removed: `bHost` narrows by host and
// `managedA` is managed.
TEST(ApplicationRules, SetDeveloperMakesOneRulePerTeamInTeamOrder) {
    KnownApp b1("b.one", "B One", "/b1", std::string("B"), false, kNow);
    KnownApp a("a.one", "A One", "/a", std::string("A"), false, kNow);
    KnownApp b2("b.two", "B Two", "/b2", std::string("B"), false, kNow);
    KnownApp loner("n.one", "None", "/n", std::nullopt, false, kNow);
    Rule oldB = appRule(Verdict::deny, AppMatch::teamID("B"));
    Rule bHost = userRule(Verdict::deny, DestinationMatch::host("x"), AppMatch::teamID("B"));
    Rule managedA = appRule(Verdict::deny, AppMatch::teamID("A"), RuleOrigin::managed);

    auto change = ApplicationRules::setDeveloper(Verdict::allow, {b1, a, b2, loner}, {oldB, bHost, managedA});
    EXPECT_EQ(change.remove, ids({&oldB}));
    ASSERT_EQ(change.add.size(), 2u);
    EXPECT_EQ(change.add[0].app, AppMatch::teamID("A"));
    EXPECT_EQ(change.add[0].note, "Developer of A One");
    EXPECT_EQ(change.add[1].app, AppMatch::teamID("B"));
    EXPECT_EQ(change.add[1].note, "Developer of B One");
    // If every app lacks a team, there is nothing to add or remove.
    EXPECT_TRUE(ApplicationRules::setDeveloper(Verdict::allow, {loner}, {oldB}).isEmpty());
}

// Rules that only mention the app are counted, each duplicate again, with a plural past one. An
// owned timed rule shows its verdict and duration, while a plain owned rule shows nothing and
// outranks a managed team deny. A team deny alone is named, but not for an entry without a team. A
// platform entry with no rules is allowed by default.
TEST(ApplicationRules, Notes) {
    KnownApp app = browser();
    AppMatch named = AppMatch::identifier(app.id);
    Rule toHost = userRule(Verdict::deny, DestinationMatch::host("a.example"), named);
    Rule running = with(appRule(Verdict::allow, named), [](Rule& r) { r.duration = RuleDuration::untilAppQuits(4); });
    Rule owned = appRule(Verdict::allow, named);
    Rule developerDeny = appRule(Verdict::deny, AppMatch::teamID("TEAMB"), RuleOrigin::managed);
    KnownApp platform("com.apple.x", "X", "/usr/libexec/x", std::nullopt, true, kNow);

    struct Case {
        KnownApp app;
        std::vector<Rule> rules;
        std::string expected;
    };
    const Case cases[] = {
        {app, {toHost}, "1 more rule"},
        {app, {toHost, toHost, toHost, toHost}, "4 more rules"},
        {app, {running}, "Allowed: until the app quits"},
        {app, {owned}, ""},
        {app, {developerDeny, owned}, ""},
        {app, {developerDeny}, "Denied by developer rule"},
        {browser(std::nullopt), {developerDeny}, ""},
        {platform, {}, "Allowed by default"},
    };
    for (const auto& c : cases) EXPECT_EQ(ApplicationRules::note(c.app, c.rules), c.expected) << c.expected;
}

// The constructor seeds stored entries; `add` of a known id returns `false` and adds nothing.
TEST(AppTally, MergeAddsNewEntriesAndCountsOnTopOfTheStoredBase) {
    KnownApp stored = browser();
    stored.hits = 100;
    stored.denied = 7;
    stored.lastConnection = kNow;
    AppTally tally({stored});
    EXPECT_FALSE(tally.add(browser()));
    EXPECT_EQ(tally.apps().size(), 1u);

    AppCount known{stored.id, "Browser", stored.path, std::string("TEAMB"), false, 5, 1, kNow + hours(1)};
    AppCount fresh{"/usr/bin/curl", "curl", "/usr/bin/curl", std::nullopt, false, 3, 2, kNow - hours(1)};
    // Counts are added on top of the stored base (100+5=105, 7+1=8), `baseHits` keeps 100 and the
    // later time wins. An unknown id is appended, its one time filling both date arguments and its
    // counts 3 and 2 coming with zero bases.
    EXPECT_TRUE(tally.merge({known, fresh}));
    ASSERT_EQ(tally.apps().size(), 2u);
    const KnownApp& merged = tally.apps()[0];
    EXPECT_EQ(merged.hits, 105);
    EXPECT_EQ(merged.denied, 8);
    EXPECT_EQ(merged.baseHits, 100);
    EXPECT_EQ(merged.lastConnection, kNow + hours(1));
    EXPECT_EQ(tally.apps()[1], KnownApp("/usr/bin/curl", "curl", "/usr/bin/curl", std::nullopt, false, kNow - hours(1),
                                        kNow - hours(1), 3, 2, 0, 0));

    // The same counts merged again change nothing and return `false`, so counts replace earlier
    // ones rather than accumulate.
    EXPECT_FALSE(tally.merge({known, fresh}));

    // The filter's counts grow; the base stays. An older time keeps the newer one.
    known.hits = 9;
    // One hour earlier than the stored time, so the stored time must stay.
    known.last = kNow;
    EXPECT_TRUE(tally.merge({known}));
    // 100+9, not 105+9: the new count replaces the earlier one on top of the unchanged base.
    EXPECT_EQ(tally.apps()[0].hits, 109);
    EXPECT_EQ(tally.apps()[0].lastConnection, kNow + hours(1));
    EXPECT_TRUE(tally.contains("/usr/bin/curl"));
}

// Missing `hits` and `denied` decode as 0 and are written back out. Missing bases and last
// connection stay absent and are not written. `firstSeen` is required, and with no connection
// `lastActivity` is `Date::min()`.
TEST(KnownApp, JSONFillsMissingCountsAndLeavesMissingBasesAbsent) {
    auto app = TervanquilIPC::decode<KnownApp>(
        R"({"id":"/usr/bin/tool","name":"tool","path":"/usr/bin/tool","isApple":false,"firstSeen":"2025-01-31T08:15:00Z"})");
    EXPECT_EQ(app, KnownApp("/usr/bin/tool", "tool", "/usr/bin/tool", std::nullopt, false, kNow));
    EXPECT_TRUE(app.usesPath());
    EXPECT_EQ(app.lastActivity(), Date::min());
    EXPECT_EQ(TervanquilIPC::encode(app),
              R"({"id":"\/usr\/bin\/tool","name":"tool","path":"\/usr\/bin\/tool","isApple":false,)"
              R"("firstSeen":"2025-01-31T08:15:00Z","hits":0,"denied":0})");

    KnownApp full = browser();
    full.lastConnection = kNow;
    full.baseHits = 4;
    full.baseDenied = 1;
    // Every optional field is set here, so the round trip checks that all of them are written and
    // read.
    EXPECT_EQ(TervanquilIPC::decode<KnownApp>(TervanquilIPC::encode(full)), full);
    EXPECT_THROW(TervanquilIPC::decode<KnownApp>(R"({"id":"x","name":"x","path":"/x","isApple":false})"), DecodingError);
}

} // namespace
} // namespace tervanquil

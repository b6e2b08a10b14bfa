/*
 * Runs FilterEngine::decide through a table that covers each filter mode against each rule
 * outcome: one matching verdict, conflicting rules and no rule, with the lifeline flag on or off.
 * Rules come from three origins (user, managed, baseline), and the cases show which origins each
 * mode heeds. kResolver and kPlain reach the same destination, but only kResolver's process is one
 * the lifeline lets through. Small helpers build the expected decisions, so each case states only
 * a verdict and a reason.
 */
#include "TervanquilCore/Model/FilterEngine.hpp"

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

// The fifth argument sets isApple. In the table the lifeline allows this flow but never kPlain.
const Flow kResolver = flow(Destination("ocsp.example", "1.2.3.4", 443),
                          process("/usr/lib/systemd/systemd-resolved", std::nullopt, "systemd-resolved", std::nullopt, true));
const Flow kPlain = flow(Destination("ocsp.example", "1.2.3.4", 443));

const auto kHost = DestinationMatch::host("ocsp.example");
const Rule kUserAllow = userRule(Verdict::allow, kHost);
const Rule kUserDeny = userRule(Verdict::deny, kHost);
const Rule kManagedAllow = userRule(Verdict::allow, kHost, AppMatch::any(), RuleOrigin::managed);
const Rule kManagedDeny = userRule(Verdict::deny, kHost, AppMatch::any(), RuleOrigin::managed);
const Rule kBaselineAllow = userRule(Verdict::allow, kHost, AppMatch::any(), RuleOrigin::baseline);

// wouldBe holds what a rule would have decided when the mode overrides it, as monitor-only does.
Decision allowBy(FilterMode::Kind kind, std::optional<Verdict> wouldBe = std::nullopt) {
    return Decision::settled(Verdict::allow, Reason::mode(kind), wouldBe);
}
Decision denyBy(FilterMode::Kind kind) { return Decision::settled(Verdict::deny, Reason::mode(kind)); }
// A rule decision gives the rule's id and origin as its reason.
Decision byRule(const Rule& r) { return Decision::settled(r.verdict, Reason::rule(r.id, r.origin)); }
const Decision kLifeline = Decision::settled(Verdict::allow, Reason::lifeline());

TEST(FilterEngine, DecidesEveryCellOfTheModeTable) {
    using K = FilterMode::Kind;
    struct Case {
        const char* what;
        FilterMode mode;
        std::vector<Rule> rules;
        const Flow* flow;
        bool lifeline;
        Decision expected;
    };
    const std::vector<Rule> conflict{kUserAllow, kUserDeny};
    // This is in the same order as conflict. The block-list case using it expects the deny to win
    // even though the allow comes first.
    const std::vector<Rule> conflictAllowFirst{kUserAllow, kUserDeny};
    // The table shows each mode's logic. Monitor-only always allows, but records a lone rule's
    // verdict as wouldBe. Ask follows a single matching rule, reports a conflict as such, and
    // otherwise prompts unless the lifeline applies. Allow-everything heeds only a managed deny.
    // Block-everything heeds only a managed allow, and a managed deny beats the lifeline. Block
    // list applies denies, and a managed allow hides a user deny. An allow-everything that ends at
    // kNow has already ended, so it prompts like ask.
    const Case cases[] = {
        // monitor only
        {"monitor, verdict", FilterMode::monitorOnly(), {kUserDeny}, &kPlain, true, allowBy(K::monitorOnly, Verdict::deny)},
        {"monitor, conflict", FilterMode::monitorOnly(), conflict, &kPlain, true, allowBy(K::monitorOnly)},
        {"monitor, none", FilterMode::monitorOnly(), {}, &kResolver, true, allowBy(K::monitorOnly)},
        // ask
        {"ask, verdict", FilterMode::ask(), {kUserDeny}, &kResolver, true, byRule(kUserDeny)},
        {"ask, baseline verdict", FilterMode::ask(), {kBaselineAllow}, &kPlain, true, byRule(kBaselineAllow)},
        {"ask, conflict", FilterMode::ask(), conflict, &kResolver, true, Decision::conflict(conflict)},
        {"ask, none, lifeline", FilterMode::ask(), {}, &kResolver, true, kLifeline},
        {"ask, none, lifeline off", FilterMode::ask(), {}, &kResolver, false, Decision::needsPrompt()},
        {"ask, none, plain", FilterMode::ask(), {}, &kPlain, true, Decision::needsPrompt()},
        // allow everything
        {"allow, managed deny", FilterMode::allowEverything(), {kManagedDeny}, &kPlain, true, byRule(kManagedDeny)},
        {"allow, managed allow", FilterMode::allowEverything(), {kManagedAllow}, &kPlain, true, allowBy(K::allowEverything)},
        {"allow, user deny", FilterMode::allowEverything(), {kUserDeny}, &kPlain, true, allowBy(K::allowEverything)},
        {"allow, conflict", FilterMode::allowEverything(), conflict, &kPlain, true, allowBy(K::allowEverything)},
        {"allow, none", FilterMode::allowEverything(), {}, &kPlain, true, allowBy(K::allowEverything)},
        {"allow until now is ask", FilterMode::allowEverything(kNow), {}, &kPlain, true, Decision::needsPrompt()},
        {"allow until later", FilterMode::allowEverything(kNow + std::chrono::seconds(1)), {}, &kPlain, true,
         allowBy(K::allowEverything)},
        // block everything
        {"block, managed allow", FilterMode::blockEverything(), {kManagedAllow}, &kPlain, true, byRule(kManagedAllow)},
        {"block, managed deny beats lifeline", FilterMode::blockEverything(), {kManagedDeny}, &kResolver, true,
         byRule(kManagedDeny)},
        {"block, user allow", FilterMode::blockEverything(), {kUserAllow}, &kPlain, true, denyBy(K::blockEverything)},
        {"block, user allow, lifeline", FilterMode::blockEverything(), {kUserAllow}, &kResolver, true, kLifeline},
        {"block, conflict, lifeline", FilterMode::blockEverything(), conflict, &kResolver, true, kLifeline},
        {"block, conflict", FilterMode::blockEverything(), conflict, &kPlain, true, denyBy(K::blockEverything)},
        {"block, none, lifeline", FilterMode::blockEverything(), {}, &kResolver, true, kLifeline},
        {"block, none, lifeline off", FilterMode::blockEverything(), {}, &kResolver, false, denyBy(K::blockEverything)},
        // block list
        {"list, user deny", FilterMode::blockList(), {kUserDeny}, &kPlain, true, byRule(kUserDeny)},
        {"list, baseline allow", FilterMode::blockList(), {kBaselineAllow}, &kPlain, true, allowBy(K::blockList)},
        {"list, managed allow hides user deny", FilterMode::blockList(), {kUserDeny, kManagedAllow}, &kPlain, true,
         allowBy(K::blockList)},
        {"list, conflict", FilterMode::blockList(), conflictAllowFirst, &kPlain, true, byRule(kUserDeny)},
        {"list, none", FilterMode::blockList(), {}, &kResolver, true, allowBy(K::blockList)},
    };
    for (const auto& c : cases) {
        // The lifeline flag and the current time are passed in, so timed modes and rule expiry
        // depend only on kNow.
        EXPECT_EQ(FilterEngine::decide(*c.flow, c.mode, c.rules, c.lifeline, kNow), c.expected) << c.what;
    }
}

TEST(FilterEngine, ExpiredRulesTakePartInNoMode) {
    // A rule whose end equals now counts as expired.
    Rule expired = kUserDeny;
    expired.duration = RuleDuration::until(kNow);
    // Had the expired deny counted, monitor-only would carry wouldBe deny and the block list would
    // deny.
    EXPECT_EQ(FilterEngine::decide(kPlain, FilterMode::monitorOnly(), {expired}, true, kNow),
              allowBy(FilterMode::Kind::monitorOnly));
    EXPECT_EQ(FilterEngine::decide(kPlain, FilterMode::blockList(), {expired}, true, kNow),
              allowBy(FilterMode::Kind::blockList));
}

} // namespace
} // namespace tervanquil

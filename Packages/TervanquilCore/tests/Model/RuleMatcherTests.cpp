/*
 * Tests RuleMatcher::evaluate on hand-built lists: no active match gives none, and matches are
 * ranked by origin tier, then specificity, with ties ending as the first agreeing rule, a conflict
 * or a denial. A process that no longer runs the file at its path must meet only that path's
 * denials, checked through the list and through RuleIndex alike. The last test fixes the JSON
 * shape of Reason by encoding and decoding each case with TervanquilIPC and checking which
 * malformed inputs throw DecodingError.
 */
#include "TervanquilCore/Model/RuleMatcher.hpp"
#include "TervanquilCore/Model/ClaimedPath.hpp"
#include "TervanquilCore/Model/Reason.hpp"
#include "TervanquilCore/Model/RuleIndex.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
using Outcome = RuleMatcher::Outcome;
namespace IPC = TervanquilIPC;

// Shared flow for the ranking cases, with kHost naming its exact host and kDomain its parent
// domain, so host rules are more specific than domain rules here.
const Flow kFlow = flowTo("mail.example.com", "10.0.0.1", 443);
const auto kHost = DestinationMatch::host("mail.example.com");
const auto kDomain = DestinationMatch::domain("example.com");

TEST(RuleMatcher, NothingActiveAndMatchingGivesNone) {
    EXPECT_EQ(RuleMatcher::evaluate(kFlow, {}, kNow), Outcome::none());
    Rule expiring = userRule(Verdict::deny, kHost);
    // Expires at kNow and so takes no part; the other rule's host "x" does not match either,
    // leaving none.
    expiring.duration = RuleDuration::until(kNow);
    EXPECT_EQ(RuleMatcher::evaluate(kFlow, {expiring, userRule(Verdict::deny, DestinationMatch::host("x"))}, kNow),
              Outcome::none());
}

TEST(RuleMatcher, RanksTiersThenSpecificity) {
    // userRule takes verdict, destination, application and origin, in that order.
    Rule managedAny = userRule(Verdict::allow, DestinationMatch::anything(), AppMatch::any(), RuleOrigin::managed);
    Rule userHostDeny = userRule(Verdict::deny, kHost);
    Rule userDomainAllow = userRule(Verdict::allow, kDomain);
    Rule userHostAllow = userRule(Verdict::allow, kHost);
    Rule userHostAllow2 = userRule(Verdict::allow, kHost);
    Rule baselineAllow = userRule(Verdict::allow, kHost, AppMatch::any(), RuleOrigin::baseline);
    Rule managedHostAllow = userRule(Verdict::allow, kHost, AppMatch::any(), RuleOrigin::managed);
    Rule managedHostDeny = userRule(Verdict::deny, kHost, AppMatch::any(), RuleOrigin::managed);
    Rule managedHostDeny2 = userRule(Verdict::deny, kHost, AppMatch::any(), RuleOrigin::managed);
    Rule baselineDeny = userRule(Verdict::deny, kHost, AppMatch::any(), RuleOrigin::baseline);

    struct Case {
        const char* what;
        std::vector<Rule> rules;
        Outcome expected;
    };
    // Managed rules outrank user rules whatever their specificity; baseline rules decide only when
    // no user rule matches, even a less specific one; disagreeing equals in the user tier give a
    // conflict listing the tied rules in list order, while in the managed and baseline tiers they
    // give a denial by the first denying rule.
    const Case cases[] = {
        {"managed beats a more specific user rule", {userHostDeny, managedAny},
         Outcome::decided(Verdict::allow, managedAny.id, RuleOrigin::managed)},
        {"equal user rules disagree", {userHostAllow, userHostDeny}, Outcome::conflict({userHostAllow, userHostDeny})},
        {"a less specific rule is no party", {userDomainAllow, userHostAllow, userHostDeny},
         Outcome::conflict({userHostAllow, userHostDeny})},
        {"more specific user rule wins", {userDomainAllow, userHostDeny},
         Outcome::decided(Verdict::deny, userHostDeny.id, RuleOrigin::user)},
        {"agreeing ties report the first", {userHostAllow2, userHostAllow},
         Outcome::decided(Verdict::allow, userHostAllow2.id, RuleOrigin::user)},
        {"managed disagreement denies", {managedHostAllow, managedHostDeny, managedHostDeny2},
         Outcome::decided(Verdict::deny, managedHostDeny.id, RuleOrigin::managed)},
        {"baseline disagreement denies", {baselineAllow, baselineDeny},
         Outcome::decided(Verdict::deny, baselineDeny.id, RuleOrigin::baseline)},
        {"baseline only without others", {baselineAllow, userDomainAllow},
         Outcome::decided(Verdict::allow, userDomainAllow.id, RuleOrigin::user)},
        {"baseline alone decides", {baselineAllow}, Outcome::decided(Verdict::allow, baselineAllow.id, RuleOrigin::baseline)},
    };
    for (const auto& c : cases) EXPECT_EQ(RuleMatcher::evaluate(kFlow, c.rules, kNow), c.expected) << c.what;
}

// A process that no longer runs the file at its path (replaced by an
// update, renamed over by its user, mounted over elsewhere) still meets the
// path's denials, by the list and by the index alike, and none of its
// allowances.
TEST(RuleMatcher, APathsDenialsButNotItsAllowancesHoldForAProcessThatLeftItsFile) {
    const std::string tool = "/usr/bin/tool";
    // The fixture suffix notTheFileAtPath marks the process as no longer running the file at tool.
    const Flow left = flow(Destination("mail.example.com", "10.0.0.1", 443),
                           process(tool + std::string(notTheFileAtPath)));
    const Rule deny = userRule(Verdict::deny, DestinationMatch::anything(), AppMatch::path(tool));
    const Rule denyHost = userRule(Verdict::deny, kHost, AppMatch::path(tool));
    const Rule allow = userRule(Verdict::allow, DestinationMatch::anything(), AppMatch::path(tool));
    const Rule allowHost = userRule(Verdict::allow, kHost, AppMatch::path(tool));
    // "/usr/bin/to" is a text prefix of the tool's path, so the expected none shows path rules
    // compare the whole path.
    const Rule denyOther = userRule(Verdict::deny, DestinationMatch::anything(), AppMatch::path("/usr/bin/to"));
    const Rule managedAllow =
        userRule(Verdict::allow, DestinationMatch::anything(), AppMatch::path(tool), RuleOrigin::managed);
    struct Case {
        const char* what;
        std::vector<Rule> rules;
        Outcome expected;
    };
    // An allowance alone yields none, and a user denial still decides against a more specific or a
    // managed allowance, so the path's allowances take no part at all.
    const Case cases[] = {
        {"the path's denial", {deny}, Outcome::decided(Verdict::deny, deny.id, RuleOrigin::user)},
        {"a denial filed by its destination", {denyHost}, Outcome::decided(Verdict::deny, denyHost.id, RuleOrigin::user)},
        {"no allowance", {allow}, Outcome::none()},
        {"a more specific allowance does not outrank the denial", {allowHost, deny},
         Outcome::decided(Verdict::deny, deny.id, RuleOrigin::user)},
        {"a managed allowance does not cover it either", {managedAllow, deny},
         Outcome::decided(Verdict::deny, deny.id, RuleOrigin::user)},
        {"another path's denial", {denyOther}, Outcome::none()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RuleMatcher::evaluate(left, c.rules, kNow), c.expected) << c.what;
        // The same expectations must hold when the rules are reached through an index.
        EXPECT_EQ(RuleMatcher::evaluate(left, RuleIndex(c.rules), kNow), c.expected) << c.what << ", by the index";
    }
    // claimedPath gives nothing for a process still running the file at its path.
    EXPECT_EQ(claimedPath(process(tool)), std::nullopt) << "a process at its path claims nothing more";
}

// Each Reason encodes as one key naming its case, with an object of positional "_0", "_1" fields;
// every shape must also decode back to an equal value.
TEST(Reason, JSONShapes) {
    auto id = *UUID::parse("00000000-0000-0000-0000-0000000000AB");
    struct Case {
        Reason reason;
        const char* json;
    };
    const Case cases[] = {
        {Reason::rule(id, RuleOrigin::user), R"({"rule":{"_0":"00000000-0000-0000-0000-0000000000AB","_1":"user"}})"},
        {Reason::mode(FilterMode::Kind::blockList), R"({"mode":{"_0":"blockList"}})"},
        {Reason::lifeline(), R"({"lifeline":{}})"},
        {Reason::managedNoPrompt(), R"({"managedNoPrompt":{}})"},
        {Reason::noPromptApp(), R"({"noPromptApp":{}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IPC::encode(c.reason), c.json);
        EXPECT_EQ(IPC::decode<Reason>(c.json), c.reason);
    }
    // Two top-level keys must be rejected with the kInvalidNumberOfKeys message, and decode must
    // throw rather than return.
    try {
        IPC::decode<Reason>(R"({"lifeline":{},"unlocked":{}})");
        ADD_FAILURE();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.what(), kInvalidNumberOfKeys);
    }
    // A malformed UUID, a missing "_1", a mode name in the wrong case and an array instead of an
    // object each throw.
    for (const char* bad : {R"({"rule":{"_0":"nope","_1":"user"}})", R"({"rule":{"_0":"00000000-0000-0000-0000-0000000000AB"}})",
                            R"({"mode":{"_0":"Ask"}})", R"({"unlocked":[]})"}) {
        EXPECT_THROW(IPC::decode<Reason>(bad), DecodingError) << bad;
    }
    // Fields inside the unlocked object are ignored, so it still decodes to Reason::unlocked().
    EXPECT_EQ(IPC::decode<Reason>(R"({"unlocked":{"x":1}})"), Reason::unlocked());
}

} // namespace
} // namespace tervanquil

#include "TervanquilCore/Model/RuleSimulation.hpp"

#include "../Support/ModelFixtures.hpp"

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

ConnectionRecord recorded(ProcessIdentity proc, Destination destination, Verdict stored) {
    // The stored verdict is what the replay compares against to count changes; the last field is
    // left empty.
    return ConnectionRecord{flow(std::move(destination), std::move(proc)), stored, Reason::promptAnswer(), std::nullopt};
}

ConnectionRecord recorded(std::optional<std::string> host, Verdict stored, ProcessIdentity proc = process()) {
    return recorded(std::move(proc), Destination(std::move(host), "10.0.0.1", 443), stored);
}

TEST(RuleSimulation, NoRecordsGiveAnEmptyResult) {
    // No records give a result equal to a default SimulationResult, with no affected applications.
    auto result = RuleSimulation::run({}, {}, FilterMode::ask(), true, kNow);
    EXPECT_EQ(result, SimulationResult{});
    EXPECT_TRUE(result.affectedApps().empty());
}

TEST(RuleSimulation, CountsPerModeAddUpToTheTotal) {
    std::vector<ConnectionRecord> records{recorded("a.example", Verdict::allow), recorded("b.example", Verdict::deny),
                                          recorded("c.example", Verdict::deny)};

    // Ask mode with no rules: every record would ask, and none is counted as allowed, denied,
    // changed or a conflict.
    auto asked = RuleSimulation::run(records, {}, FilterMode::ask(), false, kNow);
    EXPECT_EQ(asked.total, 3);
    EXPECT_EQ(asked.wouldAsk, 3);
    EXPECT_EQ(asked.allowed + asked.denied + asked.changed + asked.conflicts, 0);

    // Monitor-only allows all three; two count as changed because b and c were stored as denied.
    auto monitored = RuleSimulation::run(records, {}, FilterMode::monitorOnly(), false, kNow);
    EXPECT_EQ(monitored.allowed, 3);
    EXPECT_EQ(monitored.changed, 2);

    // Two equally specific user rules that disagree: a conflict, also counted as a question.
    std::vector<Rule> disagreeing{userRule(Verdict::allow, DestinationMatch::host("a.example")),
                                  userRule(Verdict::deny, DestinationMatch::host("a.example")),
                                  userRule(Verdict::deny, DestinationMatch::host("b.example"))};
    // a.example hits the disagreeing pair (a conflict and a question), b.example is denied as
    // before, and c.example has no rule and is asked, giving wouldAsk 2.
    auto mixed = RuleSimulation::run(records, disagreeing, FilterMode::ask(), false, kNow);
    EXPECT_EQ(mixed.conflicts, 1);
    EXPECT_EQ(mixed.wouldAsk, 2);
    EXPECT_EQ(mixed.denied, 1);
    EXPECT_EQ(mixed.changed, 0); // b was denied before as well; questions never count as changes
    // All records share the fixture process, so they fall into one application.
    ASSERT_EQ(mixed.apps.size(), 1u);
    EXPECT_EQ(mixed.apps[0].wouldAsk, 2);
    EXPECT_EQ(mixed.apps[0].denied, 1);
}

// A record the filter booked for a flood of flows replays as all of them, in
// the totals and in its application's share.
TEST(RuleSimulation, ACountedRecordCountsEveryFlowItStandsFor) {
    auto flood = recorded("b.example", Verdict::allow);
    // The record stands for 4812 flows seen over eight seconds.
    flood.flowCount = 4812;
    flood.lastDate = flood.flow.date + std::chrono::seconds(8);
    std::vector<ConnectionRecord> records{recorded("a.example", Verdict::allow), flood};
    std::vector<Rule> rules{userRule(Verdict::deny, DestinationMatch::host("b.example")),
                            userRule(Verdict::allow, DestinationMatch::host("a.example"))};

    // Total 1 + 4812 = 4813; every flow of b.example is now denied where its record stored allow,
    // so all 4812 count as changed.
    auto result = RuleSimulation::run(records, rules, FilterMode::ask(), false, kNow);
    EXPECT_EQ(result.total, 4813);
    EXPECT_EQ(result.allowed, 1);
    EXPECT_EQ(result.denied, 4812);
    EXPECT_EQ(result.changed, 4812);
    ASSERT_EQ(result.apps.size(), 1u);
    EXPECT_EQ(result.apps[0].total, 4813);
    EXPECT_EQ(result.apps[0].denied, 4812);

    // With no rules each of the 4813 flows would ask.
    auto asked = RuleSimulation::run(records, {}, FilterMode::ask(), false, kNow);
    EXPECT_EQ(asked.wouldAsk, 4813);
}

TEST(RuleSimulation, KeepsTheFirstFiveDistinctDeniedDestinations) {
    std::vector<ConnectionRecord> records;
    // Ten records over six distinct hosts, plus h1 without port and a record with no destination
    // at all: 12 denials, but only h1 to h5 are kept, in first-seen order.
    const char* hosts[] = {"h1", "h2", "h1", "h3", "h4", "h5", "h6", "h2", "h6", "h1"};
    for (const char* host : hosts) records.push_back(recorded(host, Verdict::allow));
    records.push_back(recorded(process(), Destination("h1", std::nullopt, std::nullopt), Verdict::allow));
    records.push_back(recorded(process(), Destination(std::nullopt, std::nullopt, std::nullopt), Verdict::allow));

    auto result = RuleSimulation::run(records, {userRule(Verdict::deny)}, FilterMode::ask(), false, kNow);
    ASSERT_EQ(result.apps.size(), 1u);
    EXPECT_EQ(result.apps[0].denied, 12);
    EXPECT_EQ(result.apps[0].deniedDestinations,
              (std::vector<std::string>{"h1:443", "h2:443", "h3:443", "h4:443", "h5:443"}));

    // "h1" without port and "h1:443" are kept as two entries, so distinctness goes by the
    // formatted text; an empty destination reads "unknown".
    auto few = RuleSimulation::run({records[10], records[0], records[11]}, {userRule(Verdict::deny)},
                                   FilterMode::ask(), false, kNow);
    EXPECT_EQ(few.apps[0].deniedDestinations, (std::vector<std::string>{"h1", "h1:443", "unknown"}));

    // An IPv6 address is bracketed before its port.
    auto v6 = RuleSimulation::run({recorded(process(), Destination(std::nullopt, "fd00:231::2", 80), Verdict::allow)},
                                  {userRule(Verdict::deny)}, FilterMode::ask(), false, kNow);
    EXPECT_EQ(v6.apps[0].deniedDestinations, (std::vector<std::string>{"[fd00:231::2]:80"}));
}

TEST(RuleSimulation, GroupsByApplicationKeyAndSortsByImpactThenName) {
    // The two browser processes share an identifier, so they form one application keyed by it; the
    // others are keyed by their paths.
    auto curl = process("/usr/bin/curl");
    auto browserA = process("/opt/a/browser", std::string("org.example.browser"));
    auto browserB = process("/opt/b/other", std::string("org.example.browser"));
    auto zeta = process("/usr/bin/Zeta");
    auto alpha = process("/usr/bin/alpha");
    std::vector<ConnectionRecord> records{
        recorded("x", Verdict::allow, alpha), recorded("x", Verdict::allow, zeta),
        recorded("x", Verdict::allow, browserA), recorded("bad", Verdict::allow, browserB),
        recorded("y", Verdict::allow, curl), recorded("y", Verdict::allow, curl),
    };
    std::vector<Rule> rules{userRule(Verdict::deny, DestinationMatch::host("bad")),
                            userRule(Verdict::allow, DestinationMatch::host("x")),
                            userRule(Verdict::allow, DestinationMatch::host("y"))};
    // The browser group holds the one denial and comes first; curl follows with two records; Zeta
    // sorts before alpha, as upper-case Z precedes lower-case a in a case-sensitive comparison.
    auto result = RuleSimulation::run(records, rules, FilterMode::ask(), false, kNow);

    std::vector<std::string> order;
    for (const auto& app : result.apps) order.push_back(app.id + "=" + app.name);
    EXPECT_EQ(order, (std::vector<std::string>{"org.example.browser=browser", "/usr/bin/curl=curl",
                                               "/usr/bin/Zeta=Zeta", "/usr/bin/alpha=alpha"}));
    // Only the browser group is affected, with both of its records counted.
    ASSERT_EQ(result.affectedApps().size(), 1u);
    EXPECT_EQ(result.affectedApps()[0].total, 2);
}

} // namespace
} // namespace tervanquil

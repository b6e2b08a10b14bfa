/*
 * Checks the fixed demonstration data that DemoData builds: identifiers numbered in a fixed
 * pattern, rules, history and applications that agree with one another, dates counted back from
 * one reference moment, and an inventory that reads as a Linux machine once NetworkSummary groups
 * it. Repeated calls must give equal data, apart from the creation and gathering dates. The last
 * test runs this same test binary again as a child with chosen arguments. In the child, a static
 * initializer prints whether DemoData::enabled() is true and exits before any test runs, so the
 * parent reads the answer from the child's output.
 */
#include "TervanquilCore/Engine/DemoData.hpp"

#include "TervanquilCore/Records/NetworkSummary.hpp"

#include "../Records/CommandOutput.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>

namespace tervanquil {
namespace {

using std::chrono::seconds;

// Builds the identifier the demo data gives item number `number`: a 24-character prefix and then
// the number padded to twelve digits. So 10 gives ...-000000000010 and 1000 gives
// ...-000000001000, 36 characters in all, which fit the 40-byte buffer with the terminator.
std::string demoID(int number) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", number);
    return text;
}

TEST(DemoData, StableIdentifiersAndRepeatableReads) {
    const auto rules = DemoData::rules();
    ASSERT_EQ(rules.size(), 10u);
    // Rules are numbered from 1, so rule i carries demoID(i + 1).
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rules[i].id.string(), demoID(i + 1));
    // Spells one identifier out in full, so the padding is checked without relying on demoID.
    EXPECT_EQ(rules[9].id.string(), "00000000-0000-4000-8000-000000000010");

    const auto history = DemoData::history();
    ASSERT_EQ(history.size(), 90u);
    // History records take numbers 1000 to 1089, a block apart from the rules.
    for (int i = 0; i < 90; ++i) EXPECT_EQ(history[i].flow.id.string(), demoID(1000 + i));

    // Each call builds the data anew, and equal results show that it depends on nothing left over
    // from an earlier call.
    EXPECT_EQ(DemoData::history(), history);
    EXPECT_EQ(DemoData::apps(), DemoData::apps());
    auto again = DemoData::rules();
    // Between two calls only createdAt may differ, so it is copied across before the whole lists
    // are compared.
    for (size_t i = 0; i < rules.size(); ++i) again[i].createdAt = rules[i].createdAt;
    EXPECT_EQ(again, rules);
    auto first = DemoData::inventory();
    auto second = DemoData::inventory();
    first.gathered = second.gathered;
    EXPECT_TRUE(first == second) << "only the gathered date may differ";
}

TEST(DemoData, RulesAreAsListed) {
    const auto rules = DemoData::rules();
    // Rules are tallied by origin; the status below must report the managed count.
    const int managed = static_cast<int>(std::count_if(rules.begin(), rules.end(), [](const Rule& r) { return r.origin == RuleOrigin::managed; }));
    const int baseline = static_cast<int>(std::count_if(rules.begin(), rules.end(), [](const Rule& r) { return r.origin == RuleOrigin::baseline; }));
    EXPECT_EQ(managed, 3);
    EXPECT_EQ(baseline, 1);
    for (const auto& rule : rules) {
        EXPECT_EQ(rule.duration, RuleDuration::always());
        EXPECT_FALSE(rule.ipVersion || rule.transport);
        // Only the rule at index 5 is a port range (20 to 21), and every other rule leaves portTo
        // empty.
        EXPECT_EQ(rule.portTo.has_value(), rule.id == rules[5].id);
    }
    EXPECT_EQ(rules[2].note, "Known tracker");
    EXPECT_EQ(rules[4].port, 23);
    EXPECT_EQ(rules[4].note, "No Telnet");
    EXPECT_EQ(rules[5].port, 20);
    EXPECT_EQ(rules[5].portTo, 21);
    EXPECT_EQ(rules[5].note, "No FTP");
    EXPECT_EQ(rules[7].note, "Not allowed at work");
    EXPECT_EQ(rules[8].app, AppMatch::apple());
    EXPECT_EQ(rules[8].note, "The distribution's own programs");
    EXPECT_EQ(rules[3].port, 443);

    const auto status = DemoData::status();
    // The status must agree with the rules: ruleCount is all 10 rules and managedRuleCount is the
    // 3 managed ones counted above.
    EXPECT_EQ(status.ruleCount, static_cast<std::int64_t>(rules.size()));
    EXPECT_EQ(status.managedRuleCount, managed);
    EXPECT_EQ(status.mode, FilterMode::ask());
    EXPECT_EQ(status.policy, PromptPolicy(30, Verdict::deny));
    EXPECT_EQ(status.flowsDecided, 18420);
    EXPECT_EQ(status.extensionVersion, "59");
    EXPECT_EQ(status.startedAfterBoot, 41.0);
    EXPECT_TRUE(status.appConnected && status.endUserVisible && status.historyAllowed);
    EXPECT_FALSE(status.managedPolicy || status.modeLocked || status.unlockAvailable || status.blockNotices);
    EXPECT_FALSE(status.unlockedUntil.has_value());
}

TEST(DemoData, HistoryAgreesWithTheRules) {
    const auto rules = DemoData::rules();
    const auto history = DemoData::history();
    int allowed = 0;
    int promptAnswers = 0;
    std::set<std::string> hosts;
    std::set<std::string> applications;
    for (size_t i = 0; i < history.size(); ++i) {
        const auto& record = history[i];
        // A flow without a host counts as the empty string, so it still adds one entry to the host
        // set.
        hosts.insert(record.flow.destination.host.value_or(""));
        applications.insert(record.flow.process.appKey());
        if (record.verdict == Verdict::allow) ++allowed;
        EXPECT_EQ(record.flow.transport, Transport::tcp());
        EXPECT_FALSE(record.wouldBe.has_value());
        // Records not decided by a rule must be prompt answers, and they fall where i % 13 is 11:
        // at 11, 24, 37, 50, 63, 76 and 89, which is seven of the 90 records and matches
        // promptAnswers below.
        if (record.reason.kind != Reason::Kind::rule) {
            EXPECT_EQ(record.reason, Reason::promptAnswer()) << i;
            EXPECT_EQ(i % 13, 11u);
            ++promptAnswers;
            continue;
        }
        // A rule decision must name an existing rule, carry that rule's origin and verdict, and
        // that rule must really match the flow.
        auto rule = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.id == record.reason.ruleID; });
        ASSERT_NE(rule, rules.end()) << i;
        EXPECT_EQ(record.reason.origin, rule->origin) << i;
        EXPECT_EQ(record.verdict, rule->verdict) << i;
        EXPECT_TRUE(rule->matches(record.flow)) << i << " " << *record.flow.destination.host;
    }
    // 56 allowed and 34 denied make up the 90 records.
    EXPECT_EQ(allowed, 56);
    EXPECT_EQ(static_cast<int>(history.size()) - allowed, 34);
    EXPECT_EQ(promptAnswers, 7);
    EXPECT_EQ(hosts.size(), 13u);
    EXPECT_EQ(applications.size(), 9u);
}

TEST(DemoData, DatesCountBackFromOneMoment) {
    // The clock is read before and after, so the reference moment must not lie past the latest
    // reading.
    const auto before = std::chrono::system_clock::now();
    const auto history = DemoData::history();
    const auto apps = DemoData::apps();
    ASSERT_TRUE(apps[0].lastConnection.has_value());
    // The first app's last connection is 120 seconds before the reference moment, so adding 120
    // recovers that moment.
    const Date reference = *apps[0].lastConnection + seconds(120);
    EXPECT_LE(reference, std::max(before, std::chrono::system_clock::now()));
    // History is newest first: record 0 is 12 seconds old and each later record is 39 seconds
    // older, so record 89 is 12 + 89 × 39 = 3483 seconds old.
    EXPECT_EQ(history.front().flow.date, reference - seconds(12));
    EXPECT_EQ(history.back().flow.date, reference - seconds(3483));
    for (size_t i = 1; i < history.size(); ++i) {
        EXPECT_EQ(history[i - 1].flow.date - history[i].flow.date, seconds(39));
    }
    for (const auto& app : apps) {
        // 1,209,600 seconds is fourteen days, the same for every app.
        EXPECT_EQ(app.firstSeen, reference - seconds(1'209'600));
        EXPECT_EQ(app.lastConnection, reference - seconds(120));
    }
}

TEST(DemoData, ApplicationsOnePerProcess) {
    const auto apps = DemoData::apps();
    ASSERT_EQ(apps.size(), 9u);
    std::set<std::string> ids;
    for (const auto& app : apps) ids.insert(app.id);
    EXPECT_EQ(ids.size(), 9u);

    // Expected hits and denials for each app, in the order apps() returns them.
    const std::pair<std::int64_t, std::int64_t> tallies[] = {{5210, 0}, {2140, 0}, {3120, 0}, {860, 0}, {2760, 12},
                                                             {640, 0},  {410, 410}, {95, 51},  {38, 38}};
    for (size_t i = 0; i < apps.size(); ++i) {
        EXPECT_EQ(apps[i].hits, tallies[i].first) << i;
        EXPECT_EQ(apps[i].denied, tallies[i].second) << i;
        EXPECT_FALSE(apps[i].baseHits || apps[i].baseDenied);
    }

    // The command-line tool, eighth: named by its package.
    const auto history = DemoData::history();
    // History record 8 comes from the command-line tool. It has no bundle ID, so its app entry is
    // keyed by its signing ID and named after the last component of its path.
    const auto& tool = history[8].flow.process;
    ASSERT_FALSE(tool.bundleID.has_value());
    EXPECT_EQ(apps[7].id, *tool.signingID);
    EXPECT_EQ(apps[7].name, lastPathComponent(tool.path));
    // An rfind from position 0 tests whether the path begins with /usr/bin/.
    EXPECT_EQ(apps[7].path.rfind("/usr/bin/", 0), 0u);

    const auto& updater = apps[8];
    // A vendor's program: under /opt, no team on Linux.
    EXPECT_EQ(updater.path, "/opt/updater/Updater");
    EXPECT_EQ(updater.teamID, std::nullopt);
    EXPECT_EQ(updater.name, "Updater");
}

TEST(DemoData, InventoryAsTheReportShowsIt) {
    const auto inventory = DemoData::inventory();
    // NetworkSummary turns the raw inventory into the grouped entries the report shows.
    NetworkSummary summary(inventory);
    // Linux's words and shapes throughout: netfilter hooks, systemd units,
    // an interface named as Linux names it.
    ASSERT_EQ(summary.contentFilters.size(), 3u);
    EXPECT_EQ(summary.contentFilters[0].name, "Tervanquil network filter (inet tervanquil output)");
    EXPECT_EQ(summary.contentFilters[1].detail.at("provider"), "queue 3");
    EXPECT_EQ(summary.contentFilters[2].detail.at("type"), "inspector");
    EXPECT_TRUE(summary.vpns.empty()); // a VPN service, but no VPN configuration
    ASSERT_EQ(summary.systemExtensions.size(), 3u);
    EXPECT_EQ(summary.systemExtensions[0].name, "Tervanquil network filter");
    EXPECT_EQ(summary.systemExtensions[0].detail.at("state"), "active running");
    EXPECT_EQ(summary.proxy.at("not_proxied"), "*.local, 169.254/16, 10.0.0.0/8");
    EXPECT_EQ(summary.proxy.count("auto_discovery"), 0u);
    ASSERT_EQ(summary.dnsResolvers.size(), 3u);
    EXPECT_EQ(summary.dnsResolvers[1].detail.at("domain"), "local");
    // The raw inventory does list a VPN service, in state Disconnected.
    EXPECT_EQ(inventory.vpns.at(0).state, "Disconnected");
    EXPECT_EQ(inventory.applicationFirewall, true);
    EXPECT_EQ(inventory.interfaceLabels.at("wlp2s0"), "Wi-Fi");
    for (const auto& extension : inventory.extensions) {
        // Extensions are named as systemd units, ending in .service, with "-" in place of a team.
        EXPECT_TRUE(extension.bundleID.ends_with(".service")) << extension.bundleID;
        EXPECT_EQ(extension.teamID, "-");
    }
}

// When EnabledOnlyForTheWholeArgument runs this binary again with chosen
// arguments, the child only reports what it sees and ends before any test runs.
[[maybe_unused]] const bool demoDataProbeChild = [] {
    // Without the variable this is an ordinary test run, and the initializer does nothing.
    if (!std::getenv("TERVANQUIL_DEMO_DATA_PROBE")) return false;
    std::cout << "demo-data enabled: " << DemoData::enabled() << std::endl;
    // std::_Exit ends the process at once, without static destructors or the test runner, so only
    // the printed line reaches the parent.
    std::_Exit(0);
}();

TEST(DemoData, EnabledOnlyForTheWholeArgument) {
    // This process was started without --demo-data, so demo data is off here.
    EXPECT_FALSE(DemoData::enabled());
    // /proc/self/exe names the running executable, so the child is this same test binary.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The flag counts only as a whole argument, whether alone or among others; a value after = or
    // extra characters after the name leave it off.
    const std::pair<const char*, const char*> cases[] = {
        {"--demo-data", "demo-data enabled: 1"},
        {"--light --demo-data --show", "demo-data enabled: 1"},
        {"--demo-data=yes", "demo-data enabled: 0"},
        {"--demo-data-x", "demo-data enabled: 0"},
    };
    for (const auto& [arguments, expected] : cases) {
        // The variable sends the child down the probe path, and its output is searched for the
        // expected line.
        auto output = testing::commandOutput("TERVANQUIL_DEMO_DATA_PROBE=1 " + self + " " + arguments);
        EXPECT_NE(output.find(expected), std::string::npos) << arguments << "\n" << output;
    }
}

} // namespace
} // namespace tervanquil

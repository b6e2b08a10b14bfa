/*
 * Tests the standard rule groups: the titles and rule counts of the groups in `all()` and
 * `protocols()`, and that repeated calls return identical rules, ids included. They check that
 * `defaults()` are the first two groups' rules and match the rule store's baseline seed, and the
 * fields of every rule in the remaining groups. The last test runs FilterModel::addMissing against
 * the fake filter through FilterModelFixture, to show that only rules not already present are
 * added.
 */
#include "TervanquilApp/Rules/StandardRule.hpp"

#include <gtest/gtest.h>

#include "Rules/RulesTestSupport.hpp"
#include "TervanquilCore/Model/RuleStore.hpp"

namespace tervanquil {
namespace {

// Collects the groups' titles in their order, so both order and wording are compared at once.
std::vector<std::string> titles(const std::vector<StandardRule>& groups) {
    std::vector<std::string> out;
    for (const auto& group : groups) out.push_back(group.title);
    return out;
}

TEST(StandardRule, GroupsTitlesAndSizes) {
    EXPECT_EQ(titles(StandardRule::all()),
              (std::vector<std::string>{"Allow Programs from the Distribution's Packages", "Allow Tervanquil Itself",
                                        "Allow Local Network for Every App", "Allow DNS for Every App",
                                        "Allow Time Sync (NTP) for Every App"}));
    EXPECT_EQ(titles(StandardRule::protocols()),
              (std::vector<std::string>{"Block IPv6 for Every App", "Block Telnet for Every App", "Block FTP for Every App",
                                        "Block SSH for Every App", "Block File Sharing (SMB, AFP, NFS) for Every App",
                                        "Block Remote Desktop (RDP, VNC) for Every App"}));
    std::vector<std::size_t> sizes;
    for (const auto& g : StandardRule::all()) sizes.push_back(g.rules.size());
    // The local network group holds six ranges: four IPv4 and two IPv6.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 6, 1, 1}));
    sizes.clear();
    for (const auto& g : StandardRule::protocols()) sizes.push_back(g.rules.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 1, 1, 4, 2}));
}

TEST(StandardRule, BuiltOnceWithStableIdentifiers) {
    const std::vector<StandardRule> first = StandardRule::all();
    const std::vector<StandardRule> protocols = StandardRule::protocols();
    // Rules are compared whole, ids included, so equal results show the groups are built once
    // rather than with new ids on each call.
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(StandardRule::all()[i].rules, first[i].rules);
    for (std::size_t i = 0; i < protocols.size(); ++i) EXPECT_EQ(StandardRule::protocols()[i].rules, protocols[i].rules);

    // The defaults are the first two groups' very rules.
    const auto defaults = StandardRule::defaults();
    ASSERT_EQ(defaults.size(), 3u);
    EXPECT_EQ(defaults[0], first[0].rules[0]);
    EXPECT_EQ(defaults[1], first[1].rules[0]);
    EXPECT_EQ(defaults[2], first[1].rules[1]);
}

TEST(StandardRule, DefaultsAreTheRuleStoresSeed) {
    // Only the target and note are compared with the seed, so the date passed in does not affect
    // the result.
    const auto seed = BaselineRules::defaults(currentDate());
    const auto defaults = StandardRule::defaults();
    ASSERT_EQ(defaults.size(), seed.size());
    for (std::size_t i = 0; i < seed.size(); ++i) {
        EXPECT_TRUE(defaults[i].sameTarget(seed[i]));
        EXPECT_EQ(defaults[i].note, seed[i].note);
        // Defaults are baseline rules, while the other groups' rules, checked below, are user
        // rules.
        EXPECT_EQ(defaults[i].origin, RuleOrigin::baseline);
        EXPECT_EQ(defaults[i].verdict, Verdict::allow);
    }
    // One package ships the application and the filter.
    EXPECT_EQ(defaults[1].app, AppMatch::identifier("tervanquil"));
    EXPECT_EQ(defaults[2].app, AppMatch::identifier("tervanquil"));
}

// Every rule of every group, as (group, port, portTo, transport, ip version, destination, verdict, note).
TEST(StandardRule, RulesOfEachGroup) {
    struct Case {
        std::string title;
        std::size_t index;
        Verdict verdict;
        std::optional<std::int64_t> port, portTo;
        std::optional<Transport> transport;
        std::optional<IPVersion> ipVersion;
        DestinationMatch destination;
        std::string note;
    };
    // Each case names its group by title and its rule by index. The first two groups are not
    // listed here, since their rules are the defaults checked above.
    const auto any = DestinationMatch::anything();
    const auto tcp = Transport::tcp();
    const Case cases[] = {
        {"Allow Local Network for Every App", 0, Verdict::allow, {}, {}, {}, {}, DestinationMatch::network("10.0.0.0/8"), "Local network"},
        {"Allow Local Network for Every App", 1, Verdict::allow, {}, {}, {}, {}, DestinationMatch::network("172.16.0.0/12"), "Local network"},
        {"Allow Local Network for Every App", 2, Verdict::allow, {}, {}, {}, {}, DestinationMatch::network("192.168.0.0/16"), "Local network"},
        {"Allow Local Network for Every App", 3, Verdict::allow, {}, {}, {}, {}, DestinationMatch::network("169.254.0.0/16"), "Local network"},
        {"Allow Local Network for Every App", 4, Verdict::allow, {}, {}, {}, {}, DestinationMatch::network("fe80::/10"), "Local network"},
        {"Allow Local Network for Every App", 5, Verdict::allow, {}, {}, {}, {}, DestinationMatch::network("fc00::/7"), "Local network"},
        {"Allow DNS for Every App", 0, Verdict::allow, 53, {}, {}, {}, any, "DNS lookups"},
        {"Allow Time Sync (NTP) for Every App", 0, Verdict::allow, 123, {}, Transport::udp(), {}, any, "Network time"},
        {"Block IPv6 for Every App", 0, Verdict::deny, {}, {}, {}, IPVersion::v6, any, "No IPv6"},
        {"Block Telnet for Every App", 0, Verdict::deny, 23, {}, tcp, {}, any, "Telnet"},
        {"Block FTP for Every App", 0, Verdict::deny, 20, 21, tcp, {}, any, "FTP"},
        {"Block SSH for Every App", 0, Verdict::deny, 22, {}, tcp, {}, any, "SSH"},
        {"Block File Sharing (SMB, AFP, NFS) for Every App", 0, Verdict::deny, 139, {}, tcp, {}, any, "SMB"},
        {"Block File Sharing (SMB, AFP, NFS) for Every App", 1, Verdict::deny, 445, {}, tcp, {}, any, "SMB"},
        {"Block File Sharing (SMB, AFP, NFS) for Every App", 2, Verdict::deny, 548, {}, tcp, {}, any, "AFP"},
        {"Block File Sharing (SMB, AFP, NFS) for Every App", 3, Verdict::deny, 2049, {}, {}, {}, any, "NFS"},
        {"Block Remote Desktop (RDP, VNC) for Every App", 0, Verdict::deny, 3389, {}, {}, {}, any, "RDP"},
        {"Block Remote Desktop (RDP, VNC) for Every App", 1, Verdict::deny, 5900, {}, tcp, {}, any, "VNC"},
    };
    // Searches both lists by title and returns null when no group has it.
    auto find = [](const std::string& title) -> const StandardRule* {
        for (const auto* groups : {&StandardRule::all(), &StandardRule::protocols()})
            for (const auto& group : *groups)
                if (group.title == title) return &group;
        return nullptr;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title + " #" + std::to_string(c.index));
        const StandardRule* group = find(c.title);
        ASSERT_TRUE(group);
        // A case past the end of its group fails here instead of reading out of range.
        ASSERT_LT(c.index, group->rules.size());
        const Rule& rule = group->rules[c.index];
        // Rules from these groups join as the user's own rules, for any app and with no time
        // limit.
        EXPECT_EQ(rule.origin, RuleOrigin::user);
        EXPECT_EQ(rule.verdict, c.verdict);
        EXPECT_EQ(rule.app, AppMatch::any());
        EXPECT_EQ(rule.destination, c.destination);
        EXPECT_EQ(rule.port, c.port);
        EXPECT_EQ(rule.portTo, c.portTo);
        EXPECT_EQ(rule.transport, c.transport);
        EXPECT_EQ(rule.ipVersion, c.ipVersion);
        EXPECT_EQ(rule.duration, RuleDuration::always());
        EXPECT_EQ(rule.note, c.note);
    }
}

using StandardRuleAdding = testing::FilterModelFixture;

// Starts with the distribution's rule removed and an allow for Telnet present. The defaults are
// then added twice, followed by the Telnet deny.
TEST_F(StandardRuleAdding, AGroupAddsOnlyWhatIsMissingAndNothingTheSecondTime) {
    // The user removed the rule for the distribution's programs; an allow for
    // Telnet is there.
    auto seed = StandardRule::defaults();
    seed.erase(seed.begin());
    // A copy with a fresh id and the opposite verdict, so it shares the Telnet deny's target but
    // not its verdict.
    Rule telnet = StandardRule::protocols()[1].rules[0];
    telnet.id = UUID::random();
    telnet.verdict = Verdict::allow;
    seed.push_back(telnet);
    loadRules(seed);

    // Of the three defaults, only the distribution's rule is missing, so a single addition is
    // expected.
    model.addMissing(StandardRule::defaults());
    ASSERT_TRUE(runUntil([&] { return model.rules().size() == 4; }));
    EXPECT_EQ(filter.count("addRule"), 1);
    // The added rule is appended at the end and matches the distribution's programs.
    EXPECT_EQ(model.rules().back().app, AppMatch::apple());

    // Once all defaults are present, a second call makes no further addition.
    model.addMissing(StandardRule::defaults());
    settle();
    EXPECT_EQ(filter.count("addRule"), 1);

    // The deny goes in beside the allow of the same target.
    model.addMissing(StandardRule::protocols()[1].rules);
    ASSERT_TRUE(runUntil([&] { return model.rules().size() == 5; }));
    EXPECT_EQ(model.rules().back().verdict, Verdict::deny);
}

} // namespace
} // namespace tervanquil

/*
 * Builds the named groups of ready-made rules the application offers, allow groups in all() and
 * block groups in protocols(), each a title paired with its rules. Each group list is built on its
 * first call and cached in a function-local static, so every rule keeps the id and creation date
 * of that first build. defaults() returns the first two groups of all(). Those two groups are the
 * rule store's baseline seed, split into the packages rule and the rest.
 */
#include "TervanquilApp/Rules/StandardRule.hpp"

#include "TervanquilCore/Model/RuleStore.hpp"
#include "TervanquilCore/Model/ServiceCatalog.hpp"

namespace tervanquil {

namespace {

// Starts every hand-made rule here with a fresh random id on each call, a user origin, any app,
// any destination and no expiry. Callers then narrow the destination, port, transport or IP
// version.
Rule everyApp(Verdict verdict, std::string note, Date now) {
    Rule rule;
    rule.id = UUID::random();
    rule.origin = RuleOrigin::user;
    rule.verdict = verdict;
    rule.app = AppMatch::any();
    rule.destination = DestinationMatch::anything();
    rule.duration = RuleDuration::always();
    rule.createdAt = now;
    rule.note = std::move(note);
    return rule;
}

// Every name used here is in the catalogue; a missing one is a programming
// error that the tests catch.
std::vector<Rule> blockServices(std::initializer_list<const char*> names, Date now) {
    std::vector<Rule> rules;
    for (const char* name : names) {
        const Service* service = ServiceCatalog::service(name);
        // A name the catalogue lacks is skipped, so the group simply has fewer rules, or none if
        // every name is missing.
        if (!service) continue;
        // Each service expands into deny rules for any app, with both optional arguments left
        // empty. Their creation date is replaced with the shared build date, so all rules of a
        // group carry one date.
        for (Rule& rule : service->rules(Verdict::deny, AppMatch::any(), std::nullopt, std::nullopt)) {
            rule.createdAt = now;
            rules.push_back(std::move(rule));
        }
    }
    return rules;
}

std::vector<StandardRule> makeAll() {
    const Date now = currentDate();
    // The first two groups are the rule store's own seed, so "Restore Default
    // Rules" puts back exactly what a new installation starts with.
    std::vector<Rule> baseline = BaselineRules::defaults(now);
    // The first baseline rule alone forms the packages group and every later one forms the
    // program's own group, so the baseline must hold at least one rule.
    std::vector<Rule> packages(baseline.begin(), baseline.begin() + 1);
    std::vector<Rule> itself(baseline.begin() + 1, baseline.end());

    std::vector<Rule> local;
    // Each address block gets its own allow rule, six in all, listed under one title.
    for (const char* network : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "fe80::/10", "fc00::/7"}) {
        Rule rule = everyApp(Verdict::allow, "Local network", now);
        rule.destination = DestinationMatch::network(network);
        local.push_back(std::move(rule));
    }
    // DNS is matched on port 53 alone, over any transport; network time is matched on port 123
    // over UDP only.
    Rule dns = everyApp(Verdict::allow, "DNS lookups", now);
    dns.port = 53;
    Rule time = everyApp(Verdict::allow, "Network time", now);
    time.port = 123;
    time.transport = Transport::udp();

    return {
        {"Allow Programs from the Distribution's Packages", std::move(packages)},
        {"Allow Tervanquil Itself", std::move(itself)},
        {"Allow Local Network for Every App", std::move(local)},
        {"Allow DNS for Every App", {std::move(dns)}},
        {"Allow Time Sync (NTP) for Every App", {std::move(time)}},
    };
}

std::vector<StandardRule> makeProtocols() {
    const Date now = currentDate();
    Rule noIPv6 = everyApp(Verdict::deny, "No IPv6", now);
    noIPv6.ipVersion = IPVersion::v6;
    return {
        {"Block IPv6 for Every App", {std::move(noIPv6)}},
        {"Block Telnet for Every App", blockServices({"Telnet"}, now)},
        {"Block FTP for Every App", blockServices({"FTP"}, now)},
        {"Block SSH for Every App", blockServices({"SSH"}, now)},
        {"Block File Sharing (SMB, AFP, NFS) for Every App", blockServices({"SMB", "AFP", "NFS"}, now)},
        {"Block Remote Desktop (RDP, VNC) for Every App", blockServices({"RDP", "VNC"}, now)},
    };
}

} // namespace

const std::vector<StandardRule>& StandardRule::all() {
    static const std::vector<StandardRule> groups = makeAll();
    return groups;
}

const std::vector<StandardRule>& StandardRule::protocols() {
    static const std::vector<StandardRule> groups = makeProtocols();
    return groups;
}

std::vector<Rule> StandardRule::defaults() {
    std::vector<Rule> rules;
    const auto& groups = all();
    // Only the first two groups, the baseline seed, are copied. The size check also stops early if
    // all() ever holds fewer groups.
    for (std::size_t i = 0; i < groups.size() && i < 2; ++i)
        rules.insert(rules.end(), groups[i].rules.begin(), groups[i].rules.end());
    return rules;
}

} // namespace tervanquil

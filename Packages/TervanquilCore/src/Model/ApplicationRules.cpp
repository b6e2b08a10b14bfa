/*
 * Computes the rule changes behind per-app settings, and the short note shown for each app. Each
 * operation reads the current rules and returns a RuleChange of ids to remove and rules to add,
 * leaving the list itself unchanged. New rules come from newRule as user rules for any
 * destination, with a fresh id and creation time. Which rules concern an app is decided by
 * KnownApp's owns, mentions and isNamedBy.
 */
#include "TervanquilCore/Model/ApplicationRules.hpp"

#include "TervanquilCore/Model/Descriptions.hpp"

#include <algorithm>

namespace tervanquil {

// The enumerator's underlying value, so comparing ranks follows declaration order.
int rank(AppSetting setting) { return static_cast<int>(setting); }

namespace ApplicationRules {

namespace {

Rule newRule(Verdict verdict, AppMatch app, RuleDuration duration, std::optional<std::string> note = std::nullopt) {
    Rule rule;
    rule.id = UUID::random();
    rule.origin = RuleOrigin::user;
    rule.verdict = verdict;
    rule.app = std::move(app);
    rule.destination = DestinationMatch::anything();
    rule.duration = duration;
    rule.createdAt = currentDate();
    rule.note = std::move(note);
    return rule;
}

// Checks only destination kind and port; ipVersion and transport do not matter here.
bool coversAnyDestination(const Rule& rule) {
    return rule.destination.kind == DestinationMatch::Kind::anything && !rule.port;
}

template <class Pred>
std::vector<UUID> idsWhere(const std::vector<Rule>& rules, Pred pred) {
    std::vector<UUID> ids;
    for (const auto& rule : rules)
        if (pred(rule)) ids.push_back(rule.id);
    return ids;
}

const char* verdictWord(Verdict verdict) { return verdict == Verdict::deny ? "Denied" : "Allowed"; }

} // namespace

AppSetting setting(const KnownApp& app, const std::vector<Rule>& rules) {
    // The first owned rule in list order decides; later owned rules with another verdict are not
    // consulted.
    auto owned = std::find_if(rules.begin(), rules.end(), [&](const Rule& rule) { return app.owns(rule); });
    if (owned == rules.end()) return AppSetting::none;
    return owned->verdict == Verdict::deny ? AppSetting::deny : AppSetting::allow;
}

std::string note(const KnownApp& app, const std::vector<Rule>& rules) {
    std::vector<const Rule*> mentioned;
    for (const auto& rule : rules)
        if (app.mentions(rule)) mentioned.push_back(&rule);

    // A single rule covering every destination gives a line such as "Denied: until the app quits";
    // any other single rule gives "1 more rule".
    if (mentioned.size() == 1) {
        const Rule& rule = *mentioned.front();
        if (coversAnyDestination(rule))
            return std::string(verdictWord(rule.verdict)) + ": " + lowercased(durationSummary(rule));
        return "1 more rule";
    }
    // For example, three mentioned rules give "3 more rules".
    if (mentioned.size() > 1) return std::to_string(mentioned.size()) + " more rules";

    if (setting(app, rules) != AppSetting::none) return "";
    if (app.isApple) return "Allowed by default";
    if (app.teamID) {
        for (const auto& rule : rules) {
            // Takes the first team rule in list order with an anything destination; unlike
            // coversAnyDestination, the port is not checked.
            if (rule.app.kind == AppMatch::Kind::team && rule.app.value == *app.teamID &&
                rule.destination.kind == DestinationMatch::Kind::anything)
                return std::string(verdictWord(rule.verdict)) + " by developer rule";
        }
    }
    return "";
}

RuleChange apply(AppSetting setting, const KnownApp& app, const std::vector<Rule>& rules) {
    RuleChange change;
    // Removes every owned rule whatever its origin; none adds nothing, so only the removal
    // happens.
    change.remove = idsWhere(rules, [&](const Rule& rule) { return app.owns(rule); });
    if (setting != AppSetting::none) {
        change.add.push_back(newRule(setting == AppSetting::deny ? Verdict::deny : Verdict::allow, app.appMatch(),
                                     RuleDuration::always()));
    }
    return change;
}

std::optional<RuleChange> set(Verdict verdict, const RuleDuration& duration, const std::vector<std::int32_t>& pids,
                              const KnownApp& app, const std::vector<Rule>& rules) {
    bool forRunningOnly = duration.kind == RuleDuration::Kind::untilAppQuits;
    // Nothing to change when a rule for running processes is asked for but no pid is given.
    if (forRunningOnly && pids.empty()) return std::nullopt;
    RuleChange change;
    // Only user rules that name the app, cover any destination and have no transport are replaced.
    change.remove = idsWhere(rules, [&](const Rule& rule) {
        return rule.origin == RuleOrigin::user && app.isNamedBy(rule) && coversAnyDestination(rule) && !rule.transport;
    });
    if (forRunningOnly) {
        // One rule per pid, each ending with its own process.
        for (auto pid : pids) change.add.push_back(newRule(verdict, app.appMatch(), RuleDuration::untilAppQuits(pid)));
    } else {
        change.add.push_back(newRule(verdict, app.appMatch(), duration));
    }
    return change;
}

RuleChange clear(const KnownApp& app, const std::vector<Rule>& rules) {
    RuleChange change;
    // Removes every user rule that names the app, whatever its destination.
    change.remove = idsWhere(rules, [&](const Rule& rule) { return rule.origin == RuleOrigin::user && app.isNamedBy(rule); });
    return change;
}

RuleChange setDeveloper(Verdict verdict, const std::vector<KnownApp>& apps, const std::vector<Rule>& rules) {
    std::vector<std::string> teams;
    for (const auto& app : apps)
        if (app.teamID) teams.push_back(*app.teamID);
    // Sorted and deduplicated so each team gets exactly one new rule; apps without a teamID
    // contribute nothing.
    std::sort(teams.begin(), teams.end());
    teams.erase(std::unique(teams.begin(), teams.end()), teams.end());

    RuleChange change;
    for (const auto& team : teams) {
        auto removed = idsWhere(rules, [&](const Rule& rule) {
            return rule.origin == RuleOrigin::user && rule.app.kind == AppMatch::Kind::team &&
                   rule.app.value == team && coversAnyDestination(rule);
        });
        change.remove.insert(change.remove.end(), removed.begin(), removed.end());
        // Always found, because every team came from apps; the note uses the name of the first app
        // with that team.
        auto first = std::find_if(apps.begin(), apps.end(), [&](const KnownApp& app) { return app.teamID == team; });
        change.add.push_back(newRule(verdict, AppMatch::teamID(team), RuleDuration::always(), "Developer of " + first->name));
    }
    return change;
}

} // namespace ApplicationRules

} // namespace tervanquil

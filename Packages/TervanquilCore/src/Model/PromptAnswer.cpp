/*
 * Turns a user's answer to a connection prompt into a rule. makeRule reads the flow's process and
 * destination and picks the app match and destination match the chosen scope calls for. It then
 * fills in a fresh id, user origin, the verdict and a duration from the lifetime.
 * registrableDomain cuts a host name down to the part a domain-scoped rule matches, and toJson and
 * fromJson round-trip the three answer fields.
 */
#include "TervanquilCore/Model/PromptAnswer.hpp"

#include "TervanquilCore/Model/IPAddress.hpp"

#include <algorithm>
#include <vector>

namespace tervanquil {

namespace {

// Prefers the bundle id, then the signing id, each paired with the team when known, and falls back
// to the executable path only when both are absent.
AppMatch ownApp(const ProcessIdentity& process) {
    if (process.bundleID) return AppMatch::identifier(*process.bundleID, process.teamID);
    if (process.signingID) return AppMatch::identifier(*process.signingID, process.teamID);
    return AppMatch::path(process.path);
}

} // namespace

bool hostIsNumeric(const Flow& flow) {
    return flow.destination.host && isNumericAddress(*flow.destination.host);
}

std::optional<Rule> PromptAnswer::makeRule(const Flow& flow, Date now) const {
    // A once answer decides only the current flow and leaves no rule.
    if (lifetime == Lifetime::once) return std::nullopt;

    const auto& process = flow.process;
    const auto& destination = flow.destination;
    // The host name is preferred; a flow known only by address still gets a host rule on that
    // address.
    std::optional<std::string> target = destination.host ? destination.host : destination.address;
    const auto hostOrAnything = [&] {
        return target ? DestinationMatch::host(*target) : DestinationMatch::anything();
    };

    Scope effectiveScope = scope;
    if (hostIsNumeric(flow)) {
        if (scope == Scope::domain) effectiveScope = Scope::host;
        if (scope == Scope::anyAppDomain) effectiveScope = Scope::anyAppHost;
    }

    Rule rule;
    switch (effectiveScope) {
    case Scope::hostAndPort:
        rule.app = ownApp(process);
        rule.destination = hostOrAnything();
        rule.port = destination.port;
        break;
    case Scope::host:
        rule.app = ownApp(process);
        rule.destination = hostOrAnything();
        break;
    case Scope::domain:
        rule.app = ownApp(process);
        if (destination.host) {
            rule.destination = DestinationMatch::domain(registrableDomain(*destination.host));
        } else {
            rule.destination = destination.address ? DestinationMatch::host(*destination.address)
                                                   : DestinationMatch::anything();
        }
        break;
    case Scope::anything:
        rule.app = ownApp(process);
        rule.destination = DestinationMatch::anything();
        break;
    case Scope::team:
        // Scopes that need a missing piece yield no rule: team without a team id, any-app host
        // without a host or address, and any-app domain without a host name.
        if (!process.teamID) return std::nullopt;
        rule.app = AppMatch::teamID(*process.teamID);
        rule.destination = DestinationMatch::anything();
        break;
    case Scope::anyAppHost:
        if (!target) return std::nullopt;
        rule.app = AppMatch::any();
        rule.destination = DestinationMatch::host(*target);
        break;
    case Scope::anyAppDomain:
        if (!destination.host) return std::nullopt;
        rule.app = AppMatch::any();
        rule.destination = DestinationMatch::domain(registrableDomain(*destination.host));
        break;
    }
    rule.id = UUID::random();
    rule.origin = RuleOrigin::user;
    rule.verdict = verdict;
    // Lifetimes other than untilAppQuits make a permanent rule here; the quit case is tied to this
    // process's pid.
    rule.duration = lifetime == Lifetime::untilAppQuits ? RuleDuration::untilAppQuits(process.pid)
                                                        : RuleDuration::always();
    rule.createdAt = now;
    return rule;
}

std::string PromptAnswer::registrableDomain(std::string_view host) {
    std::vector<std::string_view> labels;
    size_t start = 0;
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        size_t end = dot == std::string_view::npos ? host.size() : dot;
        // Empty labels from doubled or trailing dots are dropped.
        if (end > start) labels.push_back(host.substr(start, end - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Names with one or two labels are returned unchanged, so "example.com" stays as given.
    if (labels.size() < 3) return std::string(host);

    static constexpr std::string_view secondLevel[] = {"co", "com", "org", "net", "gov", "ac"};
    std::string_view secondToLast = labels[labels.size() - 2];
    bool countryPair = labels.back().size() == 2 &&
                       std::find(std::begin(secondLevel), std::end(secondLevel), secondToLast) != std::end(secondLevel);
    size_t keep = countryPair ? 3 : 2;
    std::string domain;
    for (size_t i = labels.size() - keep; i < labels.size(); ++i) {
        if (!domain.empty()) domain += '.';
        domain += labels[i];
    }
    return domain;
}

Json toJson(const PromptAnswer& answer) {
    Json json = Json::object();
    json["verdict"] = toJson(answer.verdict);
    json["lifetime"] = toJson(answer.lifetime);
    json["scope"] = toJson(answer.scope);
    return json;
}

void fromJson(const Json& json, PromptAnswer& out) {
    ObjectReader reader(json);
    out.verdict = reader.required<Verdict>("verdict");
    out.lifetime = reader.required<PromptAnswer::Lifetime>("lifetime");
    out.scope = reader.required<PromptAnswer::Scope>("scope");
}

} // namespace tervanquil

/*
 * Decides whether a rule applies to a flow and ranks rules by how narrow they are. AppMatch and
 * DestinationMatch each test one side of a flow. Rule::matches combines them with the optional
 * port range, IP version and transport, while specificity scores a rule so that narrower rules can
 * be preferred. sameTarget compares what two rules match, ignoring verdict and lifetime. The
 * toJson and fromJson pairs write each match and duration as a named enum case with a positional
 * "_0" or named payload.
 */
#include "TervanquilCore/Model/Rule.hpp"

#include "TervanquilCore/Model/ClaimedPath.hpp"
#include "TervanquilCore/Model/IPAddress.hpp"

#include <algorithm>

namespace tervanquil {

namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// App scores run from 5 for a path down to 0 for any app; an identifier bound to a team outranks a
// bare one.
int appScore(const AppMatch& app) {
    switch (app.kind) {
    case AppMatch::Kind::path: return 5;
    case AppMatch::Kind::identifier: return app.team ? 4 : 3;
    case AppMatch::Kind::team: return 2;
    case AppMatch::Kind::apple: return 1;
    case AppMatch::Kind::any: return 0;
    }
    return 0;
}

// Destination scores are multiples of ten, so even with port, IP version and transport added they
// stay under 100 and never outweigh one step of app score.
int destinationScore(const DestinationMatch& destination) {
    switch (destination.kind) {
    case DestinationMatch::Kind::host: return 30;
    case DestinationMatch::Kind::domain: return 20;
    case DestinationMatch::Kind::network: return 10;
    case DestinationMatch::Kind::anything: return 0;
    }
    return 0;
}

} // namespace

// Only 4 and 6 are valid; every other integer gives no version.
std::optional<IPVersion> ipVersionFromRawValue(std::int64_t value) {
    if (value == 4) return IPVersion::v4;
    if (value == 6) return IPVersion::v6;
    return std::nullopt;
}

std::string_view label(IPVersion version) { return version == IPVersion::v4 ? "IPv4" : "IPv6"; }

// A missing address matches neither version.
bool matches(IPVersion version, const std::optional<std::string>& address) {
    if (!address) return false;
    std::string lower = lowercased(*address);
    bool mappedIPv4 = lower.starts_with("::ffff:") && lower.find('.') != std::string::npos;
    bool isIPv6 = lower.find(':') != std::string::npos && !mappedIPv4;
    return version == IPVersion::v6 ? isIPv6 : !isIPv6;
}

bool AppMatch::matches(const ProcessIdentity& process) const {
    switch (kind) {
    case Kind::any: return true;
    case Kind::apple: return process.isApple;
    case Kind::team: return process.teamID && *process.teamID == value;
    case Kind::identifier: {
        bool identified = (process.bundleID && *process.bundleID == value) ||
                          (process.signingID && *process.signingID == value);
        if (!identified) return false;
        // With a team set, the process must also carry that exact team; without one, any team or
        // none passes.
        return !team || (process.teamID && *process.teamID == *team);
    }
    case Kind::path: return process.path == value;
    }
    return false;
}

bool DestinationMatch::matches(const Destination& destination) const {
    switch (kind) {
    case Kind::anything: return true;
    case Kind::domain: {
        if (!destination.host) return false;
        std::string wanted = Destination::normalize(value);
        // The dot prefix makes "example.com" match "api.example.com" but not "badexample.com".
        return *destination.host == wanted || endsWith(*destination.host, "." + wanted);
    }
    case Kind::host: {
        std::string wanted = Destination::normalize(value);
        // A host match accepts either the flow's host name or its literal address, compared
        // against the rule's normalised value.
        if (destination.host && *destination.host == wanted) return true;
        return destination.address && *destination.address == wanted;
    }
    case Kind::network:
        if (!destination.address) return false;
        // cidrContains returns no value when it cannot decide, and that counts as no match.
        return cidrContains(value, *destination.address).value_or(false);
    }
    return false;
}

bool Rule::matches(const Flow& flow) const {
    // A path's denial follows the program started from it even when the
    // process no longer runs the file there; its allowance never does.
    const bool deniesClaimedPath = verdict == Verdict::deny && app.kind == AppMatch::Kind::path &&
                                   claimedPath(flow.process) == std::string_view(app.value);
    // deniesClaimedPath lets a path deny rule catch a process whose path is the rule's path plus a
    // marker suffix; an allow rule still needs an exact path match.
    if (!app.matches(flow.process) && !deniesClaimedPath) return false;
    if (!destination.matches(flow.destination)) return false;
    if (port) {
        // portTo without port is ignored. With both set, the bounds may come in either order, so
        // port 8080 with portTo 8000 covers 8000 through 8080 inclusive.
        std::int64_t otherEnd = portTo.value_or(*port);
        std::int64_t lo = std::min(*port, otherEnd);
        std::int64_t hi = std::max(*port, otherEnd);
        const auto& flowPort = flow.destination.port;
        // A flow without a port never matches a rule that restricts ports.
        if (!flowPort || *flowPort < lo || *flowPort > hi) return false;
    }
    if (ipVersion && !tervanquil::matches(*ipVersion, flow.destination.address)) return false;
    if (transport && !(*transport == flow.transport)) return false;
    return true;
}

bool Rule::isActive(Date now) const {
    // Only until expires by time; always and untilAppQuits both count as active here.
    if (duration.kind == RuleDuration::Kind::until) return duration.date > now;
    return true;
}

int Rule::specificity() const {
    // A single port scores 3 and a range 2, so exact ports rank above ranges.
    int portScore = !port ? 0 : (portTo ? 2 : 3);
    // Example: a path rule for one host, one port, an IP version and a transport scores 500 + 30 +
    // 3 + 2 + 1 = 536.
    return 100 * appScore(app) + destinationScore(destination) + portScore + (ipVersion ? 2 : 0) +
           (transport ? 1 : 0);
}

// Id, origin, verdict, duration, creation time and note are left out, so two rules with opposite
// verdicts on the same traffic compare equal.
bool Rule::sameTarget(const Rule& other) const {
    return app == other.app && destination == other.destination && port == other.port &&
           portTo == other.portTo && ipVersion == other.ipVersion && transport == other.transport;
}

Json toJson(IPVersion version) { return Json(static_cast<int>(version)); }

void fromJson(const Json& json, IPVersion& out) {
    std::int64_t raw = 0;
    fromJson(json, raw);
    auto version = ipVersionFromRawValue(raw);
    // Integers other than 4 and 6 throw DecodingError naming the value.
    if (!version) throw DecodingError("Cannot initialize IPVersion from invalid Int value " + std::to_string(raw));
    out = *version;
}

Json toJson(const AppMatch& match) {
    switch (match.kind) {
    case AppMatch::Kind::any: return writeEnumCase("any");
    case AppMatch::Kind::apple: return writeEnumCase("apple");
    case AppMatch::Kind::team: return writeEnumCase("team", Json::object({{"_0", match.value}}));
    case AppMatch::Kind::identifier: {
        Json values = Json::object({{"_0", match.value}});
        setOptional(values, "team", match.team);
        return writeEnumCase("identifier", std::move(values));
    }
    case AppMatch::Kind::path: return writeEnumCase("path", Json::object({{"_0", match.value}}));
    }
    return {};
}

void fromJson(const Json& json, AppMatch& out) {
    auto found = readEnumCase(json, {"any", "apple", "team", "identifier", "path"});
    // Kind comes from the position in the name list, so the list order must match AppMatch::Kind;
    // any and apple carry no payload.
    out = AppMatch{static_cast<AppMatch::Kind>(found.index), {}, {}};
    if (out.kind == AppMatch::Kind::any || out.kind == AppMatch::Kind::apple) return;
    ObjectReader reader(found.values);
    out.value = reader.required<std::string>("_0");
    // The team field is read only for identifier matches.
    if (out.kind == AppMatch::Kind::identifier) out.team = reader.optional<std::string>("team");
}

Json toJson(const DestinationMatch& match) {
    // Names are indexed by Kind here and read back by position in fromJson, so both lists must
    // follow the enum order.
    static constexpr std::string_view names[] = {"anything", "domain", "host", "network"};
    auto name = names[static_cast<size_t>(match.kind)];
    if (match.kind == DestinationMatch::Kind::anything) return writeEnumCase(name);
    return writeEnumCase(name, Json::object({{"_0", match.value}}));
}

void fromJson(const Json& json, DestinationMatch& out) {
    auto found = readEnumCase(json, {"anything", "domain", "host", "network"});
    out = DestinationMatch{static_cast<DestinationMatch::Kind>(found.index), {}};
    if (out.kind != DestinationMatch::Kind::anything) out.value = ObjectReader(found.values).required<std::string>("_0");
}

Json toJson(const RuleDuration& duration) {
    switch (duration.kind) {
    case RuleDuration::Kind::always: return writeEnumCase("always");
    case RuleDuration::Kind::until: return writeEnumCase("until", Json::object({{"_0", toJson(duration.date)}}));
    case RuleDuration::Kind::untilAppQuits: return writeEnumCase("untilAppQuits", Json::object({{"pid", duration.pid}}));
    }
    return {};
}

void fromJson(const Json& json, RuleDuration& out) {
    auto found = readEnumCase(json, {"always", "until", "untilAppQuits"});
    // Index 2, untilAppQuits, takes the default branch and reads its pid.
    switch (found.index) {
    case 0: out = RuleDuration::always(); break;
    case 1: out = RuleDuration::until(ObjectReader(found.values).required<Date>("_0")); break;
    default: out = RuleDuration::untilAppQuits(ObjectReader(found.values).required<std::int32_t>("pid")); break;
    }
}

Json toJson(const Rule& rule) {
    Json json = Json::object();
    json["id"] = toJson(rule.id);
    json["origin"] = toJson(rule.origin);
    json["verdict"] = toJson(rule.verdict);
    json["app"] = toJson(rule.app);
    json["destination"] = toJson(rule.destination);
    setOptional(json, "port", rule.port);
    setOptional(json, "portTo", rule.portTo);
    setOptional(json, "ipVersion", rule.ipVersion);
    setOptional(json, "transport", rule.transport);
    json["duration"] = toJson(rule.duration);
    json["createdAt"] = toJson(rule.createdAt);
    setOptional(json, "note", rule.note);
    return json;
}

void fromJson(const Json& json, Rule& out) {
    ObjectReader reader(json);
    out.id = reader.required<UUID>("id");
    out.origin = reader.required<RuleOrigin>("origin");
    out.verdict = reader.required<Verdict>("verdict");
    out.app = reader.required<AppMatch>("app");
    out.destination = reader.required<DestinationMatch>("destination");
    out.port = reader.optional<std::int64_t>("port");
    out.portTo = reader.optional<std::int64_t>("portTo");
    out.ipVersion = reader.optional<IPVersion>("ipVersion");
    out.transport = reader.optional<Transport>("transport");
    out.duration = reader.required<RuleDuration>("duration");
    out.createdAt = reader.required<Date>("createdAt");
    out.note = reader.optional<std::string>("note");
}

} // namespace tervanquil

size_t std::hash<tervanquil::Rule>::operator()(const tervanquil::Rule& r) const noexcept {
    using tervanquil::hashCombine;
    size_t seed = 0;
    hashCombine(seed, r.id);
    hashCombine(seed, static_cast<int>(r.origin));
    hashCombine(seed, static_cast<int>(r.verdict));
    hashCombine(seed, r.app);
    hashCombine(seed, r.destination);
    hashCombine(seed, r.port);
    hashCombine(seed, r.portTo);
    // An absent IP version hashes as 0.
    hashCombine(seed, r.ipVersion.has_value() ? static_cast<int>(*r.ipVersion) : 0);
    hashCombine(seed, r.transport);
    hashCombine(seed, r.duration);
    hashCombine(seed, r.createdAt.time_since_epoch().count());
    hashCombine(seed, r.note);
    return seed;
}

#pragma once

#include "TervanquilCore/Model/Flow.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tervanquil {

// The tier a rule belongs to, in ranking order.
enum class RuleOrigin { managed, user, baseline };

template <>
struct RawValues<RuleOrigin> {
    static constexpr std::array<std::pair<RuleOrigin, std::string_view>, 3> table{{
        {RuleOrigin::managed, "managed"},
        {RuleOrigin::user, "user"},
        {RuleOrigin::baseline, "baseline"},
    }};
};

// Written in JSON as the number 4 or 6.
enum class IPVersion { v4 = 4, v6 = 6 };

inline constexpr std::array<IPVersion, 2> kAllIPVersions{IPVersion::v4, IPVersion::v6};
std::optional<IPVersion> ipVersionFromRawValue(std::int64_t value);
std::string_view label(IPVersion version); // "IPv4" or "IPv6"
// An IPv4 address in the mapped IPv6 form counts as IPv4; no address matches neither.
bool matches(IPVersion version, const std::optional<std::string>& address);

// The application side of a rule. Texts compare exactly.
struct AppMatch {
    enum class Kind { any, apple, team, identifier, path };

    Kind kind = Kind::any;
    std::string value;               // team, identifier or path
    std::optional<std::string> team; // identifier only

    static AppMatch any() { return {}; }
    static AppMatch apple() { return {Kind::apple, {}, {}}; }
    static AppMatch teamID(std::string team) { return {Kind::team, std::move(team), {}}; }
    static AppMatch identifier(std::string identifier, std::optional<std::string> team = std::nullopt) {
        return {Kind::identifier, std::move(identifier), std::move(team)};
    }
    static AppMatch path(std::string path) { return {Kind::path, std::move(path), {}}; }

    bool matches(const ProcessIdentity& process) const;

    bool operator==(const AppMatch&) const = default;
};

// The destination side of a rule. Host and domain values are normalised only
// when matching; the stored value stays as written.
struct DestinationMatch {
    enum class Kind { anything, domain, host, network };

    Kind kind = Kind::anything;
    std::string value;

    static DestinationMatch anything() { return {}; }
    static DestinationMatch domain(std::string domain) { return {Kind::domain, std::move(domain)}; }
    static DestinationMatch host(std::string host) { return {Kind::host, std::move(host)}; }
    static DestinationMatch network(std::string cidr) { return {Kind::network, std::move(cidr)}; }

    bool matches(const Destination& destination) const;

    bool operator==(const DestinationMatch&) const = default;
};

// How long a rule lasts.
struct RuleDuration {
    enum class Kind { always, until, untilAppQuits };

    Kind kind = Kind::always;
    Date date{};          // until only
    std::int32_t pid = 0; // untilAppQuits only

    static RuleDuration always() { return {}; }
    static RuleDuration until(Date date) { return {Kind::until, date, 0}; }
    static RuleDuration untilAppQuits(std::int32_t pid) { return {Kind::untilAppQuits, {}, pid}; }

    bool operator==(const RuleDuration&) const = default;
};

// One filter rule. Building one neither normalises nor validates: ports are
// not held to a range, portTo may be below port, texts may be empty.
struct Rule {
    UUID id;
    RuleOrigin origin = RuleOrigin::user;
    Verdict verdict = Verdict::allow;
    AppMatch app;
    DestinationMatch destination;
    std::optional<std::int64_t> port;
    std::optional<std::int64_t> portTo; // counts only while port is present
    std::optional<IPVersion> ipVersion;
    std::optional<Transport> transport; // absent: every transport
    RuleDuration duration;
    Date createdAt{};
    std::optional<std::string> note;

    // Application, destination, port range, IP version, transport; the
    // duration is not looked at (see isActive).
    bool matches(const Flow& flow) const;
    // An until-rule expires at the instant its date is reached.
    bool isActive(Date now) const;
    // 100 x app score + destination + port + IP version + transport, 0 to 536.
    int specificity() const;
    // Same app, destination, ports, IP version and transport, compared exactly.
    bool sameTarget(const Rule& other) const;

    bool operator==(const Rule&) const = default;
};

Json toJson(IPVersion version);
void fromJson(const Json& json, IPVersion& out);
Json toJson(const AppMatch& match);
void fromJson(const Json& json, AppMatch& out);
Json toJson(const DestinationMatch& match);
void fromJson(const Json& json, DestinationMatch& out);
Json toJson(const RuleDuration& duration);
void fromJson(const Json& json, RuleDuration& out);
Json toJson(const Rule& rule);
void fromJson(const Json& json, Rule& out);

} // namespace tervanquil

template <>
struct std::hash<tervanquil::AppMatch> {
    size_t operator()(const tervanquil::AppMatch& m) const noexcept {
        size_t seed = static_cast<size_t>(m.kind);
        tervanquil::hashCombine(seed, m.value);
        tervanquil::hashCombine(seed, m.team);
        return seed;
    }
};

template <>
struct std::hash<tervanquil::DestinationMatch> {
    size_t operator()(const tervanquil::DestinationMatch& m) const noexcept {
        size_t seed = static_cast<size_t>(m.kind);
        tervanquil::hashCombine(seed, m.value);
        return seed;
    }
};

template <>
struct std::hash<tervanquil::RuleDuration> {
    size_t operator()(const tervanquil::RuleDuration& d) const noexcept {
        size_t seed = static_cast<size_t>(d.kind);
        tervanquil::hashCombine(seed, d.date.time_since_epoch().count());
        tervanquil::hashCombine(seed, d.pid);
        return seed;
    }
};

template <>
struct std::hash<tervanquil::Rule> {
    size_t operator()(const tervanquil::Rule& r) const noexcept;
};

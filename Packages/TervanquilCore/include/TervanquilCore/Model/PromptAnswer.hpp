#pragma once

#include "TervanquilCore/Model/Rule.hpp"

#include <optional>
#include <string>

namespace tervanquil {

// What the user decided about a waiting connection.
struct PromptAnswer {
    enum class Lifetime { once, untilAppQuits, always };
    enum class Scope { hostAndPort, host, domain, anything, team, anyAppHost, anyAppDomain };

    Verdict verdict = Verdict::allow;
    Lifetime lifetime = Lifetime::once;
    Scope scope = Scope::hostAndPort;

    // The user rule the answer stands for, or nothing: lifetime once, or a
    // scope that cannot be formed for this flow. The application calls this
    // too, so both sides derive the same rule from the same answer. A host
    // that is a numeric address gets the host scope for the domain scopes:
    // the "domain" of 10.1.2.3 would be 2.3.
    std::optional<Rule> makeRule(const Flow& flow, Date now) const;

    // The last two labels, or three when the second-to-last is one of co,
    // com, org, net, gov, ac and the last has two characters. Fewer than three
    // labels: the text unchanged. No public-suffix list.
    static std::string registrableDomain(std::string_view host);

    bool operator==(const PromptAnswer&) const = default;
};

template <>
struct RawValues<PromptAnswer::Lifetime> {
    static constexpr std::array<std::pair<PromptAnswer::Lifetime, std::string_view>, 3> table{{
        {PromptAnswer::Lifetime::once, "once"},
        {PromptAnswer::Lifetime::untilAppQuits, "untilAppQuits"},
        {PromptAnswer::Lifetime::always, "always"},
    }};
};

template <>
struct RawValues<PromptAnswer::Scope> {
    static constexpr std::array<std::pair<PromptAnswer::Scope, std::string_view>, 7> table{{
        {PromptAnswer::Scope::hostAndPort, "hostAndPort"},
        {PromptAnswer::Scope::host, "host"},
        {PromptAnswer::Scope::domain, "domain"},
        {PromptAnswer::Scope::anything, "anything"},
        {PromptAnswer::Scope::team, "team"},
        {PromptAnswer::Scope::anyAppHost, "anyAppHost"},
        {PromptAnswer::Scope::anyAppDomain, "anyAppDomain"},
    }};
};

// Whether the domain scopes of this flow fall back to its host: the flow has
// a host name and that name is a numeric address.
bool hostIsNumeric(const Flow& flow);

Json toJson(const PromptAnswer& answer);
void fromJson(const Json& json, PromptAnswer& out);

} // namespace tervanquil

template <>
struct std::hash<tervanquil::PromptAnswer> {
    size_t operator()(const tervanquil::PromptAnswer& a) const noexcept {
        size_t seed = static_cast<size_t>(a.verdict);
        tervanquil::hashCombine(seed, static_cast<int>(a.lifetime));
        tervanquil::hashCombine(seed, static_cast<int>(a.scope));
        return seed;
    }
};

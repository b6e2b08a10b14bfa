#pragma once

#include "TervanquilCore/Model/Reason.hpp"

#include <optional>
#include <vector>

namespace tervanquil {

// What the per-mode decision answers for a flow. Never crosses a process
// boundary, so it has no JSON form.
struct Decision {
    enum class Kind { verdict, needsPrompt, conflict };

    Kind kind = Kind::needsPrompt;
    Verdict verdict = Verdict::allow;  // verdict only
    Reason reason;                     // verdict only
    std::optional<Verdict> wouldBe;    // verdict only: what the rules alone would give
    std::vector<Rule> rules;           // conflict only

    static Decision settled(Verdict verdict, Reason reason, std::optional<Verdict> wouldBe = std::nullopt) {
        return {Kind::verdict, verdict, reason, wouldBe, {}};
    }
    static Decision needsPrompt() { return {}; }
    static Decision conflict(std::vector<Rule> rules) {
        return {Kind::conflict, Verdict::allow, {}, std::nullopt, std::move(rules)};
    }

    bool operator==(const Decision&) const = default;
};

} // namespace tervanquil

template <>
struct std::hash<tervanquil::Decision> {
    size_t operator()(const tervanquil::Decision& d) const noexcept {
        size_t seed = static_cast<size_t>(d.kind);
        tervanquil::hashCombine(seed, static_cast<int>(d.verdict));
        tervanquil::hashCombine(seed, d.reason);
        tervanquil::hashCombine(seed, d.wouldBe.has_value() ? static_cast<int>(*d.wouldBe) + 1 : 0);
        for (const auto& rule : d.rules) tervanquil::hashCombine(seed, rule);
        return seed;
    }
};

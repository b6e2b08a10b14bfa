#pragma once

#include "TervanquilCore/Model/Verdict.hpp"

namespace tervanquil {

// How long the filter waits for an answer, and what applies when none comes.
struct PromptPolicy {
    double timeout = 30; // seconds
    Verdict fallback = Verdict::deny;

    PromptPolicy() = default;
    // Stores at least 0.1 s; a time-out that is not a number becomes 0.1.
    // Decoding stores the values as they stand, without this floor.
    PromptPolicy(double timeout, Verdict fallback);

    bool operator==(const PromptPolicy&) const = default;
};

Json toJson(const PromptPolicy& policy);
void fromJson(const Json& json, PromptPolicy& out);

} // namespace tervanquil

template <>
struct std::hash<tervanquil::PromptPolicy> {
    size_t operator()(const tervanquil::PromptPolicy& p) const noexcept {
        size_t seed = std::hash<double>{}(p.timeout);
        tervanquil::hashCombine(seed, static_cast<int>(p.fallback));
        return seed;
    }
};

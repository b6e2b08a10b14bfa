#pragma once

#include "TervanquilCore/Model/PromptAnswer.hpp"

#include <optional>
#include <vector>

namespace tervanquil {

// The filter asks the application to decide a paused connection.
struct PromptRequest {
    Flow flow;
    // Present only when the question comes from disagreeing rules; an empty
    // list is written as [] and differs from an absent one.
    std::optional<std::vector<Rule>> conflictingRules;
    double timeout = 0; // seconds the filter waits for the answer
    Verdict fallback = Verdict::deny;

    // A question is identified by its flow.
    const UUID& id() const { return flow.id; }

    bool operator==(const PromptRequest&) const = default;
};

// The application's answer. appAbsent wins over any answer; no answer counts
// as a time-out.
struct PromptReply {
    std::optional<PromptAnswer> answer;
    bool appAbsent = false;

    bool operator==(const PromptReply&) const = default;
};

Json toJson(const PromptRequest& request);
void fromJson(const Json& json, PromptRequest& out);
Json toJson(const PromptReply& reply);
void fromJson(const Json& json, PromptReply& out);

} // namespace tervanquil

template <>
struct std::hash<tervanquil::PromptRequest> {
    size_t operator()(const tervanquil::PromptRequest& r) const noexcept {
        size_t seed = 0;
        tervanquil::hashCombine(seed, r.flow);
        tervanquil::hashCombine(seed, r.conflictingRules.has_value());
        if (r.conflictingRules) {
            for (const auto& rule : *r.conflictingRules) tervanquil::hashCombine(seed, rule);
        }
        tervanquil::hashCombine(seed, r.timeout);
        tervanquil::hashCombine(seed, static_cast<int>(r.fallback));
        return seed;
    }
};

template <>
struct std::hash<tervanquil::PromptReply> {
    size_t operator()(const tervanquil::PromptReply& r) const noexcept {
        size_t seed = 0;
        tervanquil::hashCombine(seed, r.answer);
        tervanquil::hashCombine(seed, r.appAbsent);
        return seed;
    }
};

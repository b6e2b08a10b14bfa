/*
 * Holds a prompt's time-out and fallback verdict and converts them to and from JSON.
 */
#include "TervanquilCore/Engine/PromptPolicy.hpp"

#include <cmath>

namespace tervanquil {

// NaN or anything under 0.1 becomes 0.1, so -5 gives 0.1; fromJson sets the fields without this
// clamp.
PromptPolicy::PromptPolicy(double timeout, Verdict fallback)
    : timeout(std::isnan(timeout) || timeout < 0.1 ? 0.1 : timeout), fallback(fallback) {}

Json toJson(const PromptPolicy& policy) {
    Json json = Json::object();
    json["timeout"] = policy.timeout;
    json["fallback"] = toJson(policy.fallback);
    return json;
}

void fromJson(const Json& json, PromptPolicy& out) {
    ObjectReader reader(json);
    out.timeout = reader.required<double>("timeout");
    out.fallback = reader.required<Verdict>("fallback");
}

} // namespace tervanquil

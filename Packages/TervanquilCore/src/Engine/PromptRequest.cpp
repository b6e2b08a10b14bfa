/*
 * Converts prompt requests and replies to and from JSON objects under fixed keys. conflictingRules
 * and answer are optional, written through setOptional and read through reader.optional, while
 * flow, timeout, fallback and appAbsent are read with required, so each of these must be present
 * in incoming JSON.
 */
#include "TervanquilCore/Engine/PromptRequest.hpp"

namespace tervanquil {

Json toJson(const PromptRequest& request) {
    Json json = Json::object();
    json["flow"] = toJson(request.flow);
    setOptional(json, "conflictingRules", request.conflictingRules);
    json["timeout"] = request.timeout;
    json["fallback"] = toJson(request.fallback);
    return json;
}

void fromJson(const Json& json, PromptRequest& out) {
    ObjectReader reader(json);
    out.flow = reader.required<Flow>("flow");
    out.conflictingRules = reader.optional<std::vector<Rule>>("conflictingRules");
    out.timeout = reader.required<double>("timeout");
    out.fallback = reader.required<Verdict>("fallback");
}

Json toJson(const PromptReply& reply) {
    Json json = Json::object();
    setOptional(json, "answer", reply.answer);
    json["appAbsent"] = reply.appAbsent;
    return json;
}

void fromJson(const Json& json, PromptReply& out) {
    ObjectReader reader(json);
    out.answer = reader.optional<PromptAnswer>("answer");
    out.appAbsent = reader.required<bool>("appAbsent");
}

} // namespace tervanquil

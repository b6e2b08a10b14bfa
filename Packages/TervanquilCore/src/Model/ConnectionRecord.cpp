/*
 * Converts a ConnectionRecord to and from JSON. flow, verdict and reason are required, while
 * wouldBe, flowCount and lastDate are optional: they are written only when set, and a missing key
 * leaves the field empty.
 */
#include "TervanquilCore/Model/ConnectionRecord.hpp"

namespace tervanquil {

Json toJson(const ConnectionRecord& record) {
    Json json = Json::object();
    json["flow"] = toJson(record.flow);
    json["verdict"] = toJson(record.verdict);
    json["reason"] = toJson(record.reason);
    setOptional(json, "wouldBe", record.wouldBe);
    setOptional(json, "flowCount", record.flowCount);
    setOptional(json, "lastDate", record.lastDate);
    return json;
}

void fromJson(const Json& json, ConnectionRecord& out) {
    ObjectReader reader(json);
    out.flow = reader.required<Flow>("flow");
    out.verdict = reader.required<Verdict>("verdict");
    out.reason = reader.required<Reason>("reason");
    out.wouldBe = reader.optional<Verdict>("wouldBe");
    out.flowCount = reader.optional<std::int64_t>("flowCount");
    out.lastDate = reader.optional<Date>("lastDate");
}

} // namespace tervanquil

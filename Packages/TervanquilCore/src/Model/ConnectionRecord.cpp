#include "TervanquilCore/Model/ConnectionRecord.hpp"

namespace tervanquil {

Json toJson(const ConnectionRecord& record) {
    Json json = Json::object();
    json["flow"] = toJson(record.flow);
    json["verdict"] = toJson(record.verdict);
    json["reason"] = toJson(record.reason);
    setOptional(json, "wouldBe", record.wouldBe);
    return json;
}

void fromJson(const Json& json, ConnectionRecord& out) {
    ObjectReader reader(json);
    out.flow = reader.required<Flow>("flow");
    out.verdict = reader.required<Verdict>("verdict");
    out.reason = reader.required<Reason>("reason");
    out.wouldBe = reader.optional<Verdict>("wouldBe");
}

} // namespace tervanquil

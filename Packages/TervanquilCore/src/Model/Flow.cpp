/*
 * Encodes a Flow as a JSON object with one key per member, each written by that member's own
 * toJson. fromJson reads the same five keys back, each one required, through the member types'
 * fromJson overloads.
 */
#include "TervanquilCore/Model/Flow.hpp"

namespace tervanquil {

Json toJson(const Flow& flow) {
    Json json = Json::object();
    json["id"] = toJson(flow.id);
    json["date"] = toJson(flow.date);
    json["process"] = toJson(flow.process);
    json["destination"] = toJson(flow.destination);
    json["transport"] = toJson(flow.transport);
    return json;
}

void fromJson(const Json& json, Flow& out) {
    ObjectReader reader(json);
    out.id = reader.required<UUID>("id");
    out.date = reader.required<Date>("date");
    out.process = reader.required<ProcessIdentity>("process");
    out.destination = reader.required<Destination>("destination");
    out.transport = reader.required<Transport>("transport");
}

} // namespace tervanquil

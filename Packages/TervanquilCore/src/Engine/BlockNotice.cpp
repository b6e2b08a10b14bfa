/*
 * Converts a BlockNotice to and from a JSON object with the keys message, appName, destination and
 * suppressed.
 */
#include "TervanquilCore/Engine/BlockNotice.hpp"

namespace tervanquil {

Json toJson(const BlockNotice& notice) {
    Json json = Json::object();
    json["message"] = notice.message;
    json["appName"] = notice.appName;
    json["destination"] = notice.destination;
    json["suppressed"] = notice.suppressed;
    return json;
}

void fromJson(const Json& json, BlockNotice& out) {
    ObjectReader reader(json);
    out.message = reader.required<std::string>("message");
    out.appName = reader.required<std::string>("appName");
    out.destination = reader.required<std::string>("destination");
    // Every key is required, and suppressed is read as a 64-bit integer, matching what toJson
    // writes.
    out.suppressed = reader.required<std::int64_t>("suppressed");
}

} // namespace tervanquil

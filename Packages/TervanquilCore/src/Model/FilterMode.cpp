/*
 * Resolves when a time-limited allowEverything ends, and encodes a FilterMode as a single-key JSON
 * object named after its kind, writing until only for allowEverything.
 */
#include "TervanquilCore/Model/FilterMode.hpp"

namespace tervanquil {

FilterMode FilterMode::effective(Date now) const {
    // Example: allowEverything until 10:00, checked at 10:00 or later, becomes ask. Without until
    // it never ends.
    if (kind == Kind::allowEverything && until && *until <= now) return ask();
    return *this;
}

Json toJson(const FilterMode& mode) {
    Json values = Json::object();
    if (mode.kind == FilterMode::Kind::allowEverything && mode.until) values["until"] = toJson(*mode.until);
    return writeEnumCase(rawValue(mode.kind), std::move(values));
}

void fromJson(const Json& json, FilterMode& out) {
    auto found = readEnumCase(json, {"monitorOnly", "ask", "allowEverything", "blockEverything", "blockList"});
    // The index of the matched name is cast straight to Kind, so this name list must keep the
    // enum's order.
    out.kind = static_cast<FilterMode::Kind>(found.index);
    out.until = std::nullopt;
    if (out.kind == FilterMode::Kind::allowEverything) out.until = ObjectReader(found.values).optional<Date>("until");
}

} // namespace tervanquil

#pragma once

#include "TervanquilCore/Model/Reason.hpp"

#include <optional>

namespace tervanquil {

// One booked connection: the unit of the history, of exports and reports.
struct ConnectionRecord {
    Flow flow;
    Verdict verdict = Verdict::allow; // the verdict applied
    Reason reason;
    std::optional<Verdict> wouldBe; // what the rules alone would have given (monitor-only)

    const UUID& id() const { return flow.id; }

    bool operator==(const ConnectionRecord&) const = default;
};

Json toJson(const ConnectionRecord& record);
void fromJson(const Json& json, ConnectionRecord& out);

} // namespace tervanquil

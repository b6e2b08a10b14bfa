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

template <>
struct std::hash<tervanquil::ConnectionRecord> {
    size_t operator()(const tervanquil::ConnectionRecord& r) const noexcept {
        size_t seed = std::hash<tervanquil::Flow>{}(r.flow);
        tervanquil::hashCombine(seed, static_cast<int>(r.verdict));
        tervanquil::hashCombine(seed, r.reason);
        tervanquil::hashCombine(seed, r.wouldBe.has_value() ? static_cast<int>(*r.wouldBe) + 1 : 0);
        return seed;
    }
};

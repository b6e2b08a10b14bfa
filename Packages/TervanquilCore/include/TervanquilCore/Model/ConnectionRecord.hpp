#pragma once

#include "TervanquilCore/Model/Reason.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tervanquil {

// One booked connection: the unit of the history, of exports and reports.
struct ConnectionRecord {
    Flow flow;
    Verdict verdict = Verdict::allow; // the verdict applied
    Reason reason;
    std::optional<Verdict> wouldBe; // what the rules alone would have given (monitor-only)
    // A record that stands for several flows: while booking was behind, the
    // flows of one program to one destination with the same verdict and
    // reason were booked together. `flow` is the first of them (its
    // identifier, date and process), `flowCount` how many there were and
    // `lastDate` when the last was seen. Absent for a record of one flow,
    // and left out of the JSON then, so readers that know nothing of them
    // read the record as before; both keys sort after "flow".
    std::optional<std::int64_t> flowCount{};
    std::optional<Date> lastDate{};

    // How many flows the record stands for.
    std::int64_t flows() const { return flowCount.value_or(1); }

    const UUID& id() const { return flow.id; }

    bool operator==(const ConnectionRecord&) const = default;
};

// How many connections the records stand for, each counted record with all
// of its flows.
inline std::int64_t flowTotal(const std::vector<ConnectionRecord>& records) {
    std::int64_t total = 0;
    for (const auto& record : records) total += record.flows();
    return total;
}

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
        tervanquil::hashCombine(seed, r.flowCount.value_or(0));
        return seed;
    }
};

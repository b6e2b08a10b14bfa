#pragma once

#include "TervanquilCore/Model/Flow.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tervanquil {

// One application's tally. Name, path, team and platform flag are those of
// the first flow counted under the key.
struct AppCount {
    std::string id; // bundle identifier, else signing identifier, else path
    std::string name;
    std::string path;
    std::optional<std::string> teamID;
    bool isApple = false;
    std::int64_t hits = 0;
    std::int64_t denied = 0;
    Date last{};

    bool operator==(const AppCount&) const = default;
};

// Decided connections per application since a start date.
struct AppCounters {
    Date since{};
    std::map<std::string, AppCount> counts; // keyed by each entry's id

    AppCounters() = default;
    explicit AppCounters(Date since) : since(since) {}

    void note(const Flow& flow, Verdict verdict);
    // The entries, in no defined order.
    std::vector<AppCount> all() const;

    bool operator==(const AppCounters&) const = default;
};

Json toJson(const AppCount& count);
void fromJson(const Json& json, AppCount& out);
Json toJson(const AppCounters& counters);
void fromJson(const Json& json, AppCounters& out);

} // namespace tervanquil

#pragma once

#include "TervanquilCore/Model/ConnectionRecord.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tervanquil {

// Whether this machine can reach host:port, and where the attempt stops.
struct LiveTest {
    struct Step {
        enum class Outcome { ok, failed, skipped };

        std::string title; // "DNS", "Connection", "TLS" or "Filter"
        Outcome outcome = Outcome::ok;
        std::string detail;
        std::optional<std::int64_t> milliseconds;

        bool operator==(const Step&) const = default;
    };

    std::string host; // as the user typed it
    std::int64_t port = 0;
    std::vector<Step> steps;

    // After a failure, the steps not run are added as skipped ("not tried");
    // without one the remaining titles are dropped.
    static std::vector<Step> skipping(std::vector<Step> steps, const std::vector<std::string>& remaining);

    // Adds a "Filter" step from the newest record for this destination, so a
    // denial by the filter itself is named as the cause. Runs at most once.
    void addFilterHistory(const std::vector<ConnectionRecord>& records);

    const Step* failure() const;
    std::string summary() const;
    // The report, lines joined by line feeds.
    std::string text() const;

    bool operator==(const LiveTest&) const = default;
};

// The outcome's label, exactly 7 characters: "ok     ", "FAILED ", "skipped".
std::string_view label(LiveTest::Step::Outcome outcome);

} // namespace tervanquil

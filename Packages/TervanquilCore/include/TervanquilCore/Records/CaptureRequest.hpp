#pragma once

#include "TervanquilCore/Model/Flow.hpp"
#include "TervanquilCore/Model/Rule.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tervanquil {

// What a capture records: which connections, from when, for how long, and
// how many payload bytes at most.
struct CaptureRequest {
    static constexpr double maxDuration = 1800.0;
    static constexpr double defaultDuration = 300.0;
    static constexpr std::int64_t defaultMaxBytes = 5'242'880;
    static constexpr std::int64_t maxBytesLimit = 52'428'800;

    UUID id;
    AppMatch app;
    DestinationMatch destination;
    std::optional<std::int64_t> port;
    Date startedAt{};
    double duration = defaultDuration;
    std::int64_t maxBytes = defaultMaxBytes;

    // A new request starting at `now`, duration held to 10...1800 s (a value
    // that is not a number gives 10) and budget to 1024...50 MiB.
    static CaptureRequest make(AppMatch app, DestinationMatch destination, std::optional<std::int64_t> port,
                               double duration, std::int64_t maxBytes, Date now = currentDate());

    // A request for the application of `flow` and, when asked, its host (or
    // address) and port, with the default budget.
    static CaptureRequest forFlow(const Flow& flow, bool onlyThisDestination, double duration,
                                  Date now = currentDate());

    // startedAt + duration. A decoded request is not clamped, so the sum
    // saturates instead of overflowing, and a duration that is not a number
    // counts as the 10-second minimum.
    Date expiresAt() const;

    // Before expiresAt, TCP or UDP, and app, destination and port all match.
    bool matches(const Flow& flow, Date now) const;

    bool operator==(const CaptureRequest&) const = default;
};

// How far a capture has got.
struct CaptureStatus {
    enum class State { running, finished };

    CaptureRequest request;
    State state = State::running;
    std::optional<std::string> reason;
    std::int64_t connections = 0;
    std::int64_t bytes = 0; // payload only
    std::string path;

    bool operator==(const CaptureStatus&) const = default;
};

template <>
struct RawValues<CaptureStatus::State> {
    static constexpr std::array<std::pair<CaptureStatus::State, std::string_view>, 2> table{{
        {CaptureStatus::State::running, "running"},
        {CaptureStatus::State::finished, "finished"},
    }};
};

Json toJson(const CaptureRequest& request);
void fromJson(const Json& json, CaptureRequest& out);
Json toJson(const CaptureStatus& status);
void fromJson(const Json& json, CaptureStatus& out);

} // namespace tervanquil

/*
 * Builds capture requests, decides whether a flow falls under one, and converts requests and their
 * status to and from JSON. make clamps the duration and the byte limit. forFlow derives the app
 * and destination matches from a flow, then goes through make. matches depends on expiresAt, which
 * works in floating seconds so that extreme durations stop at the limits of Date instead of
 * overflowing.
 */
#include "TervanquilCore/Records/CaptureRequest.hpp"

#include <algorithm>
#include <cmath>

namespace tervanquil {

namespace {

constexpr double minDuration = 10.0;
constexpr std::int64_t minBytes = 1024;

double clampDuration(double seconds) {
    // std::clamp would pass NaN through unchanged, so NaN is mapped to the minimum first. A
    // duration of 3 seconds becomes 10.
    if (std::isnan(seconds)) return minDuration;
    return std::clamp(seconds, minDuration, CaptureRequest::maxDuration);
}

} // namespace

CaptureRequest CaptureRequest::make(AppMatch app, DestinationMatch destination, std::optional<std::int64_t> port,
                                    double duration, std::int64_t maxBytes, Date now) {
    CaptureRequest request;
    request.id = UUID::random();
    request.app = std::move(app);
    request.destination = std::move(destination);
    request.port = port;
    request.startedAt = now;
    request.duration = clampDuration(duration);
    // A byte limit of 0 becomes 1024, and values above maxBytesLimit are cut down to it.
    request.maxBytes = std::clamp(maxBytes, minBytes, maxBytesLimit);
    return request;
}

CaptureRequest CaptureRequest::forFlow(const Flow& flow, bool onlyThisDestination, double duration, Date now) {
    const ProcessIdentity& process = flow.process;
    AppMatch app;
    // The bundle ID is preferred, then the signing ID, and the team ID is carried along with
    // either. A process with neither is matched by its executable path.
    if (process.bundleID) {
        app = AppMatch::identifier(*process.bundleID, process.teamID);
    } else if (process.signingID) {
        app = AppMatch::identifier(*process.signingID, process.teamID);
    } else {
        app = AppMatch::path(process.path);
    }

    DestinationMatch destination = DestinationMatch::anything();
    std::optional<std::int64_t> port;
    // When narrowing, a host name is preferred over an address. With neither, the destination
    // stays open but the port is still pinned. A flow without a port leaves the port
    // unconstrained.
    if (onlyThisDestination) {
        if (flow.destination.host) {
            destination = DestinationMatch::host(*flow.destination.host);
        } else if (flow.destination.address) {
            destination = DestinationMatch::host(*flow.destination.address);
        }
        port = flow.destination.port;
    }

    CaptureRequest request = make(std::move(app), std::move(destination), port, duration, defaultMaxBytes, now);
    return request;
}

Date CaptureRequest::expiresAt() const {
    // Requests read by fromJson skip make, so the duration here may be NaN, negative or huge.
    double seconds = std::isnan(duration) ? minDuration : duration;
    // Keep the sum inside the range a date holds.
    auto secondsOf = [](Date date) { return std::chrono::duration<double>(date.time_since_epoch()).count(); };
    const double before = secondsOf(startedAt) - secondsOf(Date::min());
    const double after = secondsOf(Date::max()) - secondsOf(startedAt);
    // The 0.999 margin keeps double rounding from pushing the sum past the range. A duration of
    // 1e300 returns Date::max().
    if (seconds >= after * 0.999) return Date::max();
    if (-seconds >= before * 0.999) return Date::min();
    return startedAt + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

bool CaptureRequest::matches(const Flow& flow, Date now) const {
    // Expiry is exclusive: at exactly expiresAt the request no longer matches.
    if (!(now < expiresAt())) return false;
    if (flow.transport.kind == Transport::Kind::other) return false;
    if (!app.matches(flow.process)) return false;
    if (!destination.matches(flow.destination)) return false;
    // A set port matches only an equal port, so a flow with no port fails a request that has one.
    return !port || flow.destination.port == port;
}

Json toJson(const CaptureRequest& request) {
    Json json = Json::object();
    json["id"] = toJson(request.id);
    json["app"] = toJson(request.app);
    json["destination"] = toJson(request.destination);
    setOptional(json, "port", request.port);
    json["startedAt"] = toJson(request.startedAt);
    json["duration"] = toJson(request.duration);
    json["maxBytes"] = toJson(request.maxBytes);
    return json;
}

void fromJson(const Json& json, CaptureRequest& out) {
    ObjectReader reader(json);
    // Fields go into a fresh request, which replaces out only after every field has been read.
    CaptureRequest request;
    request.id = reader.required<UUID>("id");
    request.app = reader.required<AppMatch>("app");
    request.destination = reader.required<DestinationMatch>("destination");
    request.port = reader.optional<std::int64_t>("port");
    request.startedAt = reader.required<Date>("startedAt");
    request.duration = reader.required<double>("duration");
    request.maxBytes = reader.required<std::int64_t>("maxBytes");
    out = std::move(request);
}

Json toJson(const CaptureStatus& status) {
    Json json = Json::object();
    json["request"] = toJson(status.request);
    json["state"] = toJson(status.state);
    setOptional(json, "reason", status.reason);
    json["connections"] = toJson(status.connections);
    json["bytes"] = toJson(status.bytes);
    json["path"] = toJson(status.path);
    return json;
}

void fromJson(const Json& json, CaptureStatus& out) {
    ObjectReader reader(json);
    // Like the request, the status is assembled first and assigned to out only at the end.
    CaptureStatus status;
    status.request = reader.required<CaptureRequest>("request");
    status.state = reader.required<CaptureStatus::State>("state");
    status.reason = reader.optional<std::string>("reason");
    status.connections = reader.required<std::int64_t>("connections");
    status.bytes = reader.required<std::int64_t>("bytes");
    status.path = reader.required<std::string>("path");
    out = std::move(status);
}

} // namespace tervanquil

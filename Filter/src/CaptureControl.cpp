/*
 * Keeps at most one packet capture session at a time and turns capture requests into sessions and
 * into the texts shown and audited for them. accepted() rejects or clamps a request before
 * start(); start() swaps the new session into the locked slot, stops the one it displaces and
 * deletes that one's file, while stop(), status() and finishedFile() ask whichever session holds
 * the slot.
 */
#include "Filter/CaptureControl.hpp"

#include <TervanquilCore/Model/CountWords.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tervanquil {
namespace {

// Lower bounds for accepted(): requests below 10 seconds or 1024 bytes are raised to them.
constexpr double minDuration = 10.0;
constexpr std::int64_t minBytes = 1024;

// Short labels for a capture's target; an identifier with a team shows both, as identifier(x, t),
// and a value outside the enum falls to the last return.
std::string describe(const AppMatch& app) {
    switch (app.kind) {
        case AppMatch::Kind::any: return "any";
        case AppMatch::Kind::apple: return "apple";
        case AppMatch::Kind::team: return "team(" + app.value + ")";
        case AppMatch::Kind::identifier:
            return "identifier(" + app.value + (app.team ? ", " + *app.team : std::string()) + ")";
        case AppMatch::Kind::path: return "path(" + app.value + ")";
    }
    return "any";
}

std::string describe(const DestinationMatch& destination) {
    switch (destination.kind) {
        case DestinationMatch::Kind::anything: return "anything";
        case DestinationMatch::Kind::domain: return "domain(" + destination.value + ")";
        case DestinationMatch::Kind::host: return "host(" + destination.value + ")";
        case DestinationMatch::Kind::network: return "network(" + destination.value + ")";
    }
    return "anything";
}

} // namespace

CaptureControl::CaptureControl(std::filesystem::path dataDirectory, std::shared_ptr<const orv::TimeSource> time)
    : dataDirectory_(std::move(dataDirectory)), time_(time ? std::move(time) : orv::systemTime()), slot_(nullptr) {}

// Returns nothing only for a non-finite duration; every other request comes back clamped into
// range.
std::optional<CaptureRequest> CaptureControl::accepted(CaptureRequest request) {
    // The application clamps its requests, but the decoder takes any number;
    // a peer may send what it likes.
    if (!std::isfinite(request.duration)) return std::nullopt;
    request.duration = std::clamp(request.duration, minDuration, CaptureRequest::maxDuration);
    // For example, a request for 5 s and 100 bytes becomes 10 s and 1024 bytes.
    request.maxBytes = std::clamp(request.maxBytes, minBytes, CaptureRequest::maxBytesLimit);
    return request;
}

// Named from the first eight characters of the id's text, so two ids sharing that prefix share a
// file.
std::filesystem::path CaptureControl::fileFor(const UUID& id) const {
    return dataDirectory_ / "captures" / ("capture-" + id.string().substr(0, 8) + ".pcapng");
}

CaptureControl::Started CaptureControl::start(const CaptureRequest& request) {
    const auto url = fileFor(request.id);
    std::shared_ptr<CaptureSession> session;
    // A session that cannot make its file leaves the slot and any running capture untouched.
    try {
        session = std::make_shared<CaptureSession>(request, url, time_);
    } catch (const std::exception& error) {
        return {false, "The capture file could not be created: " + std::string(error.what()), {}, {}};
    }

    // The swap happens under the lock, so exactly one caller receives each displaced session and
    // stops it.
    auto earlier = slot_.withLock([&](auto& slot) { return std::exchange(slot, session); });
    if (earlier) {
        earlier->stop(replacedReason);
        // The new capture may have taken the same file name; its file stays.
        if (earlier->url() != url) {
            std::error_code ignored;
            std::filesystem::remove(earlier->url(), ignored);
        }
    }
    return {true, startedText(request), startedAudit(request), describeTarget(request)};
}

std::optional<CaptureStatus> CaptureControl::stop() {
    // The session is copied out of the slot and stopped outside the lock; it stays in the slot, so
    // status() still reports it afterwards.
    auto session = slot_.value();
    if (!session) return std::nullopt;
    session->stop(stoppedReason);
    return session->status();
}

std::optional<CaptureStatus> CaptureControl::status() {
    auto session = slot_.value();
    if (!session) return std::nullopt;
    return session->status();
}

// Only a finished session yields its file; one still recording, or no session at all, yields
// nothing.
std::optional<std::filesystem::path> CaptureControl::finishedFile() {
    auto session = slot_.value();
    if (!session || session->status().state != CaptureStatus::State::finished) return std::nullopt;
    return session->url();
}

std::shared_ptr<CaptureSession> CaptureControl::session() const { return slot_.value(); }

std::string CaptureControl::startedText(const CaptureRequest& request) {
    // Fractions are cut: 90.7 seconds reads as 1 minute, 59.9 as 59 seconds.
    const auto seconds = static_cast<std::int64_t>(request.duration);
    // Under a minute the whole minutes would read "0 minutes".
    const std::string length =
        seconds < 60 ? counted(seconds, "second", "seconds") : counted(seconds / 60, "minute", "minutes");
    return "Recording the next connections of the chosen app for " + length + ".";
}

std::string CaptureControl::startedAudit(const CaptureRequest& request) {
    return "capture started for " + std::to_string(static_cast<std::int64_t>(request.duration)) + " s, at most " +
           counted(request.maxBytes, "byte", "bytes");
}

std::string CaptureControl::stoppedAudit(const CaptureStatus& status) {
    return "capture stopped: " + counted(status.connections, "connection", "connections") + ", " +
           counted(status.bytes, "byte", "bytes");
}

std::string CaptureControl::describeTarget(const CaptureRequest& request) {
    return describe(request.app) + " " + describe(request.destination);
}

} // namespace tervanquil

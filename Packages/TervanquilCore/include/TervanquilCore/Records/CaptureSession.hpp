#pragma once

#include "OrvCore/TimeSource.hpp"

#include "TervanquilCore/Records/CaptureRequest.hpp"
#include "TervanquilCore/Records/Pcapng.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace tervanquil {

// The capture file could not be made.
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One running capture: its pcapng file, the flows that belong to it and the
// payload budget. Shared between flow callbacks and the inter-process
// service; one lock guards the file and the counters, and is held across
// each write so the blocks of different flows never interleave.
class CaptureSession {
public:
    // Creates the folder and the file (0600, replacing any file of that
    // name) holding the pcapng header, and opens it. Throws CaptureError.
    // `time` (empty: the system's clock) dates the packets and ends the
    // capture.
    CaptureSession(CaptureRequest request, std::filesystem::path url,
                   std::shared_ptr<const orv::TimeSource> time = nullptr);
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    const CaptureRequest& request() const { return request_; }
    const std::filesystem::path& url() const { return url_; }

    // The file is open and the window has not passed.
    bool isRunning() const;
    bool wants(const Flow& flow) const;

    // Counts the flow, starts its synthetic stream and writes its handshake
    // (TCP) with a comment naming the process and destination.
    void begin(const UUID& id, const Flow& flow, Pcapng::Endpoints endpoints, std::string_view verdict);

    // Writes one data chunk within the budget; false when the caller should
    // stop handing over this flow's data.
    bool record(const UUID& id, bool outbound, std::span<const std::uint8_t> bytes,
                std::optional<std::string_view> firstComment = std::nullopt);

    // Finishes a capture whose time is up, then reports.
    CaptureStatus status();

    // Finishes the capture with `reason` unless it has finished already.
    void stop(std::string_view reason);

    static constexpr std::string_view timeIsUp = "time is up";
    static constexpr std::string_view sizeLimitReached = "size limit reached";

private:
    struct State {
        int fd = -1; // open while the capture runs
        std::unordered_map<UUID, Pcapng::Stream> streams;
        std::int64_t connections = 0;
        std::int64_t bytes = 0;
        std::optional<std::string> reason;
        std::int64_t fileSize = 0; // end of the last whole block
    };

    void finish(State& state, std::string_view reason);
    // Writes one block whole; on failure cuts the file back to its last whole
    // block and finishes the capture.
    bool writeBlock(State& state, const Pcapng::Bytes& block);

    const CaptureRequest request_;
    const std::filesystem::path url_;
    const std::shared_ptr<const orv::TimeSource> time_;
    mutable std::mutex lock_;
    State state_;
};

} // namespace tervanquil

#pragma once

#include <OrvCore/Locked.hpp>
#include <TervanquilCore/Records/CaptureSession.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tervanquil {

// The filter's one capture slot and what the inter-process service does with
// it. The service makes the caller checks (administrator, the profile's
// AllowCapture) and writes the audit lines this hands it; the flow path only
// reads the slot.
//
// The slot is empty at start, then holds the newest capture, running or
// finished, until another replaces it.
class CaptureControl {
public:
    static constexpr std::string_view notAdministrator = "Only administrators can record connections.";
    static constexpr std::string_view unreadable = "The request could not be read.";
    static constexpr std::string_view notAllowed = "Your organisation does not allow recording connections.";
    static constexpr std::string_view replacedReason = "replaced by a new capture";
    static constexpr std::string_view stoppedReason = "stopped by the user";

    // `time` (empty: the system's clock) runs the sessions it starts.
    explicit CaptureControl(std::filesystem::path dataDirectory, std::shared_ptr<const orv::TimeSource> time = nullptr);

    // The request as the filter takes it, whatever the sender did: duration
    // held to 10...1800 s and the budget to 1024...52428800 bytes. Absent when
    // the duration is not a finite number, which the service answers as an
    // unreadable request.
    static std::optional<CaptureRequest> accepted(CaptureRequest request);

    // "captures/capture-<first 8 characters of the id>.pcapng" in the data
    // directory: only the parsed identifier names the file.
    std::filesystem::path fileFor(const UUID& id) const;

    struct Started {
        bool ok = false;
        std::string text;           // the reply
        std::string auditMessage;   // when ok: the "capture started" line
        std::string auditSensitive; // and its application and destination part
    };

    // Makes the capture file and puts the new session in the slot. The
    // session it replaces is stopped and its file deleted, unless that file
    // is the new one (a request whose id begins alike). A file that cannot be
    // made leaves the slot as it was.
    Started start(const CaptureRequest& request);

    // Stops the capture in the slot, which stays there, and reports it;
    // absent when no capture was started.
    std::optional<CaptureStatus> stop();

    // The capture's state (a capture whose time is up finishes now); absent
    // when no capture was started.
    std::optional<CaptureStatus> status();

    // The file of a finished capture; absent while it runs or when there is
    // none. A running capture is never handed out.
    std::optional<std::filesystem::path> finishedFile();

    // What the flow path asks about new flows.
    std::shared_ptr<CaptureSession> session() const;

    static std::string startedText(const CaptureRequest& request);
    static std::string startedAudit(const CaptureRequest& request);
    static std::string stoppedAudit(const CaptureStatus& status);
    // The application and destination sides, each as its case name with its
    // values in parentheses: "path(/usr/bin/curl) host(example.com)".
    static std::string describeTarget(const CaptureRequest& request);

private:
    const std::filesystem::path dataDirectory_;
    const std::shared_ptr<const orv::TimeSource> time_;
    orv::Locked<std::shared_ptr<CaptureSession>> slot_;
};

} // namespace tervanquil

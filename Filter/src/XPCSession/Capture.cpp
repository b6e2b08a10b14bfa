// Payload captures, each step audited; the session lets only administrators
// ask.

#include "XPCSession/Session.hpp"

#include "Filter/CaptureControl.hpp"

#include <OrvCore/FileIO.hpp>

#include <system_error>

namespace tervanquil {

namespace {

using platformkit::Bytes;
using CaptureAnswer = ResultOf<Op::startCapture>;

// A link planted in the capture file's place is refused, not followed.
std::optional<Bytes> readWhole(const std::filesystem::path& path) {
    try {
        const std::string data = orv::readFileNoFollow(path);
        return Bytes(data.begin(), data.end());
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

asio::awaitable<CaptureAnswer> startCaptureTask(SharedPtr shared, CaptureRequest request) {
    auto& coordinator = shared->parts->coordinator;
    const bool allowed = co_await coordinator.captureAllowed();
    if (!allowed) {
        co_await coordinator.auditRefusal("start a capture");
        co_return CaptureAnswer{false, std::string(CaptureControl::notAllowed)};
    }
    auto started = shared->parts->capture.start(request);
    if (!started.ok) co_return CaptureAnswer{false, std::move(started.text)};
    co_await coordinator.auditCapture(std::move(started.auditMessage), std::move(started.auditSensitive));
    co_return CaptureAnswer{true, std::move(started.text)};
}

asio::awaitable<bool> stopCaptureTask(SharedPtr shared, CaptureStatus status) {
    co_await shared->parts->coordinator.auditCapture(CaptureControl::stoppedAudit(status), std::nullopt);
    co_return true;
}

asio::awaitable<std::optional<Bytes>> captureFileTask(SharedPtr shared, std::filesystem::path path) {
    // The read is audited even when it then fails: an administrator asked.
    co_await shared->parts->coordinator.auditCapture(std::string(FilterXPCService::fileReadAudit), std::nullopt);
    auto bytes = readWhole(path);
    co_return bytes;
}

} // namespace

void FilterXPCService::Session::startCapture(const Call&, CaptureRequest decoded,
                                             AnswerTo<Op::startCapture> answer) {
    // The request is held to the bounds the application would have used; a
    // duration that is no finite number cannot be, and reads as unreadable.
    auto request = CaptureControl::accepted(std::move(decoded));
    if (!request) return answer({false, std::string(CaptureControl::unreadable)});
    spawn(shared_, std::move(answer), startCaptureTask(shared_, std::move(*request)));
}

void FilterXPCService::Session::stopCapture(const Call&, ArgumentOf<Op::stopCapture>,
                                            AnswerTo<Op::stopCapture> answer) {
    auto status = shared_->parts->capture.stop();
    if (!status) return answer(false);
    spawn(shared_, std::move(answer), stopCaptureTask(shared_, std::move(*status)));
}

void FilterXPCService::Session::captureStatus(const Call&, ArgumentOf<Op::captureStatus>,
                                              AnswerTo<Op::captureStatus> answer) {
    answer(shared_->parts->capture.status());
}

void FilterXPCService::Session::captureFile(const Call& call, ArgumentOf<Op::captureFile>,
                                            AnswerTo<Op::captureFile> answer) {
    // A running capture is never handed out.
    auto path = shared_->parts->capture.finishedFile();
    if (!path) return answer(std::nullopt);
    spawnWhole<OperationOf<Op::captureFile>>(shared_, call.peer.uid, std::move(answer),
                                              [shared = shared_, path = std::move(*path)] {
                                                  return captureFileTask(shared, path);
                                              });
}

} // namespace tervanquil

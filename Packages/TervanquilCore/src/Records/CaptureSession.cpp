/*
 * Writes one capture to a pcapng file. The constructor creates the file with its header, begin
 * opens a stream for each connection, record appends payload as packet blocks, and status or stop
 * close the file. All mutable state sits in state_ behind lock_, and an fd of -1 means the capture
 * has finished. Within this file, only finish sets the fd to -1; it also stores the reason and
 * drops the streams. A capture ends on stop, on a failed write, when record reaches the byte
 * limit, or when status sees that the request has expired.
 */
#include "TervanquilCore/Records/CaptureSession.hpp"

#include "OrvCore/FileIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tervanquil {

namespace {

// Writes all of `bytes`; false with errno set when that cannot be done.
bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // write may accept fewer bytes than asked, so the loop continues from where the last call
        // stopped, and EINTR simply retries.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A zero-byte write would loop forever, so it is reported as an I/O error.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

[[noreturn]] void fail(const std::filesystem::path& path, int error) {
    throw CaptureError(std::string(std::strerror(error)) + " (" + path.string() + ")");
}

} // namespace

CaptureSession::CaptureSession(CaptureRequest request, std::filesystem::path url,
                               std::shared_ptr<const orv::TimeSource> time)
    : request_(std::move(request)), url_(std::move(url)), time_(time ? std::move(time) : orv::systemTime()) {
    std::error_code error;
    // A bare file name has an empty parent, which create_directories cannot take, so the current
    // directory is used instead.
    std::filesystem::create_directories(url_.parent_path().empty() ? "." : url_.parent_path(), error);
    if (error) throw CaptureError(error.message() + " (" + url_.parent_path().string() + ")");

    // A fresh file (mkstemp makes it 0600) renamed over the path: an existing
    // file or link of that name is replaced, never written through, and the
    // new file never inherits its mode.
    std::string temporary = (url_.parent_path() / orv::temporaryTemplate(url_.filename().string())).string();
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) fail(url_, errno);
    const Pcapng::Bytes header = Pcapng::header();
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, header) || ::rename(temporary.c_str(), url_.c_str()) != 0) {
        // errno is saved first because close and unlink may overwrite it.
        int saved = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        fail(url_, saved);
    }
    std::lock_guard guard(lock_);
    state_.fd = fd;
    state_.fileSize = static_cast<std::int64_t>(header.size());
}

CaptureSession::~CaptureSession() {
    if (state_.fd >= 0) ::close(state_.fd);
}

bool CaptureSession::isRunning() const {
    bool open;
    {
        std::lock_guard guard(lock_);
        open = state_.fd >= 0;
    }
    // The clock is read after the lock is released. Expiry alone does not close the file; status
    // does that.
    return open && time_->now() < request_.expiresAt();
}

bool CaptureSession::wants(const Flow& flow) const {
    return isRunning() && request_.matches(flow, time_->now());
}

void CaptureSession::begin(const UUID& id, const Flow& flow, Pcapng::Endpoints endpoints, std::string_view verdict) {
    std::lock_guard guard(lock_);
    if (state_.fd < 0) return;
    const std::int64_t n = state_.connections + 1;
    // A zero local port is replaced by one in 49152..65151 derived from the connection number, so
    // the first connection gets 49153.
    if (endpoints.localPort == 0) endpoints.localPort = static_cast<std::uint16_t>(49152 + n % 16000);
    Pcapng::Stream stream(std::move(endpoints), flow.transport.kind == Transport::Kind::tcp);

    const ProcessIdentity& process = flow.process;
    // The comment on the first packet names the app (bundle ID, else signing ID, else display
    // name), team, pid, destination, transport and verdict.
    std::string comment = process.bundleID ? *process.bundleID
                          : process.signingID ? *process.signingID
                                              : process.displayName();
    if (process.teamID) comment += " team " + *process.teamID;
    comment += " pid " + std::to_string(process.pid);
    comment += " to " + (flow.destination.host      ? *flow.destination.host
                         : flow.destination.address ? *flow.destination.address
                                                    : std::string("unknown"));
    comment += ":" + (flow.destination.port ? std::to_string(*flow.destination.port) : std::string("?"));
    comment += " " + flow.transport.displayName() + ", ";
    comment += verdict;

    const auto frames = stream.opening();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto block = Pcapng::packet(frames[i], time_->now(), i == 0 ? std::optional<std::string_view>(comment) : std::nullopt);
        if (!writeBlock(state_, block)) return; // finished; the flow is not counted
    }
    state_.connections = n;
    state_.streams.insert_or_assign(id, std::move(stream));
}

bool CaptureSession::record(const UUID& id, bool outbound, std::span<const std::uint8_t> bytes,
                            std::optional<std::string_view> firstComment) {
    std::lock_guard guard(lock_);
    if (state_.fd < 0) return false;
    const Date now = time_->now();
    if (!(now < request_.expiresAt())) return false; // the next status finishes it
    auto found = state_.streams.find(id);
    if (found == state_.streams.end()) return false;
    // The budget is maxBytes minus the bytes counted by earlier calls. Once the budget is used up,
    // the capture finishes with sizeLimitReached.
    const std::int64_t remaining = request_.maxBytes - state_.bytes;
    if (remaining < 1) {
        finish(state_, sizeLimitReached);
        return false;
    }

    // The payload is cut to the remaining budget before framing, so no more than that budget is
    // framed.
    const auto part = bytes.first(std::min<std::size_t>(bytes.size(), static_cast<std::uint64_t>(remaining)));
    Pcapng::Stream& stream = found->second;
    const std::size_t piece = stream.tcp ? Pcapng::tcpPiece : Pcapng::udpPiece;
    const auto frames = stream.frames(part, outbound);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto block = Pcapng::packet(frames[i], now, i == 0 ? firstComment : std::nullopt);
        if (!writeBlock(state_, block)) return false;
        // Each frame counts at most one piece of payload. If a piece were 1000 bytes, a 2500-byte
        // part would count 1000, 1000 and 500.
        state_.bytes += static_cast<std::int64_t>(std::min(piece, part.size() - i * piece));
    }
    // A cut payload means the limit has been reached, so the capture finishes and the caller
    // learns that not all the bytes were kept.
    if (part.size() == bytes.size()) return true;
    finish(state_, sizeLimitReached);
    return false;
}

CaptureStatus CaptureSession::status() {
    std::lock_guard guard(lock_);
    // Expiry is acted on here, so the file stays open past expiresAt until the next status call.
    if (state_.fd >= 0 && !(time_->now() < request_.expiresAt())) finish(state_, timeIsUp);
    CaptureStatus status;
    status.request = request_;
    status.state = state_.fd >= 0 ? CaptureStatus::State::running : CaptureStatus::State::finished;
    status.reason = state_.reason;
    status.connections = state_.connections;
    status.bytes = state_.bytes;
    status.path = url_.string();
    return status;
}

void CaptureSession::stop(std::string_view reason) {
    std::lock_guard guard(lock_);
    finish(state_, reason);
}

void CaptureSession::finish(State& state, std::string_view reason) {
    // Finishing a second time keeps the first reason.
    if (state.fd < 0) return;
    ::close(state.fd); // a failure to close leaves nothing to do
    state.fd = -1;
    state.reason = std::string(reason);
    state.streams.clear();
}

bool CaptureSession::writeBlock(State& state, const Pcapng::Bytes& block) {
    if (writeAll(state.fd, block)) {
        state.fileSize += static_cast<std::int64_t>(block.size());
        return true;
    }
    // The error text is taken before ftruncate and lseek can change errno.
    const std::string description = std::strerror(errno);
    // A half-written block would make the whole file unreadable to analysers.
    if (::ftruncate(state.fd, state.fileSize) == 0) ::lseek(state.fd, 0, SEEK_END);
    finish(state, "the capture file could not be written: " + description);
    return false;
}

} // namespace tervanquil

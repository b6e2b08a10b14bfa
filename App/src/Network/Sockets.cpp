/*
 * Resolves a host name to numeric address texts and opens a non-blocking TCP connection to the
 * first address that accepts, with both steps bounded by one steady-clock deadline. resolve runs
 * getaddrinfo on a detached thread and waits on a shared PendingAnswer until the deadline. connect
 * turns each address text back into a socket address and waits with poll through waitUntilReady.
 * Passing the same deadline from deadlineAfter to both steps means time spent resolving is taken
 * from the time left to connect.
 */
#include "Sockets.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tervanquil::Sockets {

namespace {

// getaddrinfo's answer, shared between the waiting caller and the resolver
// thread; whichever of the two lets go last frees it.
struct PendingAnswer {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    int status = 0;
    addrinfo* answers = nullptr;

    // Only a successful answer is stored by lookUp, so a failed status never reaches freeaddrinfo.
    ~PendingAnswer() {
        if (answers) ::freeaddrinfo(answers);
    }
};

// The lookup runs outside the lock so a waiting caller is never held up by it. Only publishing is
// locked, and done is set under that lock, so the waiter sees status and answers together.
void lookUp(const std::string& host, PendingAnswer& pending) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answers = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &answers);
    std::lock_guard guard(pending.lock);
    pending.status = status;
    pending.answers = status == 0 ? answers : nullptr;
    pending.done = true;
    pending.finished.notify_all();
}

// Entries whose getnameinfo fails are skipped. Repeats are dropped by a linear search that keeps
// the first occurrence, which preserves the resolver's order.
std::vector<std::string> addressTexts(const addrinfo* answers) {
    std::vector<std::string> texts;
    for (const addrinfo* entry = answers; entry; entry = entry->ai_next) {
        char buffer[NI_MAXHOST] = {};
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, buffer, sizeof buffer, nullptr, 0, NI_NUMERICHOST) != 0) {
            continue;
        }
        std::string text(buffer);
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
    }
    return texts;
}

// The socket address of a numeric address text, with the port.
bool socketAddress(const std::string& address, std::uint16_t port, sockaddr_storage& storage, socklen_t& length) {
    // Zeroing first leaves the fields that are not set at zero. IPv4 text is tried first; any
    // other text must be IPv6.
    storage = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        return true;
    }
    // A link-local address keeps its "%interface" part, which only
    // getaddrinfo understands.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* answer = nullptr;
    if (::getaddrinfo(address.c_str(), nullptr, &hints, &answer) != 0 || !answer) return false;
    std::memcpy(&storage, answer->ai_addr, answer->ai_addrlen);
    length = answer->ai_addrlen;
    ::freeaddrinfo(answer);
    // getaddrinfo was given no service, so the copied address carries port 0 until it is set here.
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
    return true;
}

std::string noAnswer(double timeoutForText) { return "no answer within " + wholeSeconds(timeoutForText) + " s"; }

} // namespace

std::string wholeSeconds(double seconds) {
    // The cast truncates toward zero: 6.9 gives "6".
    if (!std::isfinite(seconds)) return "0";
    return std::to_string(static_cast<std::int64_t>(seconds));
}

Clock::time_point deadlineAfter(double seconds) {
    const auto now = Clock::now();
    // Zero, negative, NaN and infinite time-outs all give now, which every wait here treats as
    // already passed.
    if (!std::isfinite(seconds) || seconds <= 0) return now;
    // A day is longer than any caller waits; it keeps the sum from overflowing.
    const double bounded = std::min(seconds, 86400.0);
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
}

Resolution resolve(const std::string& host, Clock::time_point deadline, double timeoutForText) {
    // Shared so the detached thread keeps the answer alive after a timed-out resolve returns; the
    // last owner frees the list.
    auto pending = std::make_shared<PendingAnswer>();
    try {
        // host is copied into the lambda because the caller's string may be gone before a late
        // lookup finishes.
        std::thread([host, pending] { lookUp(host, *pending); }).detach();
    } catch (const std::system_error&) {
        lookUp(host, *pending); // no thread to spare: wait for the resolver here
    }
    std::unique_lock guard(pending->lock);
    // The predicate also covers a lookup that finished before the wait began, as the inline
    // fallback always has.
    if (!pending->finished.wait_until(guard, deadline, [&] { return pending->done; })) {
        return {{}, noAnswer(timeoutForText)};
    }
    if (pending->status != 0) return {{}, ::gai_strerror(pending->status)};
    Resolution resolution{addressTexts(pending->answers), {}};
    // An empty list here comes with a reason, as it does after a time-out or a resolver error.
    if (resolution.addresses.empty()) resolution.error = "no address";
    return resolution;
}

// Without the check, a self-move would close the descriptor and then keep its number.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

// The caller now owns the descriptor; this object is left closed, so its destructor does nothing.
int Socket::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Rounding up means a deadline 0.3 ms away still gets a 1 ms poll rather than none. Each poll is
// capped at 60 000 ms, and the loop runs again after that slice or an EINTR. Any ready event
// counts, including an error or hang-up.
bool waitUntilReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

Connection connect(const std::vector<std::string>& addresses, std::uint16_t port, Clock::time_point deadline,
                   double timeoutForText) {
    std::string error = "no address to connect to";
    for (const auto& address : addresses) {
        if (Clock::now() >= deadline) return {{}, noAnswer(timeoutForText)};
        sockaddr_storage storage;
        socklen_t length = 0;
        if (!socketAddress(address, port, storage, length)) continue;
        // Non-blocking so the connect can be bounded by poll. The Socket closes the descriptor
        // whenever the loop moves on.
        Socket socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!socket.isOpen()) {
            error = std::strerror(errno);
            continue;
        }
        if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
            if (errno != EINPROGRESS) {
                error = std::strerror(errno);
                continue;
            }
            // A pending connect that outlives the deadline ends the attempt; later addresses are
            // not tried.
            if (!waitUntilReady(socket.fd(), POLLOUT, deadline)) return {{}, noAnswer(timeoutForText)};
            int status = 0;
            socklen_t size = sizeof status;
            // Once the socket is writable, SO_ERROR holds the connect's outcome, where 0 means
            // connected.
            if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &status, &size) != 0) status = errno;
            if (status != 0) {
                error = std::strerror(status);
                continue;
            }
        }
        return {std::move(socket), {}};
    }
    // This is the last failure recorded, or the first text when no address could be tried.
    return {{}, error};
}

} // namespace tervanquil::Sockets

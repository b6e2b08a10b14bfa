#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The two network steps the live test and the TLS probe share: asking the
// system's resolver for a host's addresses and opening a TCP connection to
// one of them, each bounded by a deadline so that no probe waits for ever.
namespace tervanquil::Sockets {

using Clock = std::chrono::steady_clock;

// "6" for 6.0 and 6.9: the whole seconds of a time-out, as the texts show it.
std::string wholeSeconds(double seconds);

// A deadline `seconds` from now; a time-out that is not a finite positive
// number gives a deadline that has already passed.
Clock::time_point deadlineAfter(double seconds);

struct Resolution {
    // Numeric address texts in the resolver's order, later duplicates dropped.
    std::vector<std::string> addresses;
    // Why there are none: the resolver's own words, or that it did not
    // answer before the deadline.
    std::string error;
};

// getaddrinfo blocks for as long as the resolver likes, so it runs on a
// thread of its own; when the deadline passes first, that thread is left to
// finish by itself and its answer is dropped.
Resolution resolve(const std::string& host, Clock::time_point deadline, double timeoutForText);

// An open connection's descriptor, closed with the object.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    int release();

private:
    int fd_ = -1;
};

struct Connection {
    Socket socket;     // open when the connection was established
    std::string error; // otherwise why not
};

// Tries the addresses in order, each with whatever time is left, until one
// accepts. The error is the last refusal's description, or "no answer
// within N s" when the deadline passed first.
Connection connect(const std::vector<std::string>& addresses, std::uint16_t port, Clock::time_point deadline,
                   double timeoutForText);

// Waits until the descriptor is ready for `events` (poll flags). False when
// the deadline passed first or the wait failed.
bool waitUntilReady(int fd, short events, Clock::time_point deadline);

} // namespace tervanquil::Sockets

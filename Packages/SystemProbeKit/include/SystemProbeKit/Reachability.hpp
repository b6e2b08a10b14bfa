#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

namespace tervanquil::probe {

// Lets exactly one of several racing callbacks act.
class OnceFlag {
public:
    // True for the first caller only.
    bool claim() {
        std::lock_guard guard(lock_);
        if (claimed_) return false;
        claimed_ = true;
        return true;
    }

private:
    std::mutex lock_;
    bool claimed_ = false;
};

namespace Reachability {

// Whether a TCP connection to `host` (a name or an IPv4 or IPv6 address) and
// `port` opens within `timeout` seconds. Answers once: true as soon as the
// handshake completes (the connection is closed at once, nothing is sent),
// false as soon as the connection fails or when the time-out passes first.
// Port 0 cannot be connected to and answers false at once.
asio::awaitable<bool> canConnect(std::string host, std::uint16_t port, double timeout);

} // namespace Reachability

} // namespace tervanquil::probe

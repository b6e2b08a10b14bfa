#pragma once

#include <chrono>
#include <functional>

#include <QCoreApplication>

#include <asio/io_context.hpp>

namespace tervanquil::testing {

// Turns both sides that a test runs on its one thread, the filter
// connection's work queued on `io` and Qt's events, until `condition`
// holds; false after 10 s.
inline bool turnUntil(asio::io_context& io, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        io.poll();
        io.restart();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

} // namespace tervanquil::testing

#pragma once

// The filter connection's side for the tests against the real daemon: one
// asio thread, as in the application, and a way to let the GUI thread's
// events run until something has come about.

#include <chrono>
#include <functional>
#include <thread>

#include <QCoreApplication>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tervanquil::testing {

class ConnectionThread {
public:
    ~ConnectionThread() { finish(); }
    // Lets the operations under way end (stop the filter first, so they fail
    // fast), then ends the thread.
    void finish() {
        work_.reset();
        if (thread_.joinable()) thread_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{asio::make_work_guard(io_)};
    std::thread thread_{[this] { io_.run(); }};
};

// Runs the GUI thread's events until `condition` holds, for 20 s at most.
inline bool processUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace tervanquil::testing

#pragma once

// A prompt centre on a simulated clock: its time-outs wait on one asio
// thread, as on the filter connection's, and come back to the GUI thread
// when the test advances the clock and turns the event loop.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "OrvCore/TimeSource.hpp"
#include "TervanquilApp/Prompt/PromptCenter.hpp"
#include "TervanquilApp/Widgets/GuiThread.hpp"
#include "TervanquilCore/Engine/BlockNotice.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

namespace tervanquil::prompttest {

class AsioThread {
public:
    ~AsioThread() { stop(); }
    // Ends the thread without running what is still under way: whatever it
    // refers to may go after this.
    void stop() {
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{asio::make_work_guard(io_)};
    std::thread thread_{[this] { io_.run(); }};
};

inline bool processUntil(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Lets whatever is already due reach the GUI thread.
inline void settleEvents() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct FlowSpec {
    std::string path = "/usr/bin/curl";
    std::optional<std::string> host = "example.org";
    std::optional<std::string> address = "203.0.113.7";
    std::optional<std::int64_t> port = 443;
    std::optional<std::string> team = std::nullopt;
};

inline Flow makeFlow(const FlowSpec& spec) {
    Flow flow;
    flow.id = UUID::random();
    flow.date = Date(std::chrono::seconds(1'700'000'000));
    flow.process.pid = 321;
    flow.process.path = spec.path;
    flow.process.teamID = spec.team;
    flow.destination = Destination(spec.host, spec.address, spec.port);
    flow.transport = Transport::tcp();
    return flow;
}

inline PromptRequest makeRequest(const FlowSpec& spec = {}, double timeout = 30, bool conflict = false,
                                 Verdict fallback = Verdict::deny) {
    PromptRequest request;
    request.flow = makeFlow(spec);
    request.timeout = timeout;
    request.fallback = fallback;
    if (conflict) {
        Rule allow, deny;
        allow.id = UUID::random();
        allow.app = AppMatch::path(spec.path);
        deny = allow;
        deny.id = UUID::random();
        deny.verdict = Verdict::deny;
        request.conflictingRules = std::vector<Rule>{allow, deny};
    }
    return request;
}

class PromptFixture : public ::testing::Test {
protected:
    // Every reply the centre sent, by question.
    struct Sent {
        UUID id;
        PromptReply reply;
        std::string raw;
    };

    void TearDown() override {
        center.reset();
        settleEvents();
    }

    std::function<void(std::string)> recorder(const UUID& id) {
        return [this, id](std::string raw) {
            sent.push_back({id, raw.empty() ? PromptReply{} : TervanquilIPC::decode<PromptReply>(raw), raw});
        };
    }

    UUID ask(PromptRequest request) {
        const UUID id = request.id();
        ++asked_;
        center->enqueue(std::move(request), recorder(id));
        return id;
    }

    std::vector<Sent> sentFor(const UUID& id) const {
        std::vector<Sent> found;
        for (const auto& s : sent)
            if (s.id == id) found.push_back(s);
        return found;
    }

    // Moves the clock on once every time-out armed so far is waiting on it,
    // and lets the ones that came due reach the centre.
    void advance(double seconds) {
        ASSERT_TRUE(time->waitForSleeps(armed()));
        time->advance(seconds);
        drain();
    }

    // Waits until what is under way on the asio thread has reached the GUI
    // thread: a few round trips behind it, each in order on both sides.
    void drain() {
        for (int round = 0; round < 4; ++round) {
            bool back = false;
            GuiThread::deliver<bool>(io.executor(), []() -> asio::awaitable<bool> { co_return true; }(), center.get(),
                                     [&back](GuiThread::Outcome<bool>) { back = true; });
            ASSERT_TRUE(processUntil([&] { return back; }));
        }
    }

    std::int64_t armed() const { return static_cast<std::int64_t>(asked_); }

    std::shared_ptr<orv::SimulatedTime> time = std::make_shared<orv::SimulatedTime>();
    AsioThread io;
    std::vector<BlockNotice> notices;
    std::unique_ptr<PromptCenter> center = std::make_unique<PromptCenter>(
        io.executor(), time, [this](const BlockNotice& notice) { notices.push_back(notice); });
    std::vector<Sent> sent;
    std::size_t asked_ = 0;
};

} // namespace tervanquil::prompttest

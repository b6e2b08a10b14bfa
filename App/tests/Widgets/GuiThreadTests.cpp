/*
 * Checks GuiThread against a real asio thread and the Qt event loop. A coroutine runs on the asio
 * side, and its outcome reaches a callback on the GUI thread. Outcomes arrive in the order they
 * were handed over, failures included, as an exception pointer. A post made from the GUI thread
 * waits for the event loop, and an outcome whose receiver has been destroyed is dropped. Callbacks
 * run only through Qt events, so every test pumps the loop with processUntil.
 */
#include "TervanquilApp/Widgets/GuiThread.hpp"

#include <QApplication>
#include <QThread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tervanquil {
namespace {

// One application object for the whole executable, on the offscreen
// platform: no display is needed.
QApplication& application() {
    static int argc = 1;
    static char name[] = "TervanquilWidgetsTests";
    static char* argv[] = {name, nullptr};
    // Created once and never deleted. The platform variable is set first because QApplication
    // picks its platform plugin when it is constructed.
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs the GUI thread's event loop until `condition` holds, for 10 s at most.
bool processUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Each pass handles events for at most 10 ms, so the deadline is checked at least that
        // often. A false result fails the caller's assertion instead of hanging the test.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The filter connection's side: one asio thread.
class AsioThread {
public:
    ~AsioThread() {
        // The guard goes first so that run() returns once the queue is empty; joining with the
        // guard still held would block forever.
        work_.reset();
        thread_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_;
    // Declared before thread_ so that io_ and the guard exist before run() starts. Without the
    // guard, run() would return at once on an empty queue.
    asio::executor_work_guard<asio::io_context::executor_type> work_{asio::make_work_guard(io_)};
    std::thread thread_{[this] { io_.run(); }};
};

asio::awaitable<int> answer(int value) {
    if (value < 0) throw std::runtime_error("The filter cannot be reached.");
    co_return value;
}

asio::awaitable<int> answerOnceOpened(std::shared_future<void> gate, int value) {
    // Blocks the one asio thread itself, so any coroutine queued after this one cannot finish
    // before the gate opens.
    gate.wait();
    co_return value;
}

TEST(GuiThread, OutcomesArriveOnTheGuiThreadInTheOrderTheyCame) {
    QApplication& app = application();
    AsioThread filterSide;
    QObject receiver;

    struct Arrival {
        QThread* thread;
        std::optional<int> value;
        std::string failure;
    };
    std::vector<Arrival> arrivals;
    // The failing -1 sits between successes, so the test also checks that a failure keeps its
    // place in the order.
    for (int value : {1, 2, -1, 3}) {
        GuiThread::deliver<int>(filterSide.executor(), answer(value), &receiver, [&](GuiThread::Outcome<int> outcome) {
            Arrival arrival{QThread::currentThread(), outcome.value, {}};
            try {
                if (outcome.failure) std::rethrow_exception(outcome.failure);
            } catch (const std::exception& error) {
                arrival.failure = error.what();
            }
            arrivals.push_back(std::move(arrival));
        });
    }
    // Four arrivals are needed; the callbacks run only while this loop processes events.
    ASSERT_TRUE(processUntil([&] { return arrivals.size() == 4; }));

    for (const auto& arrival : arrivals) EXPECT_EQ(arrival.thread, app.thread());
    EXPECT_EQ(arrivals[0].value, 1);
    EXPECT_EQ(arrivals[1].value, 2);
    EXPECT_FALSE(arrivals[2].value);
    EXPECT_EQ(arrivals[2].failure, "The filter cannot be reached.");
    EXPECT_EQ(arrivals[3].value, 3);
}

TEST(GuiThread, APostFromTheGuiThreadWaitsForTheEventLoop) {
    application();
    QObject receiver;
    bool ran = false;
    // Called on the GUI thread itself, which is the case the test covers.
    GuiThread::post(&receiver, [&] { ran = true; });
    EXPECT_FALSE(ran); // a slot that posts is never re-entered
    EXPECT_TRUE(processUntil([&] { return ran; }));
}

TEST(GuiThread, AReceiverGoneBeforeItsOutcomeIsNeverCalled) {
    application();
    AsioThread filterSide;
    auto closed = std::make_unique<QObject>();
    QObject open;
    std::promise<void> release;
    const std::shared_future<void> gate = release.get_future().share();

    bool closedCalled = false;
    bool openCalled = false;
    GuiThread::deliver<int>(filterSide.executor(), answerOnceOpened(gate, 1), closed.get(),
                            [&](GuiThread::Outcome<int>) { closedCalled = true; });
    GuiThread::deliver<int>(filterSide.executor(), answer(2), &open,
                            [&](GuiThread::Outcome<int>) { openCalled = true; });
    // The receiver is destroyed while its coroutine is still blocked on the gate, so its outcome
    // can only arrive after the receiver is gone.
    closed.reset();
    release.set_value();

    // The outcomes come in order, so once the second is in the first has
    // been dropped.
    ASSERT_TRUE(processUntil([&] { return openCalled; }));
    EXPECT_FALSE(closedCalled);
}

} // namespace
} // namespace tervanquil

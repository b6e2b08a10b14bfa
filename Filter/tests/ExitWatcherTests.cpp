/*
 * Tests ExitWatcher on an io_context run by a thread of its own. Processes from testing::Child are
 * watched and reaped, and the callback's pids are collected in Exits. drain() lets loop work
 * queued with a report finish before count() is checked.
 */
#include "Filter/ExitWatcher.hpp"

#include "FilterTestSupport.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace tervanquil {
namespace {

// Collects the exits reported; waits for them on a condition rather than a
// fixed sleep (the bound only keeps a broken build from hanging).
class Exits {
public:
    // Appends under the lock and wakes every waiter, so waitFor sees exits reported before or
    // during its wait.
    void add(pid_t pid) {
        std::lock_guard guard(lock_);
        pids_.push_back(pid);
        changed_.notify_all();
    }
    // The predicate form covers exits added before the wait began and spurious wakeups. It returns
    // false only when fewer than count exits arrive within ten seconds.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return pids_.size() >= count; });
    }
    std::vector<pid_t> pids() {
        std::lock_guard guard(lock_);
        return pids_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<pid_t> pids_;
};

class ExitWatcherTest : public ::testing::Test {
protected:
    // The members are built in declaration order, so io_ and work_ exist before the thread runs.
    // The guard keeps run() from returning while nothing is queued.
    ExitWatcherTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    // The guard is dropped and the loop stopped first, otherwise run() would never return and
    // join() would hang.
    ~ExitWatcherTest() override {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    // Runs everything already queued on the loop before returning.
    void drain() {
        // The loop has one thread and runs posted handlers in order. Once this promise is set,
        // everything queued before it has run.
        std::promise<void> done;
        asio::post(io_, [&] { done.set_value(); });
        done.get_future().wait();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    Exits exits_;
};

TEST_F(ExitWatcherTest, ReportsEachWatchedProcessOnceWhenItExits) {
    ExitWatcher watcher(io_.get_executor(), [&](pid_t pid) { exits_.add(pid); });
    testing::Child first("/bin/sleep"), second("/bin/sleep");
    const pid_t firstPid = first.pid(), secondPid = second.pid();
    // The first is watched twice, as when two rules last until it quits.
    watcher.watch(firstPid);
    // A second watch of the same pid adds no entry: count() is 2 for three calls. The first pid is
    // also reported only once.
    watcher.watch(firstPid);
    watcher.watch(secondPid);
    EXPECT_EQ(watcher.count(), 2u);

    first.reap();
    ASSERT_TRUE(exits_.waitFor(1));
    // The callback has fired, but the watcher's own bookkeeping may still be queued, so the loop
    // is drained before count() is read.
    drain();
    EXPECT_EQ(exits_.pids(), std::vector<pid_t>{firstPid});
    EXPECT_EQ(watcher.count(), 1u);

    second.reap();
    ASSERT_TRUE(exits_.waitFor(2));
    drain();
    EXPECT_EQ(exits_.pids(), (std::vector<pid_t>{firstPid, secondPid}));
    EXPECT_EQ(watcher.count(), 0u);
}

TEST_F(ExitWatcherTest, AProcessThatIsAlreadyGoneIsReportedAtOnce) {
    ExitWatcher watcher(io_.get_executor(), [&](pid_t pid) { exits_.add(pid); });
    testing::Child child("/bin/sleep");
    pid_t pid = child.pid();
    child.reap();
    // The pid is already reaped when it is watched, so the report comes inside watch() itself and
    // nothing is added.
    watcher.watch(pid);
    // Synchronously, before anything on the loop ran.
    EXPECT_EQ(exits_.pids(), std::vector<pid_t>{pid});
    EXPECT_EQ(watcher.count(), 0u);
    // Pid 0 is reported at once as well and never counted.
    watcher.watch(0);
    EXPECT_EQ(exits_.pids(), (std::vector<pid_t>{pid, 0}));
}

TEST_F(ExitWatcherTest, AWatcherThatIsGoneReportsNothing) {
    testing::Child child("/bin/sleep");
    {
        ExitWatcher watcher(io_.get_executor(), [&](pid_t pid) { exits_.add(pid); });
        watcher.watch(child.pid());
    }
    child.reap();
    // Drained twice, so work that a first handler queues also runs before the check that nothing
    // was reported.
    drain();
    drain();
    EXPECT_TRUE(exits_.pids().empty());
}

} // namespace
} // namespace tervanquil

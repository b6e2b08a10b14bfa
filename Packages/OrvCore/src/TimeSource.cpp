/*
 * Supplies two clocks behind one interface: the system clock reads wall time and boot time and
 * sleeps on a kernel timer that keeps counting through suspend, while SimulatedTime moves only
 * when advance is called. A simulated sleep registers a Waiter holding its deadline in uptime,
 * then parks on a timer that never expires until advance marks it fired and cancels that timer.
 * The counters and wait helpers let a test see that a sleep has begun before it advances.
 */
#include "OrvCore/TimeSource.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

namespace orv {

// NaN, zero and negative durations become 0, and anything above `longest` becomes `longest`. For
// example, -3 gives 0, and a value past the cap gives the cap.
double TimeSource::clamped(double seconds) {
    if (std::isnan(seconds) || seconds <= 0) return 0;
    return seconds < longest ? seconds : longest;
}

namespace {

class SystemTime final : public TimeSource {
public:
    Date now() const override { return std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now()); }

    double uptime() const override {
        timespec now{};
        clock_gettime(CLOCK_BOOTTIME, &now);
        const auto nanoseconds = static_cast<unsigned long long>(now.tv_sec) * 1'000'000'000ULL +
                                 static_cast<unsigned long long>(now.tv_nsec);
        return static_cast<double>(nanoseconds) / 1e9;
    }

    asio::awaitable<void> sleep(double seconds) override {
        const double wait = clamped(seconds);
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(wait);
        // Converts the fractional part to nanoseconds, so 1.25 gives tv_sec 1 and tv_nsec
        // 250000000. The next line caps any rounding that would reach a full second.
        spec.it_value.tv_nsec = static_cast<long>((wait - std::floor(wait)) * 1e9);
        if (spec.it_value.tv_nsec >= 1000000000L) spec.it_value.tv_nsec = 999999999L;
        // An all-zero value would disarm the timer and the wait would never end.
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;

        // CLOCK_BOOTTIME keeps counting while the machine is suspended, so time spent asleep
        // counts toward the wait. The descriptor is nonblocking so asio can wait on it.
        const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
        asio::posix::stream_descriptor timer(co_await asio::this_coro::executor, fd);
        if (::timerfd_settime(fd, 0, &spec, nullptr) != 0) {
            throw std::system_error(errno, std::generic_category(), "timerfd_settime");
        }
        co_await timer.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
};

} // namespace

std::shared_ptr<TimeSource> systemTime() {
    static const auto shared = std::make_shared<SystemTime>();
    return shared;
}

// A wait parks on a timer that never expires by itself; advance() cancels
// it on the timer's own executor once the wait is due.
struct SimulatedTime::Waiter {
    Waiter(asio::any_io_executor executor, double deadline)
        : timer(std::move(executor), asio::steady_timer::time_point::max()), deadline(deadline) {}
    asio::steady_timer timer;
    const double deadline;
    bool fired = false; // under the clock's lock
};

SimulatedTime::SimulatedTime(Date wall, double uptime) : wall_(wall), uptime_(uptime) {}

SimulatedTime::~SimulatedTime() = default;

TimeSource::Date SimulatedTime::now() const {
    std::lock_guard guard(lock_);
    return wall_;
}

double SimulatedTime::uptime() const {
    std::lock_guard guard(lock_);
    return uptime_;
}

asio::awaitable<void> SimulatedTime::sleep(double seconds) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard guard(lock_);
        waiter = std::make_shared<Waiter>(std::move(executor), uptime_ + clamped(seconds));
        waiters_.push_back(waiter);
        ++begun_;
    }
    changed_.notify_all();
    // as_tuple keeps the cancellation from throwing inside the wait; whether the sleep really
    // ended is decided by `fired` below.
    co_await waiter->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    bool fired = false;
    {
        std::lock_guard guard(lock_);
        fired = waiter->fired;
        // Drops this waiter and any whose owner is gone, so the list does not grow with finished
        // sleeps.
        waiters_.remove_if([&](const std::weak_ptr<Waiter>& held) {
            const auto live = held.lock();
            return !live || live == waiter;
        });
    }
    changed_.notify_all();
    // A wake that advance did not mark, such as an outside cancellation of the wait, surfaces as
    // operation_aborted.
    if (!fired) throw std::system_error(asio::error::operation_aborted);
}

void SimulatedTime::advance(double seconds) {
    std::list<std::shared_ptr<Waiter>> due;
    {
        std::lock_guard guard(lock_);
        // Deadlines are checked against uptime only. For example, a sleep(5) begun at uptime 10
        // fires on the advance that brings uptime to 15 or more.
        uptime_ += seconds;
        wall_ += std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
        for (const auto& held : waiters_) {
            const auto waiter = held.lock();
            if (waiter && !waiter->fired && waiter->deadline <= uptime_) {
                waiter->fired = true;
                due.push_back(waiter);
            }
        }
    }
    // Timers are not safe across threads: each is cancelled where it waits.
    for (const auto& waiter : due) asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

void SimulatedTime::setWall(Date wall) {
    std::lock_guard guard(lock_);
    wall_ = wall;
}

std::int64_t SimulatedTime::sleepsBegun() const {
    std::lock_guard guard(lock_);
    return begun_;
}

std::size_t SimulatedTime::sleeping() const {
    std::lock_guard guard(lock_);
    std::size_t open = 0;
    for (const auto& held : waiters_) open += held.expired() ? 0 : 1;
    return open;
}

// Returns false if fewer than `count` sleeps have begun within `limit`; finished sleeps still
// count.
bool SimulatedTime::waitForSleeps(std::int64_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, limit, [&] { return begun_ >= count; });
}

bool SimulatedTime::waitForSleepUntil(double uptime, std::chrono::milliseconds limit) const {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, limit, [&] {
        for (const auto& held : waiters_) {
            const auto waiter = held.lock();
            // The comparison is exact, so `uptime` must equal the deadline computed as uptime_ +
            // clamped(seconds) when the sleep began.
            if (waiter && !waiter->fired && waiter->deadline == uptime) return true;
        }
        return false;
    });
}

} // namespace orv

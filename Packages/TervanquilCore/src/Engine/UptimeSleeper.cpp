/*
 * Sleeps on the boot-time clock, which keeps counting while the system is suspended. It arms a
 * one-shot timerfd and awaits readability on it through asio.
 */
#include "TervanquilCore/Engine/UptimeSleeper.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

namespace tervanquil {

double UptimeSleeper::clamped(double seconds) {
    // NaN, zero and negative values give 0, and anything above longest is capped at longest.
    if (std::isnan(seconds) || seconds <= 0) return 0;
    return seconds < longest ? seconds : longest;
}

asio::awaitable<void> BootClockSleeper::sleep(double seconds) {
    const double wait = clamped(seconds);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(wait);
    // Fractional part in nanoseconds; the next line keeps it below a full second, which
    // timerfd_settime would reject.
    spec.it_value.tv_nsec = static_cast<long>((wait - std::floor(wait)) * 1e9);
    if (spec.it_value.tv_nsec >= 1000000000L) spec.it_value.tv_nsec = 999999999L;
    // An all-zero value would disarm the timer and the wait would never end.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;

    const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    // The descriptor object owns fd and closes it when it goes out of scope, including when
    // timerfd_settime throws.
    asio::posix::stream_descriptor timer(co_await asio::this_coro::executor, fd);
    if (::timerfd_settime(fd, 0, &spec, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    }
    // Resumes once the timer expires; the expiration count is never read.
    co_await timer.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

} // namespace tervanquil

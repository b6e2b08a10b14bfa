#pragma once

#include <cstdint>

namespace orv {

// At most `count` events per `interval` seconds: a failure that repeats on
// every pass is reported a few times per interval instead of flooding the
// log. Times are seconds of whatever clock the owner reads (an uptime, a
// test's simulated clock); the value holds no clock of its own.
//
// A plain value: copy it, keep it in the object that reports, no lock.
class RateLimit {
public:
    RateLimit(std::int64_t count, double interval) : count_(count), interval_(interval) {}

    // Whether an event at `now` may be reported; counts it when it may, and
    // counts it as suppressed when it may not.
    bool allow(double now);

    // Events refused since the last allowed one: the reporter can say how
    // many it left out.
    std::int64_t suppressed() const { return suppressed_; }
    // Called after reporting the suppressed count along with an event.
    void resetSuppressed() { suppressed_ = 0; }

private:
    std::int64_t count_;
    double interval_;
    bool started_ = false;
    double windowStart_ = 0;
    std::int64_t used_ = 0;
    std::int64_t suppressed_ = 0;
};

} // namespace orv

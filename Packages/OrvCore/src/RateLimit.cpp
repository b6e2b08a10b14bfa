#include "OrvCore/RateLimit.hpp"

namespace orv {

bool RateLimit::allow(double now) {
    // A clock that went back (another boot's times, a test resetting its
    // clock) starts a new window rather than silencing the rest of this one.
    if (!started_ || now - windowStart_ >= interval_ || now < windowStart_) {
        started_ = true;
        windowStart_ = now;
        used_ = 0;
    }
    if (used_ < count_) {
        ++used_;
        return true;
    }
    ++suppressed_;
    return false;
}

} // namespace orv

#pragma once

#include <mutex>

namespace orv {

// Lets exactly one of several racing parties go ahead.
class OnceFlag final {
public:
    OnceFlag() = default;
    OnceFlag(const OnceFlag&) = delete;
    OnceFlag& operator=(const OnceFlag&) = delete;

    // True for the first call over the flag's whole life, false for every other.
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

}  // namespace orv

#pragma once

#include <mutex>
#include <utility>

namespace orv {

// A value behind a mutex. Read-modify-write through value() is two separate
// lock holds; use withLock() to decide and change in one step.
template <typename T>
class Locked final {
public:
    explicit Locked(T initial) : value_(std::move(initial)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    T value() const {
        std::lock_guard guard(lock_);
        return value_;
    }

    void setValue(T newValue) {
        std::lock_guard guard(lock_);
        value_ = std::move(newValue);
    }

    // The operation must not touch this box again: the mutex is not re-entrant.
    template <typename F>
    decltype(auto) withLock(F&& operation) {
        std::lock_guard guard(lock_);
        return std::forward<F>(operation)(value_);
    }

private:
    mutable std::mutex lock_;
    T value_;
};

}  // namespace orv

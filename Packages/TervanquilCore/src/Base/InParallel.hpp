#pragma once

// Spreading the reading of the system's package records over a few threads.
// Private to the package sources.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <future>
#include <vector>

namespace tervanquil::parallel {

// Package records read at once: few enough that a start on a busy machine
// still finds a core for each.
constexpr std::size_t readers = 4;

// Runs `work(i)` for every i below `count` on at most `workers` threads, the
// caller's among them; returns when every call has.
template <typename Work>
void forEachIndex(std::size_t count, std::size_t workers, const Work& work) {
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (std::size_t i; (i = next++) < count;) work(i);
    };
    std::vector<std::future<void>> others;
    for (std::size_t started = 1; started < std::min(workers, count); ++started)
        others.push_back(std::async(std::launch::async, worker));
    worker();
    for (auto& other : others) other.get();
}

} // namespace tervanquil::parallel

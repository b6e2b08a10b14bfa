#pragma once

#include <TervanquilCore/Model/UUID.hpp>

#include <array>
#include <atomic>
#include <cstdint>

namespace tervanquil {

// Flow identifiers as random as UUID::random()'s, without a system call
// per flow: ChaCha20 under a key drawn once, over a counter. Safe to share
// between threads.
class FlowIds {
public:
    // Throws FlowSourceError when the system's random source fails.
    FlowIds();
    UUID next();

private:
    std::array<std::uint8_t, 32> key_{};
    std::atomic<std::uint64_t> counter_{0};
};

} // namespace tervanquil

#pragma once

#include "Filter/FlowSource.hpp"
#include "Filter/ProcessInspector.hpp"

#include <TervanquilCore/Model/Flow.hpp>
#include <TervanquilCore/Model/UUID.hpp>

#include <array>
#include <cstdint>
#include <atomic>

namespace tervanquil {

// 6 is TCP, 17 is UDP, any other number n is other(n).
Transport transportOf(int protocol);

// The Flow that rules decide and the history records, built from what a
// source handed over: the process from its token (or, for a simulated flow,
// from the executable the file names), the destination from the remote end
// and the host name, the transport from the protocol number. The flow gets
// the identifier `id` (a new random one unless given) and the date `now`.
Flow makeFlow(const NewFlow& flow, ProcessInspector& inspector, Date now, UUID id = UUID::random());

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

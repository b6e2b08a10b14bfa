/*
 * Makes flow identifiers as version 4 UUIDs from a ChaCha20 keystream. The key is random, chosen
 * once per instance, and the nonce is a counter taken fresh for each call.
 */
#include "Filter/FlowIds.hpp"

#include "Filter/FlowSource.hpp"

#include <sodium.h>

#include <cstring>

namespace tervanquil {

FlowIds::FlowIds() {
    if (sodium_init() < 0) throw FlowSourceError("The system's random source is not available.");
    randombytes_buf(key_.data(), key_.size());
}

UUID FlowIds::next() {
    std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> nonce{};
    // Relaxed order is enough: only the counter's value matters, and concurrent callers each get a
    // different one.
    const std::uint64_t count = counter_.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(nonce.data(), &count, sizeof count);
    UUID id;
    crypto_stream_chacha20(id.bytes.data(), id.bytes.size(), nonce.data(), key_.data());
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40); // version 4
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80); // variant 1
    return id;
}

} // namespace tervanquil

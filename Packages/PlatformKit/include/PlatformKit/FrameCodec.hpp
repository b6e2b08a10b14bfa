#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>
#include <span>
#include <stdexcept>
#include <string>

#include "PlatformKit/Value.hpp"

namespace platformkit {

// What a frame carries.
enum class MessageKind {
    call,     // a call that expects exactly one reply under its id
    notice,   // a one-way call: no reply, no id that matters
    reply,    // the answer to the call with the same id
    failure,  // the peer could not answer that call; `text` says why
    cancel,   // the caller no longer waits for the call with this id
};

struct Message {
    MessageKind kind = MessageKind::call;
    std::uint64_t id = 0;
    std::string selector;  // call and notice only
    Values values;         // arguments of a call or notice, components of a reply
    std::string text;      // failure only

    bool operator==(const Message&) const = default;
};

// A frame that cannot be written or read. The connection that meets one
// while reading closes, since nothing after it can be trusted to line up.
class FrameError : public std::runtime_error {
public:
    enum class Reason { tooLarge, malformed };
    FrameError(Reason reason, const std::string& message) : std::runtime_error(message), reason_(reason) {}
    Reason reason() const noexcept { return reason_; }

private:
    Reason reason_;
};

// Frame layout: an 8-byte header ("PK", version 1, 0, body length as a
// big-endian 32-bit number), then the body: the envelope's length (big-endian
// 32 bits), the envelope as compact JSON, and the raw contents of every byte
// buffer in argument order. Buffers stay out of the JSON so a 100 MB history or
// a capture file costs its own size and no escaping.
namespace FrameCodec {

inline constexpr std::size_t headerSize = 8;
// Large enough for the biggest legitimate reply (a history of 200,000 records,
// a 50 MiB capture file with its framing); a peer cannot make us allocate more.
inline constexpr std::size_t maxBodySize = 256u * 1024u * 1024u;

// Encodes a whole frame (header and body). Throws FrameError when the body
// would exceed `limit` or a text is not valid UTF-8.
Bytes encode(const Message& message, std::size_t limit = maxBodySize);

// A whole frame in pieces that follow each other on the wire: the buffers a
// message shares (SharedBytes) stay pieces of their own, so a frame holds
// them without a copy; everything else is encoded into pieces of its own.
struct Frame {
    std::vector<std::shared_ptr<const Bytes>> pieces;
    std::size_t size = 0;
};

// As encode(), in pieces.
Frame encodeFrame(const Message& message, std::size_t limit = maxBodySize);

// Reads a header and returns the body length it announces, checked against
// `limit` before anything is allocated for it.
std::size_t bodySize(std::span<const std::uint8_t, headerSize> header, std::size_t limit = maxBodySize);

// Decodes a body whose length bodySize announced.
Message decodeBody(std::span<const std::uint8_t> body);

// Decodes exactly one whole frame; trailing bytes are an error.
Message decode(std::span<const std::uint8_t> frame);

}  // namespace FrameCodec

}  // namespace platformkit

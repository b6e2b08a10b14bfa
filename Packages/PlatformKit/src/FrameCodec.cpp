/*
 * Turns a Message into a binary frame and back. A frame is an eight-byte header (the 'P' 'K' mark,
 * a version byte, a zero byte and a big-endian body length), then a big-endian envelope length, a
 * compact JSON envelope, and the raw bytes of every byte-buffer value concatenated in value order.
 * encode builds one contiguous buffer. encodeFrame yields pieces so that shared buffers are not
 * copied. A reader can split a stream by calling bodySize on the header and then decodeBody on the
 * body, or use decode on a whole frame. Every defect found while decoding becomes a FrameError
 * with reason malformed or tooLarge.
 */
#include "PlatformKit/FrameCodec.hpp"

#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace platformkit::FrameCodec {

namespace {

using nlohmann::json;

constexpr std::uint8_t magic0 = 'P';
constexpr std::uint8_t magic1 = 'K';
constexpr std::uint8_t version = 1;
// Root object, its values array, and a bytes placeholder inside it.
constexpr int maxDepth = 3;

// Every decoding check ends here, so a caller catches one exception type and the reason reads as a
// full sentence, e.g. "The message is not a valid frame: the body is too short.".
[[noreturn]] void malformed(const std::string& why) {
    throw FrameError(FrameError::Reason::malformed, "The message is not a valid frame: " + why + ".");
}

std::string sizeText(std::size_t size, std::size_t limit) {
    return std::to_string(size) + " bytes, more than the limit of " + std::to_string(limit) + " bytes";
}

// Writes most significant byte first; 0x00000105 becomes 00 00 01 05, and bigEndian32 reads it
// back as 261.
void putBigEndian32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t bigEndian32(const std::uint8_t* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
           std::uint32_t{in[3]};
}

const char* kindText(MessageKind kind) {
    switch (kind) {
        case MessageKind::call: return "call";
        case MessageKind::notice: return "notice";
        case MessageKind::reply: return "reply";
        case MessageKind::failure: return "failure";
        case MessageKind::cancel: return "cancel";
    }
    // Reached only for a value outside the enumerators, which is sent as a call.
    return "call";
}

MessageKind kindFrom(const std::string& text) {
    if (text == "call") return MessageKind::call;
    if (text == "notice") return MessageKind::notice;
    if (text == "reply") return MessageKind::reply;
    if (text == "failure") return MessageKind::failure;
    if (text == "cancel") return MessageKind::cancel;
    malformed("unknown message kind");
}

// Scalars go into the JSON as they are and Absent becomes null. Each buffer becomes a {"bytes": n}
// placeholder whose content travels after the envelope. rawSize grows by each buffer's length, so
// the caller learns how many raw bytes follow.
json encodeValues(const Values& values, std::size_t& rawSize) {
    json array = json::array();
    for (const Value& value : values) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, Absent>) {
                    array.push_back(nullptr);
                } else if constexpr (std::is_same_v<T, Bytes>) {
                    array.push_back(json{{"bytes", v.size()}});
                    rawSize += v.size();
                } else if constexpr (std::is_same_v<T, SharedBytes>) {
                    // An empty SharedBytes pointer is sent as a zero-length buffer and decodes as
                    // an empty Bytes.
                    const std::size_t size = v ? v->size() : 0;
                    array.push_back(json{{"bytes", size}});
                    rawSize += size;
                } else {
                    array.push_back(v);
                }
            },
            value);
    }
    return array;
}

// Takes the raw bytes by reference and cuts each buffer off its front, so values must be decoded
// in envelope order to pair placeholders with their bytes.
Value decodeValue(const json& item, std::span<const std::uint8_t>& raw) {
    switch (item.type()) {
        case json::value_t::null: return Absent{};
        case json::value_t::string: return item.get<std::string>();
        case json::value_t::boolean: return item.get<bool>();
        case json::value_t::number_integer: return item.get<std::int64_t>();
        // The parser stores non-negative integers as unsigned. Anything above the int64 maximum,
        // e.g. 9223372036854775808, cannot become a Value.
        case json::value_t::number_unsigned: {
            const auto n = item.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                malformed("an integer is out of range");
            }
            return static_cast<std::int64_t>(n);
        }
        case json::value_t::object: {
            const auto it = item.find("bytes");
            // A placeholder must be exactly {"bytes": n}; an extra key or a negative or fractional
            // size is refused.
            if (item.size() != 1 || it == item.end() || !it->is_number_unsigned()) malformed("a value has an unknown form");
            const auto size = it->get<std::uint64_t>();
            if (size > raw.size()) malformed("a byte buffer runs past the end of the frame");
            Bytes bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(size));
            raw = raw.subspan(static_cast<std::size_t>(size));
            return bytes;
        }
        default: malformed("a value has an unknown form");
    }
}

// The header and the envelope of a frame, and the size of the raw bytes that
// follow them.
Bytes encodeStart(const Message& message, std::size_t limit, std::size_t& rawSize) {
    // Reset because the caller's variable is accumulated into by encodeValues.
    rawSize = 0;
    json envelope = json::object();
    envelope["kind"] = kindText(message.kind);
    envelope["id"] = message.id;
    // Only calls and notices carry a selector; replies, failures and cancels are matched by id
    // alone.
    if (message.kind == MessageKind::call || message.kind == MessageKind::notice) envelope["selector"] = message.selector;
    if (message.kind == MessageKind::failure) {
        envelope["text"] = message.text;
    } else {
        envelope["values"] = encodeValues(message.values, rawSize);
    }

    std::string text;
    try {
        // The strict handler makes dump throw on invalid UTF-8 instead of replacing bytes, so bad
        // text fails here rather than at the peer.
        text = envelope.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        throw FrameError(FrameError::Reason::malformed,
                         "The message for " + (message.selector.empty() ? std::string("a reply") : message.selector) +
                             " holds text that is not valid UTF-8.");
    }

    // The body counts the envelope-length field too. A 20-byte envelope with 100 raw bytes gives 4
    // + 20 + 100 = 124, compared against the limit before anything is allocated.
    const std::size_t body = 4 + text.size() + rawSize;
    if (body > limit) {
        throw FrameError(FrameError::Reason::tooLarge, "The message is too large to send: " + sizeText(body, limit) + ".");
    }

    // The eight-byte header plus the four-byte envelope length make the 12. The raw bytes are
    // appended by the callers.
    Bytes start(12 + text.size());
    std::uint8_t* out = start.data();
    out[0] = magic0;
    out[1] = magic1;
    out[2] = version;
    out[3] = 0;
    putBigEndian32(out + 4, static_cast<std::uint32_t>(body));
    putBigEndian32(out + 8, static_cast<std::uint32_t>(text.size()));
    std::memcpy(out + 12, text.data(), text.size());
    return start;
}

const Bytes* rawOf(const Value& value) {
    if (const Bytes* bytes = std::get_if<Bytes>(&value)) return bytes;
    if (const SharedBytes* shared = std::get_if<SharedBytes>(&value)) return shared->get();
    return nullptr;
}

}  // namespace

Bytes encode(const Message& message, std::size_t limit) {
    std::size_t rawSize = 0;
    Bytes frame = encodeStart(message, limit, rawSize);
    // Grows the buffer once to its final size, then copies each buffer in the same order
    // encodeValues counted them.
    std::size_t at = frame.size();
    frame.resize(at + rawSize);
    for (const Value& value : message.values) {
        if (const Bytes* bytes = rawOf(value); bytes && !bytes->empty()) {
            std::memcpy(frame.data() + at, bytes->data(), bytes->size());
            at += bytes->size();
        }
    }
    return frame;
}

Frame encodeFrame(const Message& message, std::size_t limit) {
    std::size_t rawSize = 0;
    // Plain Bytes are copied into the current piece. Each non-empty SharedBytes is pushed as its
    // own piece and a fresh buffer starts after it. For values [Bytes(3), SharedBytes(100),
    // Bytes(2)] the pieces are header+envelope+3 bytes, the shared 100, then 2 bytes.
    auto current = std::make_shared<Bytes>(encodeStart(message, limit, rawSize));
    Frame frame;
    frame.size = current->size() + rawSize;
    for (const Value& value : message.values) {
        if (const SharedBytes* shared = std::get_if<SharedBytes>(&value)) {
            if (!*shared || (*shared)->empty()) continue;
            // An empty current buffer is not pushed, so two adjacent shared buffers produce no
            // empty piece between them.
            if (!current->empty()) frame.pieces.push_back(std::move(current));
            current = std::make_shared<Bytes>();
            frame.pieces.push_back(*shared);
        } else if (const Bytes* bytes = std::get_if<Bytes>(&value); bytes && !bytes->empty()) {
            current->insert(current->end(), bytes->begin(), bytes->end());
        }
    }
    if (!current->empty()) frame.pieces.push_back(std::move(current));
    return frame;
}

// The size limit is checked before the minimum, so an oversized length is reported as tooLarge
// rather than malformed.
std::size_t bodySize(std::span<const std::uint8_t, headerSize> header, std::size_t limit) {
    if (header[0] != magic0 || header[1] != magic1) malformed("it does not start with the protocol's mark");
    if (header[2] != version || header[3] != 0) malformed("it has an unknown version");
    const std::size_t size = bigEndian32(header.data() + 4);
    if (size > limit) {
        throw FrameError(FrameError::Reason::tooLarge, "The peer sent a message of " + sizeText(size, limit) + ".");
    }
    // Four bytes is the envelope-length field alone; a shorter body cannot be decoded.
    if (size < 4) malformed("the body is too short");
    return size;
}

Message decodeBody(std::span<const std::uint8_t> body) {
    if (body.size() < 4) malformed("the body is too short");
    const std::size_t envelopeSize = bigEndian32(body.data());
    // Subtracting from body.size() avoids overflowing the sum; the check at the top guarantees
    // body.size() is at least 4.
    if (envelopeSize > body.size() - 4) malformed("the envelope runs past the end of the frame");
    const auto envelopeBytes = body.subspan(4, envelopeSize);
    std::span<const std::uint8_t> raw = body.subspan(4 + envelopeSize);

    bool tooDeep = false;
    // Parsing without exceptions: invalid JSON comes back as a discarded value.
    json envelope = json::parse(
        envelopeBytes.begin(), envelopeBytes.end(),
        [&tooDeep](int depth, json::parse_event_t event, json&) {
            if (depth >= maxDepth && (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)) {
                tooDeep = true;
                return false;
            }
            return !tooDeep;
        },
        false);
    if (envelope.is_discarded() || tooDeep || !envelope.is_object()) malformed("the envelope is not a JSON object");

    Message message;
    const auto kind = envelope.find("kind");
    const auto id = envelope.find("id");
    if (kind == envelope.end() || !kind->is_string()) malformed("the message kind is missing");
    // The id must be a non-negative integer; a negative or fractional id is refused.
    if (id == envelope.end() || !id->is_number_unsigned()) malformed("the call id is missing");
    message.kind = kindFrom(kind->get<std::string>());
    message.id = id->get<std::uint64_t>();

    if (message.kind == MessageKind::call || message.kind == MessageKind::notice) {
        const auto selector = envelope.find("selector");
        if (selector == envelope.end() || !selector->is_string() || selector->get_ref<const std::string&>().empty()) {
            malformed("the selector is missing");
        }
        message.selector = selector->get<std::string>();
    }
    if (message.kind == MessageKind::failure) {
        const auto text = envelope.find("text");
        if (text == envelope.end() || !text->is_string()) malformed("the failure has no text");
        message.text = text->get<std::string>();
    } else {
        const auto values = envelope.find("values");
        if (values == envelope.end() || !values->is_array()) malformed("the values are missing");
        message.values.reserve(values->size());
        // The values are decoded in order, each consuming its buffer's bytes from raw.
        for (const json& item : *values) message.values.push_back(decodeValue(item, raw));
    }
    // Raw bytes no placeholder consumed, including any after a failure, which has no values, mean
    // the lengths disagree.
    if (!raw.empty()) malformed("it has bytes that no value claims");
    return message;
}

Message decode(std::span<const std::uint8_t> frame) {
    if (frame.size() < headerSize) malformed("it is shorter than its header");
    const std::size_t size = bodySize(frame.first<headerSize>());
    // The frame must hold exactly one body. Trailing bytes are refused as well as missing ones.
    if (frame.size() - headerSize != size) malformed("its length does not match its header");
    return decodeBody(frame.subspan(headerSize));
}

}  // namespace platformkit::FrameCodec

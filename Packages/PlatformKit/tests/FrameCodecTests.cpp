/*
 * Checks that FrameCodec turns each kind of Message into a frame and back, and that its limits and
 * checks hold. The frame helper builds bytes by hand so that tests can feed decode inputs the
 * encoder would refuse to produce. Encoding is checked two ways: as one buffer, and as pieces
 * whose concatenation must equal that buffer. Size caps are checked from the eight-byte header
 * alone and on encode. A table of malformed frames must each throw FrameError.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "PlatformKit/FrameCodec.hpp"

using namespace platformkit;

namespace {

// A frame around a hand-written envelope and raw tail, for inputs the encoder
// would never produce.
Bytes frame(const std::string& envelope, const Bytes& raw = {}, std::uint32_t declared = 0) {
    // The body counts the four-byte envelope length field as well as the envelope and the raw
    // tail, so an envelope "{}" with no tail gives 6.
    const std::uint32_t body = static_cast<std::uint32_t>(4 + envelope.size() + raw.size());
    // Zero means "use the true size"; any other value is announced as given, even when the bytes
    // that follow do not back it.
    const std::uint32_t size = declared ? declared : body;
    Bytes out = {'P', 'K', 1, 0};
    // The body size goes at offsets 4 to 7, most significant byte first.
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(size >> shift));
    // The envelope length goes at offsets 8 to 11, also big-endian, so offset 11 holds its lowest
    // byte.
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(envelope.size() >> shift));
    out.insert(out.end(), envelope.begin(), envelope.end());
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

}  // namespace

TEST(FrameCodec, EveryMessageKindRoundTrips) {
    const Message cases[] = {
        {MessageKind::call, 1, "ping:", {}, {}},
        {MessageKind::call, 7, "echo:",
         {Absent{}, Bytes{}, Bytes{0, 1, 255}, std::string("ü\n\"/"), std::int64_t{-5},
          std::numeric_limits<std::int64_t>::max(), true, Bytes(3000, 9)},
         {}},
        {MessageKind::notice, 0, "blocked:", {Bytes{'{', '}'}}, {}},
        {MessageKind::reply, 18446744073709551615ull, {}, {false, std::string("no")}, {}},
        {MessageKind::failure, 3, {}, {}, "The peer does not offer the operation x:."},
        {MessageKind::cancel, 9, {}, {}, {}},
    };
    for (const auto& message : cases) {
        // Streaming the selector and id names the failing case when the round trip differs.
        EXPECT_EQ(FrameCodec::decode(FrameCodec::encode(message)), message) << message.selector << message.id;
    }
}

// A shared buffer travels byte for byte as the same bytes would, and the
// frame in pieces holds it itself, not a copy.
TEST(FrameCodec, ASharedBufferTravelsAsItsBytesAndIsNotCopied) {
    const auto shared = std::make_shared<const Bytes>(Bytes(5000, 7));
    // An empty SharedBytes stands where plain carries Bytes{}, so it must encode exactly as empty
    // bytes do.
    const Message sent{MessageKind::reply, 4, {}, {Bytes{1, 2}, SharedBytes(shared), std::string("x"), Bytes{3}, SharedBytes(), true}, {}};
    const Message plain{MessageKind::reply, 4, {}, {Bytes{1, 2}, *shared, std::string("x"), Bytes{3}, Bytes{}, true}, {}};
    const auto whole = FrameCodec::encode(plain);
    EXPECT_EQ(FrameCodec::encode(sent), whole);
    const auto pieces = FrameCodec::encodeFrame(sent);
    Bytes joined;
    // The pieces are joined in order; their concatenation must reproduce the single-buffer
    // encoding byte for byte.
    for (const auto& piece : pieces.pieces) joined.insert(joined.end(), piece->begin(), piece->end());
    EXPECT_EQ(joined, whole);
    EXPECT_EQ(pieces.size, whole.size());
    // The comparison is on shared_ptr identity, so exactly one piece must be the caller's buffer
    // itself.
    EXPECT_EQ(std::count(pieces.pieces.begin(), pieces.pieces.end(), shared), 1);
    EXPECT_EQ(FrameCodec::decode(whole), plain);
    // The shared buffer alone is 5000 bytes, so a body cap of 5000 is exceeded and the encoding
    // throws.
    EXPECT_THROW(FrameCodec::encodeFrame(sent, 5000), FrameError);
}

TEST(FrameCodec, TheCapIsCheckedFromTheHeaderAlone) {
    // Only the first eight bytes reach bodySize, so the cap is enforced before any body is read.
    auto header = frame("{}", {}, FrameCodec::maxBodySize + 1);
    try {
        FrameCodec::bodySize(std::span<const std::uint8_t, 8>(header.data(), 8));
        FAIL() << "no error";
    } catch (const FrameError& error) {
        EXPECT_EQ(error.reason(), FrameError::Reason::tooLarge);
        EXPECT_STREQ(error.what(), "The peer sent a message of 268435457 bytes, more than the limit of 268435456 bytes.");
    }
    header = frame("{}", {}, FrameCodec::maxBodySize);
    // A size exactly at the cap is accepted and returned unchanged.
    EXPECT_EQ(FrameCodec::bodySize(std::span<const std::uint8_t, 8>(header.data(), 8)), FrameCodec::maxBodySize);

    const Message big{MessageKind::call, 1, "x:", {Bytes(2000, 0)}, {}};
    // The second argument is a cap on the body; a 2000-byte argument exceeds 1000.
    EXPECT_THROW(FrameCodec::encode(big, 1000), FrameError);
}

TEST(FrameCodec, TextThatIsNotUtf8CannotBeSent) {
    // The bytes 0xff and 0xfe never occur in UTF-8, so encode rejects the text rather than sending
    // it.
    EXPECT_THROW(FrameCodec::encode({MessageKind::call, 1, "x:", {std::string("\xff\xfe")}, {}}), FrameError);
}

TEST(FrameCodec, RejectsMalformedFrames) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes wrongMark = frame(R"({"kind":"reply","id":1,"values":[]})");
    wrongMark[0] = 'X';
    Bytes wrongVersion = frame(R"({"kind":"reply","id":1,"values":[]})");
    wrongVersion[2] = 2;
    Bytes truncated = frame(R"({"kind":"reply","id":1,"values":[]})");
    // Dropping the last byte makes the body one byte shorter than the header announces.
    truncated.pop_back();
    const Case cases[] = {
        {"wrong mark", wrongMark},
        {"wrong version", wrongVersion},
        {"shorter than the header says", truncated},
        {"shorter than a header", Bytes{'P', 'K', 1}},
        {"not JSON", frame("{kind")},
        {"not an object", frame("[1]")},
        {"unknown kind", frame(R"({"kind":"shout","id":1,"values":[]})")},
        {"negative id", frame(R"({"kind":"reply","id":-1,"values":[]})")},
        {"call without selector", frame(R"({"kind":"call","id":1,"values":[]})")},
        {"empty selector", frame(R"({"kind":"call","id":1,"selector":"","values":[]})")},
        {"failure without text", frame(R"({"kind":"failure","id":1})")},
        {"values missing", frame(R"({"kind":"reply","id":1})")},
        {"fraction", frame(R"({"kind":"reply","id":1,"values":[1.5]})")},
        {"integer beyond 64 bits", frame(R"({"kind":"reply","id":1,"values":[9223372036854775808]})")},
        {"nested array", frame(R"({"kind":"reply","id":1,"values":[[1]]})")},
        {"deep nesting", frame(std::string(R"({"kind":"reply","id":1,"values":[)") + std::string(5000, '[') +
                               std::string(5000, ']') + "]}")},
        {"unknown object", frame(R"({"kind":"reply","id":1,"values":[{"text":1}]})")},
        {"bytes past the end", frame(R"({"kind":"reply","id":1,"values":[{"bytes":4}]})", Bytes{1, 2})},
        {"bytes nobody claims", frame(R"({"kind":"reply","id":1,"values":[]})", Bytes{1})},
        {"envelope past the end", [] {
             Bytes b = frame(R"({"kind":"reply","id":1,"values":[]})");
             // The envelope length becomes 255 while the body holds far fewer bytes, so the
             // envelope would run past the end.
             b[11] = 0xff;
             return b;
         }()},
        {"invalid UTF-8", frame("{\"kind\":\"call\",\"id\":1,\"selector\":\"\xff\",\"values\":[]}")},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(FrameCodec::decode(c.bytes), FrameError) << c.what;
    }
}

/*
 * Exercises the pcapng writer that turns stream payloads into a capture file: a fixed header made
 * of a section block and one Ethernet interface block, then one packet block per synthetic frame.
 * Pcapng::Stream wraps payload chunks in Ethernet, IPv4 or IPv6, and TCP or UDP headers. For TCP
 * it keeps sentOut and sentIn as the next sequence numbers in each direction, so the data frames
 * continue from the numbers the handshake from opening() used. The helpers read fields at fixed
 * offsets of those blocks and frames, and checksum and address are tested on their own.
 */
#include "TervanquilCore/Records/Pcapng.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace tervanquil;
using Pcapng::Bytes;
using Date = std::chrono::system_clock::time_point;

namespace {

// Little-endian read, the byte order the blocks are written in; the top byte is widened first
// because a byte promoted to int and shifted by 24 could overflow.
std::uint32_t le32At(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// Big-endian read for network-order header fields.
std::uint32_t be32At(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}
std::uint16_t be16At(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

// A TCP stream (second argument true; the UDP tests pass false) from local IPv4 port 50000 to
// remote port 443.
Pcapng::Stream ipv4Tcp() { return Pcapng::Stream(Pcapng::Endpoints("192.0.2.1", "198.51.100.7", 50000, 443), true); }

// Offsets in an Ethernet + IPv4 + TCP frame.
constexpr std::size_t tcpAt = 14 + 20;

} // namespace

TEST(Pcapng, HeaderIsASectionWithTheNoteAndOneEthernetInterface) {
    const Bytes header = Pcapng::header();
    // A 152-byte section header block followed by a 24-byte interface block.
    ASSERT_EQ(header.size(), 152u + 24u);
    // Two calls give the same bytes, so nothing in the header varies between captures.
    EXPECT_EQ(header, Pcapng::header());
    // 0x0A0D0D0A is the pcapng section header block type, and the block's total length appears at
    // both ends, at offsets 4 and 148.
    EXPECT_EQ(le32At(header, 0), 0x0A0D0D0Au);
    EXPECT_EQ(le32At(header, 4), 152u);
    EXPECT_EQ(le32At(header, 148), 152u);
    const Bytes magic{0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0};
    EXPECT_TRUE(std::equal(magic.begin(), magic.end(), header.begin() + 8));
    // A section length of all ones is the pcapng way of leaving it unspecified.
    for (std::size_t i = 16; i < 24; ++i) EXPECT_EQ(header[i], 0xFF);
    // Option code 1 is the comment option; its length and then the note's text follow.
    EXPECT_EQ(header[24] | header[25] << 8, 1);                                // comment option
    EXPECT_EQ(static_cast<std::size_t>(header[26] | header[27] << 8), Pcapng::note.size());
    EXPECT_EQ(std::string(header.begin() + 28, header.begin() + 28 + Pcapng::note.size()), Pcapng::note);

    // The interface block is compared byte for byte with a fixed layout.
    const Bytes interface(header.begin() + 152, header.end());
    const Bytes expected{1, 0, 0, 0, 24, 0, 0, 0, 1, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 24, 0, 0, 0};
    EXPECT_EQ(interface, expected);
}

TEST(Pcapng, PacketBlockSizesFollowFramePaddingAndComment) {
    // Expected size is 28 bytes of block header, the frame padded to a multiple of 4, options, and
    // a 4-byte trailing length: 60 gives 28 + 60 + 4 = 92.
    struct Case { std::size_t frame; std::optional<std::string_view> comment; std::size_t size; };
    // 61 pads to 64, giving 96; "hello" adds a 4-byte option header, 5 bytes padded to 8 and a
    // 4-byte end of options, 16 in all; an empty comment still writes its option, adding 8.
    const Case cases[] = {
        {60, std::nullopt, 92},
        {61, std::nullopt, 96},
        {60, "hello", 92 + 16},
        {0, std::string_view(""), 32 + 8},
    };
    for (const auto& c : cases) {
        const Bytes frame(c.frame, 0xAB);
        const Bytes block = Pcapng::packet(frame, Date{}, c.comment);
        EXPECT_EQ(block.size(), c.size) << c.frame;
        // 6 is the pcapng enhanced packet block type.
        EXPECT_EQ(le32At(block, 0), 6u);
        EXPECT_EQ(le32At(block, 4), c.size);
        EXPECT_EQ(le32At(block, block.size() - 4), c.size);
        // The captured and original lengths both equal the frame size, so no frame is truncated.
        EXPECT_EQ(le32At(block, 20), c.frame);
        EXPECT_EQ(le32At(block, 24), c.frame);
    }
}

TEST(Pcapng, OverlongCommentIsCutAtACharacterBoundary) {
    std::string comment;
    for (int i = 0; i < 30000; ++i) comment += "\xC3\xA9"; // 60000 bytes of "é"
    comment += comment;                                     // 120000 bytes
    // The 120000-byte comment cannot fit a 16-bit option length, so it must be shortened.
    const Bytes block = Pcapng::packet(Bytes(4, 0), Date{}, comment);
    const std::size_t length = block[34] | block[35] << 8; // after 28 + 4 frame bytes and the code
    EXPECT_EQ(length, 65534u); // 65535 would split a character
    // After the cut, padding still keeps the block a multiple of 4 and its stated length true.
    EXPECT_EQ(block.size() % 4, 0u);
    EXPECT_EQ(le32At(block, 4), block.size());
}

TEST(Pcapng, TimeStampIsMicrosecondsSince1970) {
    using namespace std::chrono;
    // 1500 ms after the epoch is 1,500,000 microseconds, held in the low word at 16 with a high
    // word of 0 at 12.
    const Bytes block = Pcapng::packet(Bytes(4, 0), Date(milliseconds(1500)));
    EXPECT_EQ(le32At(block, 12), 0u);
    EXPECT_EQ(le32At(block, 16), 1'500'000u);

    // 5,000,000,000 seconds is 5e15 microseconds, which needs more than 32 bits and so checks the
    // split across both words.
    const Bytes late = Pcapng::packet(Bytes(4, 0), Date(seconds(5'000'000'000)));
    const std::uint64_t stamp = static_cast<std::uint64_t>(le32At(late, 12)) << 32 | le32At(late, 16);
    EXPECT_EQ(stamp, 5'000'000'000'000'000u);

    // A time before 1970 is written as zero instead of wrapping.
    const Bytes early = Pcapng::packet(Bytes(4, 0), Date(seconds(-10)));
    EXPECT_EQ(le32At(early, 12), 0u);
    EXPECT_EQ(le32At(early, 16), 0u);
}

TEST(Pcapng, EndpointsFillMissingAddressesAndHoldPorts) {
    struct Case {
        std::optional<std::string> local, remote;
        std::optional<std::int64_t> localPort, remotePort;
        Pcapng::Endpoints expected;
    };
    auto e = [](std::string l, std::string r, std::uint16_t lp, std::uint16_t rp) {
        Pcapng::Endpoints out;
        out.local = l;
        out.remote = r;
        out.localPort = lp;
        out.remotePort = rp;
        return out;
    };
    const Case cases[] = {
        {std::nullopt, "2001:db8::7", 1, 2, e("2001:db8::1", "2001:db8::7", 1, 2)},
        {"::", "198.51.100.1", std::nullopt, 70000, e("192.0.2.1", "198.51.100.1", 0, 65535)},
        {std::nullopt, std::nullopt, -5, 443, e("192.0.2.1", "0.0.0.0", 0, 443)},
        {"fe80::2", std::nullopt, 80, 0, e("fe80::2", "::", 80, 0)},
        {"0.0.0.0", "10.0.0.1", 65535, 65536, e("192.0.2.1", "10.0.0.1", 65535, 65535)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Pcapng::Endpoints(c.local, c.remote, c.localPort, c.remotePort), c.expected)
            << c.local.value_or("-") << " " << c.remote.value_or("-");
    }
}

TEST(Pcapng, HandshakeThenDataCarriesConsistentSequenceNumbers) {
    auto stream = ipv4Tcp();
    const auto opening = stream.opening();
    ASSERT_EQ(opening.size(), 3u);
    struct Expect { std::uint32_t seq, ack; std::uint8_t flags; std::uint16_t srcPort; };
    // The client starts at 1000 and the server at 5000: SYN 0x02, SYN-ACK 0x12 acknowledging 1001,
    // then ACK 0x10; each frame is 14 + 20 + 20 = 54 bytes with no payload.
    const Expect expected[] = {{1000, 0, 0x02, 50000}, {5000, 1001, 0x12, 443}, {1001, 5001, 0x10, 50000}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(opening[i].size(), 54u);
        EXPECT_EQ(be16At(opening[i], tcpAt), expected[i].srcPort);
        EXPECT_EQ(be32At(opening[i], tcpAt + 4), expected[i].seq);
        EXPECT_EQ(be32At(opening[i], tcpAt + 8), expected[i].ack);
        EXPECT_EQ(opening[i][tcpAt + 13], expected[i].flags);
    }
    // A stream yields its handshake only once.
    EXPECT_TRUE(stream.opening().empty());

    auto first = stream.frames(Bytes(10, 'a'), true);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(be32At(first[0], tcpAt + 4), 1001u);
    EXPECT_EQ(be32At(first[0], tcpAt + 8), 5001u);
    // 0x18 is PSH with ACK, set on data frames.
    EXPECT_EQ(first[0][tcpAt + 13], 0x18);
    // The 10 earlier bytes moved the next sequence number to 1011; 3000 bytes split into 1400,
    // 1400 and 200 at 1011, 2411 and 3811.
    auto second = stream.frames(Bytes(3000, 'b'), true);
    ASSERT_EQ(second.size(), 3u);
    const std::uint32_t seqs[] = {1011, 2411, 3811};
    const std::size_t sizes[] = {1400, 1400, 200};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(be32At(second[i], tcpAt + 4), seqs[i]);
        EXPECT_EQ(second[i].size(), 54 + sizes[i]);
    }
    // An inbound reply takes the server's number 5001 and acknowledges all outbound bytes: 1011 +
    // 3000 = 4011.
    auto reply = stream.frames(Bytes(5, 'c'), false);
    EXPECT_EQ(be32At(reply[0], tcpAt + 4), 5001u);
    EXPECT_EQ(be32At(reply[0], tcpAt + 8), 1011u + 3000u);
    // An empty payload produces no frame at all.
    EXPECT_TRUE(stream.frames({}, true).empty());
}

TEST(Pcapng, LargeChunkRightAfterHandshakeSplitsAt1400) {
    auto stream = ipv4Tcp();
    stream.opening();
    auto frames = stream.frames(Bytes(3000, 'x'), true);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(be32At(frames[0], tcpAt + 4), 1001u);
    EXPECT_EQ(be32At(frames[1], tcpAt + 4), 2401u);
    EXPECT_EQ(be32At(frames[2], tcpAt + 4), 3801u);
    // 54 header bytes plus a full 1400-byte segment.
    EXPECT_EQ(frames[0].size(), 1454u);
}

TEST(Pcapng, SequenceNumbersWrap) {
    auto stream = ipv4Tcp();
    // sentOut is public, so the wrap can be set up directly.
    stream.sentOut = 0xFFFFFFF0u;
    stream.frames(Bytes(0x20, 'x'), true);
    // 0xFFFFFFF0 + 0x20 wraps modulo 2^32 to 0x10.
    EXPECT_EQ(stream.sentOut, 0x10u);
}

TEST(Pcapng, UdpFramesSplitAt1200AndKeepCounters) {
    Pcapng::Stream stream(Pcapng::Endpoints("192.0.2.1", "198.51.100.7", 5353, 53), false);
    EXPECT_TRUE(stream.opening().empty());
    auto frames = stream.frames(Bytes(2500, 'u'), true);
    ASSERT_EQ(frames.size(), 3u);
    const std::size_t sizes[] = {1200, 1200, 100};
    for (std::size_t i = 0; i < 3; ++i) {
        // 42 = 14 Ethernet + 20 IPv4 + 8 UDP bytes; 2500 bytes split as 1200, 1200 and 100.
        EXPECT_EQ(frames[i].size(), 42 + sizes[i]);
        EXPECT_EQ(be16At(frames[i], 34 + 4), 8 + sizes[i]); // UDP length
    }
    // UDP frames leave the counters at their starting values of 1000 and 5000.
    EXPECT_EQ(stream.sentOut, 1000u);
    EXPECT_EQ(stream.sentIn, 5000u);
}

TEST(Pcapng, HeadersCarryValidChecksums) {
    // Summing a header together with its own checksum gives zero.
    auto stream = ipv4Tcp();
    auto frame = stream.frames(Bytes{'h', 'i', '!'}, false)[0];
    // The IPv4 header spans bytes 14 to 33.
    EXPECT_EQ(Pcapng::checksum(std::span(frame).subspan(14, 20)), 0);
    // Total length 43 = 20 IPv4 + 20 TCP + 3 payload bytes; the TTL is 64 and 0x4000 is the
    // don't-fragment flag.
    EXPECT_EQ(be16At(frame, 14 + 2), 20 + 20 + 3);
    EXPECT_EQ(frame[14 + 8], 64);
    EXPECT_EQ(be16At(frame, 14 + 6), 0x4000);
    // Inbound: from the remote MAC and address.
    EXPECT_EQ(frame[5], 0x01);
    // The last bytes of the destination and source MACs show direction: the local side ends in
    // 0x01, the remote in 0x02, and the IPv4 source at offset 26 is the remote address.
    EXPECT_EQ(frame[11], 0x02);
    EXPECT_EQ(Bytes(frame.begin() + 26, frame.begin() + 30), Pcapng::address("198.51.100.7", false));

    // With no local address and an IPv6 remote, the stream is built as IPv6.
    Pcapng::Stream v6(Pcapng::Endpoints(std::nullopt, "2001:db8::99", 1, 2), true);
    auto frame6 = v6.frames(Bytes{1, 2, 3}, true)[0];
    // 0x86DD is the IPv6 EtherType; a payload length of 23 covers the 20-byte TCP header and 3
    // bytes; next header 6 is TCP and the hop limit is 64.
    EXPECT_EQ(be16At(frame6, 12), 0x86DD);
    EXPECT_EQ(frame6.size(), 14u + 40 + 20 + 3);
    EXPECT_EQ(be16At(frame6, 14 + 4), 23);
    EXPECT_EQ(frame6[14 + 6], 6);
    EXPECT_EQ(frame6[14 + 7], 64);
}

TEST(Pcapng, UdpChecksumOfZeroIsWrittenAsAllOnes) {
    Pcapng::Stream stream(Pcapng::Endpoints("192.0.2.1", "198.51.100.7", 1000, 2000), false);
    // A zero payload adds nothing, so the UDP checksum at offset 40 is the complement of the sum
    // of everything else in the datagram.
    auto probe = stream.frames(Bytes{0, 0}, true)[0];
    const std::uint16_t sum = be16At(probe, 34 + 6);
    // A payload word equal to that checksum brings the sum to zero.
    auto frame = stream.frames(Bytes{static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)}, true)[0];
    // A computed zero is written as 0xFFFF, since a zero UDP checksum means none was computed.
    EXPECT_EQ(be16At(frame, 34 + 6), 0xFFFF);
}

TEST(Pcapng, ChecksumAndAddresses) {
    // The sum of nothing is 0, whose complement is 0xFFFF.
    EXPECT_EQ(Pcapng::checksum({}), 0xFFFF);
    const Bytes odd{0x01};
    // A trailing odd byte counts as the high byte of a word padded with zero.
    EXPECT_EQ(Pcapng::checksum(odd), static_cast<std::uint16_t>(~0x0100));
    const Bytes carry{0xFF, 0xFF, 0x00, 0x01};
    // 0xFFFF + 0x0001 = 0x10000, and the carry folds back to 0x0001 before the complement is
    // taken.
    EXPECT_EQ(Pcapng::checksum(carry), static_cast<std::uint16_t>(~0x0001));
    // Text that does not parse gives zero bytes of the requested family's size, and so does IPv4
    // text asked for as IPv6.
    EXPECT_EQ(Pcapng::address("not an address", false), Bytes(4, 0));
    EXPECT_EQ(Pcapng::address("10.1.2.3", true), Bytes(16, 0));
    EXPECT_EQ(Pcapng::address("::1", true).back(), 1);
}

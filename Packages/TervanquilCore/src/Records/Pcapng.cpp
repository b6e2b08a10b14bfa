/*
 * Builds a pcapng capture by hand. header() gives the section block and the single Ethernet
 * interface block, and packet() wraps each frame in a block with a microsecond timestamp and an
 * optional comment. Stream makes the frames for one conversation: Endpoints fixes its addresses
 * and ports, opening() emits a TCP handshake once, and frames() cuts payload into TCP or UDP
 * segments. The TCP sequence numbers live in sentOut and sentIn. frame() adds the Ethernet and IP
 * headers and fills the transport checksum; block fields are little-endian, packet headers
 * big-endian.
 */
#include "TervanquilCore/Records/Pcapng.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace tervanquil::Pcapng {

namespace {

constexpr std::uint8_t localMAC[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr std::uint8_t remoteMAC[6] = {0x02, 0, 0, 0, 0, 0x02};
constexpr std::uint8_t protoTCP = 6;
constexpr std::uint8_t protoUDP = 17;
constexpr std::uint32_t linkTypeEthernet = 1;
constexpr std::uint32_t snapLength = 262144;
constexpr std::size_t maxOptionValue = 65535;

void le16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void le32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void be16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void putBE16(Bytes& out, std::size_t offset, std::uint16_t v) {
    out[offset] = static_cast<std::uint8_t>(v >> 8);
    out[offset + 1] = static_cast<std::uint8_t>(v);
}

void pad4(Bytes& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Type, total length, body, total length. Bodies are built to a multiple of 4.
Bytes block(std::uint32_t type, const Bytes& body) {
    // Twelve bytes cover the type and the two length fields, so a 16-byte body gives a total of
    // 28, written both before and after the body.
    auto total = static_cast<std::uint32_t>(body.size() + 12);
    Bytes out;
    out.reserve(total);
    le32(out, type);
    le32(out, total);
    append(out, body);
    le32(out, total);
    return out;
}

// Longest prefix of at most `limit` bytes that does not split a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // Steps back from the cut over UTF-8 continuation bytes (10xxxxxx), so a character that
    // straddles the limit is dropped whole; text[limit] is the first byte left out.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

void option(Bytes& out, std::uint16_t code, std::string_view text) {
    // Values are capped to fit the 16-bit length field. The length written is the unpadded one,
    // and pad4 aligns the next option.
    text = utf8Prefix(text, maxOptionValue);
    le16(out, code);
    le16(out, static_cast<std::uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    pad4(out);
}

void endOfOptions(Bytes& out) { le32(out, 0); }

Bytes frame(const Bytes& source, const Bytes& destination, bool ipv6, std::uint8_t protocol, Bytes transport,
            std::span<const std::uint8_t> payload, std::size_t checksumOffset, bool outbound) {
    const auto transportLength = static_cast<std::uint32_t>(transport.size() + payload.size());

    // The checksum covers a pseudo-header of both addresses, protocol and length, then the
    // transport header with its checksum still zero, then the payload. IPv6 puts a 32-bit length
    // before the protocol, and IPv4 a 16-bit one after it.
    Bytes pseudo;
    append(pseudo, source);
    append(pseudo, destination);
    if (ipv6) {
        be32(pseudo, transportLength);
        pseudo.insert(pseudo.end(), {0, 0, 0, protocol});
    } else {
        pseudo.push_back(0);
        pseudo.push_back(protocol);
        be16(pseudo, static_cast<std::uint16_t>(transportLength));
    }
    append(pseudo, transport);
    append(pseudo, payload);
    std::uint16_t sum = checksum(pseudo);
    // In UDP a zero checksum means none was computed, so a computed zero is sent as 0xFFFF, its
    // ones' complement equivalent.
    if (protocol == protoUDP && sum == 0) sum = 0xFFFF;
    putBE16(transport, checksumOffset, sum);

    Bytes out;
    out.reserve(14 + (ipv6 ? 40 : 20) + transportLength);
    // The local side always has one fixed MAC and the remote side the other, so the direction only
    // swaps source and destination.
    const auto& dstMAC = outbound ? remoteMAC : localMAC;
    const auto& srcMAC = outbound ? localMAC : remoteMAC;
    out.insert(out.end(), std::begin(dstMAC), std::end(dstMAC));
    out.insert(out.end(), std::begin(srcMAC), std::end(srcMAC));
    be16(out, ipv6 ? 0x86DD : 0x0800);

    if (ipv6) {
        be32(out, 0x60000000);
        be16(out, static_cast<std::uint16_t>(transportLength));
        out.push_back(protocol);
        out.push_back(64);
        append(out, source);
        append(out, destination);
    } else {
        // A 20-byte header with no options, the don't-fragment flag and TTL 64. Its checksum is
        // computed over those 20 bytes after the checksum field was written as zero.
        const std::size_t ip = out.size();
        out.push_back(0x45);
        out.push_back(0);
        be16(out, static_cast<std::uint16_t>(20 + transportLength));
        be16(out, 0);
        be16(out, 0x4000);
        out.push_back(64);
        out.push_back(protocol);
        be16(out, 0);
        append(out, source);
        append(out, destination);
        putBE16(out, ip + 10, checksum(std::span(out).subspan(ip, 20)));
    }
    append(out, transport);
    append(out, payload);
    return out;
}

} // namespace

Endpoints::Endpoints(std::optional<std::string> local, std::optional<std::string> remote,
                     std::optional<std::int64_t> localPort, std::optional<std::int64_t> remotePort) {
    // A missing remote becomes the unspecified address of the local's family. A missing or
    // unspecified local is replaced by a fixed address of the remote's family, so frames never
    // carry a wildcard source.
    if (remote) {
        this->remote = std::move(*remote);
    } else {
        this->remote = local && local->find(':') != std::string::npos ? "::" : "0.0.0.0";
    }
    if (local && *local != "::" && *local != "0.0.0.0") {
        this->local = std::move(*local);
    } else {
        this->local = this->remote.find(':') != std::string::npos ? "2001:db8::1" : "192.0.2.1";
    }
    // Ports clamp into 0..65535: an absent or negative port gives 0, and 70000 gives 65535.
    auto port = [](std::optional<std::int64_t> value) -> std::uint16_t {
        if (!value || *value < 0) return 0;
        return static_cast<std::uint16_t>(std::min<std::int64_t>(*value, 65535));
    };
    this->localPort = port(localPort);
    this->remotePort = port(remotePort);
}

Bytes Stream::tcpHeader(bool outbound, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) const {
    Bytes out;
    out.reserve(20);
    be16(out, outbound ? endpoints.localPort : endpoints.remotePort);
    be16(out, outbound ? endpoints.remotePort : endpoints.localPort);
    be32(out, seq);
    be32(out, ack);
    out.push_back(0x50);
    out.push_back(flags);
    be16(out, 65535);
    be16(out, 0); // checksum, filled in by frame()
    be16(out, 0);
    return out;
}

Bytes Stream::make(bool outbound, Bytes header, std::span<const std::uint8_t> payload) const {
    // The remote address alone decides the family of both.
    const bool ipv6 = endpoints.remote.find(':') != std::string::npos;
    // An address of the other family fails to parse in address() and is sent as all zeros.
    Bytes local = address(endpoints.local, ipv6);
    Bytes remote = address(endpoints.remote, ipv6);
    // The checksum field sits 16 bytes into a TCP header and 6 bytes into a UDP header.
    return frame(outbound ? local : remote, outbound ? remote : local, ipv6, tcp ? protoTCP : protoUDP,
                 std::move(header), payload, tcp ? 16 : 6, outbound);
}

std::vector<Bytes> Stream::opening() {
    // Runs at most once per TCP stream and yields nothing for UDP. With sentOut 100 and sentIn 500
    // it emits SYN seq 100, SYN-ACK seq 500 ack 101, and ACK seq 101 ack 501, then leaves the
    // counters at 101 and 501.
    if (!tcp || handshakeDone) return {};
    handshakeDone = true;
    const std::uint32_t s = sentOut;
    const std::uint32_t r = sentIn;
    std::vector<Bytes> out;
    out.push_back(make(true, tcpHeader(true, s, 0, 0x02), {}));
    out.push_back(make(false, tcpHeader(false, r, s + 1, 0x12), {}));
    out.push_back(make(true, tcpHeader(true, s + 1, r + 1, 0x10), {}));
    sentOut = s + 1;
    sentIn = r + 1;
    return out;
}

std::vector<Bytes> Stream::frames(std::span<const std::uint8_t> payload, bool outbound) {
    std::vector<Bytes> out;
    const std::size_t piece = tcp ? tcpPiece : udpPiece;
    // Empty payload yields no frames. With a piece size of 1000, 2500 bytes become segments of
    // 1000, 1000 and 500. Each TCP segment is PSH+ACK and acknowledges all that the other side has
    // sent so far.
    for (std::size_t offset = 0; offset < payload.size(); offset += piece) {
        auto part = payload.subspan(offset, std::min(piece, payload.size() - offset));
        if (tcp) {
            std::uint32_t& sender = outbound ? sentOut : sentIn;
            const std::uint32_t ack = outbound ? sentIn : sentOut;
            out.push_back(make(outbound, tcpHeader(outbound, sender, ack, 0x18), part));
            sender += static_cast<std::uint32_t>(part.size()); // wraps modulo 2^32
        } else {
            Bytes header;
            be16(header, outbound ? endpoints.localPort : endpoints.remotePort);
            be16(header, outbound ? endpoints.remotePort : endpoints.localPort);
            be16(header, static_cast<std::uint16_t>(8 + part.size()));
            be16(header, 0);
            out.push_back(make(outbound, std::move(header), part));
        }
    }
    return out;
}

Bytes header() {
    Bytes section;
    // Byte-order magic, version 1.0, and a section length of all ones, which leaves the length
    // unspecified.
    le32(section, 0x1A2B3C4D);
    le16(section, 1);
    le16(section, 0);
    section.insert(section.end(), 8, 0xFF);
    option(section, 1, note);
    endOfOptions(section);

    Bytes interface;
    // This is the only interface block, so it is interface 0, the one every packet() block names.
    le16(interface, linkTypeEthernet);
    le16(interface, 0);
    le32(interface, snapLength);
    endOfOptions(interface);

    Bytes out = block(0x0A0D0D0A, section);
    append(out, block(1, interface));
    return out;
}

Bytes packet(std::span<const std::uint8_t> frame, std::chrono::system_clock::time_point at,
             std::optional<std::string_view> comment) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(at.time_since_epoch()).count();
    // Times before the epoch clamp to 0, and the 64-bit microsecond count is written high word
    // first.
    const auto stamp = static_cast<std::uint64_t>(std::max<std::int64_t>(micros, 0));

    Bytes body;
    body.reserve(20 + frame.size() + 3 + (comment ? comment->size() + 12 : 0));
    le32(body, 0);
    le32(body, static_cast<std::uint32_t>(stamp >> 32));
    le32(body, static_cast<std::uint32_t>(stamp));
    // The captured and original lengths are equal, since frames are never cut short here.
    le32(body, static_cast<std::uint32_t>(frame.size()));
    le32(body, static_cast<std::uint32_t>(frame.size()));
    append(body, frame);
    pad4(body);
    if (comment) {
        option(body, 1, *comment);
        endOfOptions(body);
    }
    return block(6, body);
}

std::uint16_t checksum(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    // Big-endian 16-bit words are summed in ones' complement, and an odd last byte is the high
    // half of a word. For {0x01, 0x02} the sum is 0x0102 and the result is 0xFEFD.
    for (; i + 1 < bytes.size(); i += 2) {
        sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
        sum = (sum & 0xFFFF) + (sum >> 16); // fold as we go: no overflow for any length
    }
    if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

Bytes address(std::string_view text, bool ipv6) {
    Bytes out(ipv6 ? 16 : 4, 0);
    std::string terminated(text);
    // Text that does not parse as the requested family yields all zero bytes, not an error.
    if (inet_pton(ipv6 ? AF_INET6 : AF_INET, terminated.c_str(), out.data()) != 1) std::fill(out.begin(), out.end(), 0);
    return out;
}

} // namespace tervanquil::Pcapng

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The capture file format: pcapng blocks around made-up Ethernet, IP and
// TCP/UDP headers. The filter sees payload and endpoints but no packets, so
// every header here is synthetic; only the payload bytes are real.
namespace tervanquil::Pcapng {

using Bytes = std::vector<std::uint8_t>;

// The section comment of every capture file.
inline constexpr std::string_view note =
    "Tervanquil capture: payload is real, Ethernet/IP/TCP/UDP headers are synthetic "
    "(content filter, not a packet tap)";

inline constexpr std::size_t tcpPiece = 1400;
inline constexpr std::size_t udpPiece = 1200;

// The two ends of a captured flow.
struct Endpoints {
    std::string local;
    std::string remote;
    std::uint16_t localPort = 0;  // 0: unknown
    std::uint16_t remotePort = 0; // 0: unknown

    Endpoints() = default;
    // Fills what is missing: an absent remote becomes the unspecified address
    // of the local's family, an absent or unspecified local a documentation
    // address of the remote's family; ports are held to 0...65535.
    Endpoints(std::optional<std::string> local, std::optional<std::string> remote,
              std::optional<std::int64_t> localPort, std::optional<std::int64_t> remotePort);

    bool operator==(const Endpoints&) const = default;
};

// One synthetic TCP or UDP stream with its sequence numbers.
struct Stream {
    Endpoints endpoints;
    bool tcp = true;
    std::uint32_t sentOut = 1000; // next sequence number of the local side
    std::uint32_t sentIn = 5000;  // next sequence number of the remote side
    bool handshakeDone = false;

    Stream() = default;
    Stream(Endpoints endpoints, bool tcp) : endpoints(std::move(endpoints)), tcp(tcp) {}

    // The three-way handshake, once, for TCP; nothing for UDP.
    std::vector<Bytes> opening();
    // The payload cut into frames of at most 1400 (TCP) or 1200 (UDP) bytes.
    std::vector<Bytes> frames(std::span<const std::uint8_t> payload, bool outbound);

    bool operator==(const Stream&) const = default;

private:
    Bytes tcpHeader(bool outbound, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) const;
    Bytes make(bool outbound, Bytes header, std::span<const std::uint8_t> payload) const;
};

// The section header block with the note, then the interface description block.
Bytes header();

// One enhanced packet block on interface 0, stamped in microseconds since
// 1970 (0 for earlier dates). A comment longer than an option can hold is
// cut at a character boundary.
Bytes packet(std::span<const std::uint8_t> frame, std::chrono::system_clock::time_point at,
             std::optional<std::string_view> comment = std::nullopt);

// The Internet checksum (RFC 1071); 0xFFFF for empty input.
std::uint16_t checksum(std::span<const std::uint8_t> bytes);

// The address bytes of `text` in the given family (16 bytes when ipv6, else
// 4); all zero when the text does not parse.
Bytes address(std::string_view text, bool ipv6);

} // namespace tervanquil::Pcapng

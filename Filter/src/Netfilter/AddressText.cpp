/*
 * Formats a 16-byte address buffer as text. IPv4 uses the first four bytes in dotted decimal, IPv6
 * uses the compressed form with the longest zero run as "::", and any other family goes through
 * inet_ntop.
 */
#include "Filter/Netfilter/AddressText.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace tervanquil::netfilter {

namespace {

// Returns the end of what it wrote, so calls can be chained into one buffer.
char* putIPv4(char* at, char* end, const std::uint8_t* bytes) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0) *at++ = '.';
        at = std::to_chars(at, end, bytes[i]).ptr;
    }
    return at;
}

} // namespace

std::string addressText(int family, const std::array<std::uint8_t, 16>& bytes) {
    char text[INET6_ADDRSTRLEN];
    char* const end = text + sizeof text;
    if (family == AF_INET) return std::string(text, putIPv4(text, end, bytes.data()));
    if (family != AF_INET6) {
        char other[INET6_ADDRSTRLEN] = {};
        inet_ntop(family, bytes.data(), other, sizeof other);
        return other;
    }
    std::uint16_t words[8];
    for (std::size_t i = 0; i < 8; ++i) words[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    // The longest run of zero groups, the first of equal ones, shortened to
    // "::" when it is two groups or more.
    int best = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int run = i;
        while (run < 8 && words[run] == 0) ++run;
        if (run - i > bestLength) {
            best = i;
            bestLength = run - i;
        }
        i = run;
    }
    // A single zero group is written as "0", not as "::".
    if (bestLength < 2) best = -1;
    char* at = text;
    for (int i = 0; i < 8; ++i) {
        if (best >= 0 && i >= best && i < best + bestLength) {
            // The run leaves one ':'; with the ':' before the next group, or the one added at the
            // end, it makes "::". For 0,0,0,0,0,0,0,1 the run starts at 0 with length 7, giving
            // "::1".
            if (i == best) *at++ = ':';
            continue;
        }
        if (i != 0) *at++ = ':';
        // An IPv4-compatible or IPv4-mapped address ends in its IPv4 form.
        if (i == 6 && best == 0 && (bestLength == 6 || (bestLength == 5 && words[5] == 0xffff))) {
            at = putIPv4(at, end, bytes.data() + 12);
            break;
        }
        at = std::to_chars(at, end, words[i], 16).ptr;
    }
    // A run reaching the last group needs a second ':'; an all-zero address thus becomes "::".
    if (best >= 0 && best + bestLength == 8) *at++ = ':';
    return std::string(text, at);
}

} // namespace tervanquil::netfilter

/*
 * Creates, parses, formats and hashes 16-byte UUIDs. Random ones come from libsodium's generator.
 * The text form is the 36-character hyphenated layout, parsed in either hex case and written in
 * upper case.
 */
#include "TervanquilCore/Model/UUID.hpp"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace tervanquil {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isHyphenPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

} // namespace

UUID UUID::random() {
    // sodium_init must succeed before randombytes_buf is used; if it fails, an exception is thrown
    // and no identifier is built.
    if (sodium_init() < 0) throw std::runtime_error("The system's random source is not available.");
    UUID id;
    randombytes_buf(id.bytes.data(), id.bytes.size());
    // Sets the version nibble to 4 and the top two variant bits to binary 10, the marks a random
    // UUID carries.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    // Any length other than exactly 36 characters fails, so braced or unhyphenated forms are
    // rejected.
    if (text.size() != 36) return std::nullopt;
    UUID id;
    size_t byte = 0;
    for (size_t i = 0; i < 36;) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int high = hexValue(text[i]);
        int low = hexValue(text[i + 1]);
        // Each pair of hex digits fills one byte, so the 32 digits around the hyphens at 8, 13, 18
        // and 23 yield all 16 bytes.
        if (high < 0 || low < 0 || isHyphenPosition(i + 1)) return std::nullopt;
        id.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return id;
}

std::string UUID::string() const {
    static const char hex[] = "0123456789ABCDEF";
    // Written in place: every history record carries one or two.
    std::string text(36, '-');
    std::size_t at = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A hyphen is left before bytes 4, 6, 8 and 10; for example, after byte 3 the write
        // position jumps from 8 to 9.
        if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
        text[at++] = hex[bytes[i] >> 4];
        text[at++] = hex[bytes[i] & 0xF];
    }
    return text;
}

} // namespace tervanquil

size_t std::hash<tervanquil::UUID>::operator()(const tervanquil::UUID& id) const noexcept {
    std::uint64_t a, b;
    // Folds the two 64-bit halves into one value before hashing.
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

/*
 * Derives a short, stable machine tag. A machine id of exactly 32 lowercase hex digits is hashed
 * with a fixed key using libsodium's keyed generic hash, and the first four digest bytes become
 * eight uppercase hex characters. A missing or malformed id gives a fixed placeholder instead.
 */
#include "Filter/DeviceTag.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <fstream>

namespace tervanquil {
namespace {

constexpr std::string_view unknownTag = "UNKNOWN0";
// Fixed, so the tag stays the same across restarts and versions; specific
// to this application, so it matches no other program's derived id.
constexpr std::string_view hashKey = "com.kestrelmoor.tervanquil.filter device tag";

bool isMachineID(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

std::string deviceTag(std::optional<std::string_view> machineID) {
    // Uppercase digits or any other length, such as a line with trailing spaces, fail the check
    // and give the placeholder.
    if (!machineID || !isMachineID(*machineID)) return std::string(unknownTag);
    static_assert(hashKey.size() >= crypto_generichash_KEYBYTES_MIN && hashKey.size() <= crypto_generichash_KEYBYTES_MAX);
    std::array<unsigned char, crypto_generichash_BYTES> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(machineID->data()),
                       machineID->size(), reinterpret_cast<const unsigned char*>(hashKey.data()), hashKey.size());
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string tag;
    // Each byte gives two digits, high nibble first: byte 0x3C gives "3C".
    for (std::size_t i = 0; i < 4; ++i) {
        tag += hex[digest[i] >> 4];
        tag += hex[digest[i] & 0xf];
    }
    return tag;
}

std::string hardwareTag(const std::filesystem::path& machineIDFile) {
    std::ifstream file(machineIDFile);
    std::string line;
    // Only the first line is used; a missing or empty file gives the placeholder.
    if (!file || !std::getline(file, line)) return deviceTag(std::nullopt);
    return deviceTag(line);
}

} // namespace tervanquil

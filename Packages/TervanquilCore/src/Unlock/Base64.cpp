#include "TervanquilCore/Unlock/Base64.hpp"

#include <sodium.h>

namespace tervanquil::Base64 {

namespace {

std::string encodeVariant(std::span<const std::uint8_t> bytes, int variant) {
    std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    return encodeVariant(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string encodeURL(std::span<const std::uint8_t> bytes) {
    return encodeVariant(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

bool decode(std::string_view text, Bytes& out) {
    if (text.size() % 4 != 0) return false;
    // libsodium wants real buffers, and an empty vector has none.
    if (text.empty()) {
        out.clear();
        return true;
    }
    Bytes bytes(text.size() / 4 * 3);
    std::size_t length = 0;
    // Without an end pointer libsodium refuses any character it cannot use,
    // so nothing before, inside or after the text is skipped.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    bytes.resize(length);
    out = std::move(bytes);
    return true;
}

bool decodeURL(std::string_view text, Bytes& out) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard += '=';
    return decode(standard, out);
}

}  // namespace tervanquil::Base64

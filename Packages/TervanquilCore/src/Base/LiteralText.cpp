#include "TervanquilCore/Base/LiteralText.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tervanquil {

bool isHiddenCharacter(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return true;
    default:
        return false;
    }
}

std::string literalEscape(char32_t c) {
    if (c == U'\n') return "\\n";
    if (c == U'\t') return "\\t";
    if (c == U'\r') return "\\r";
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(c));
    return escape;
}

std::string replacingHidden(std::string_view text, const std::function<std::string(char32_t)>& escape) {
    // Most names are printable ASCII: nothing to look up.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F;
    });
    if (plain) return std::string(text);
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        const std::int64_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out += "\uFFFD";
        } else if (isHiddenCharacter(static_cast<char32_t>(c))) {
            out += escape(static_cast<char32_t>(c));
        } else {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

std::string literalText(std::string_view text) { return replacingHidden(text, literalEscape); }

} // namespace tervanquil

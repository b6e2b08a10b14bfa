#include "TervanquilApp/CLI/CLIJSON.hpp"

#include <algorithm>
#include <cstdio>

#include "TervanquilCore/Base/LiteralText.hpp"

namespace tervanquil::CLI {

namespace {

// The writer escapes C0 controls; DEL, C1 controls, direction and other
// format characters and the line separators would reach the terminal raw.
// Outside the strings the text holds only line breaks and spaces, so each
// one left is inside a string, where a \u escape is the same character.
std::string jsonEscape(char32_t c) {
    if (c == U'\n') return "\n";
    char escape[16];
    if (c < 0x10000) {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
    } else {
        const char32_t offset = c - 0x10000;
        std::snprintf(escape, sizeof escape, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (offset >> 10)),
                      static_cast<unsigned>(0xDC00 + (offset & 0x3FF)));
    }
    return escape;
}

} // namespace

std::string jsonText(const Json& document) noexcept {
    try {
        return replacingHidden(JSONWriter::prettySorted().write(document), jsonEscape);
    } catch (...) {
        return "{}";
    }
}

std::string jsonArrayText(std::size_t count, const std::function<Json(std::size_t)>& element) noexcept {
    if (count == 0) return "[]";
    try {
        const auto writer = JSONWriter::prettySorted();
        std::string out = "[";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) out += ',';
            out += "\n  ";
            // One level deeper than on its own. A line break in the text is
            // always between values: inside a string it is written escaped.
            const std::string text = replacingHidden(writer.write(element(i)), jsonEscape);
            for (std::size_t line = 0; line < text.size();) {
                const std::size_t feed = std::min(text.find('\n', line), text.size() - 1);
                out.append(text, line, feed + 1 - line);
                if (text[feed] == '\n') out += "  ";
                line = feed + 1;
            }
        }
        out += "\n]";
        return out;
    } catch (...) {
        return "{}";
    }
}

} // namespace tervanquil::CLI

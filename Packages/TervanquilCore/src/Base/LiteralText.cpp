#include "TervanquilCore/Base/LiteralText.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tervanquil {

bool isHiddenCharacter(char32_t c) {
    // Characters that draw nothing where they stand (the combining grapheme
    // joiner, variation selectors, the Hangul fillers) and the Braille blank
    // read as a space or as nothing, whatever their category.
    if (c == U'\u2800' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
        return true;
    }
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return true;
    case U_SPACE_SEPARATOR:
        // Wide and other spaces read as blank or as nothing; the no-break
        // spaces that locales put into dates and numbers read as the space
        // they are.
        return c != U' ' && c != U'\u00A0' && c != U'\u202F';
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
        // Printable ASCII is never hidden, as above: a long text with line
        // breaks (a whole history) is not looked up a character at a time.
        if (bytes[i] >= 0x20 && bytes[i] < 0x7F) {
            out += static_cast<char>(bytes[i++]);
            continue;
        }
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

namespace {

// The spaces shown as they are, alone or in short runs: how many bytes of
// one start at `at`, else 0.
std::size_t shownSpaceAt(std::string_view text, std::size_t at) {
    for (std::string_view space : {std::string_view(" "), std::string_view("\u00A0"), std::string_view("\u202F")})
        if (text.substr(at, space.size()) == space) return space.size();
    return 0;
}

// The character that starts at `at`: its code point (negative where the
// bytes are not UTF-8) and how many bytes it takes.
std::pair<UChar32, std::size_t> characterAt(std::string_view text, std::size_t at) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto next = static_cast<std::int64_t>(at);
    UChar32 c = 0;
    U8_NEXT(bytes, next, static_cast<std::int64_t>(text.size()), c);
    return {c, static_cast<std::size_t>(next) - at};
}

// How many bytes of a hidden character start at `at`, else 0.
std::size_t hiddenAt(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto [c, size] = characterAt(text, at);
    return c >= 0 && isHiddenCharacter(static_cast<char32_t>(c)) ? size : 0;
}

// A combining mark that draws something, on the character before it.
bool isDrawnMark(UChar32 c) {
    return c >= 0 && (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0 && !isHiddenCharacter(static_cast<char32_t>(c));
}

// How many bytes of a drawn mark start at `at`, else 0.
std::size_t drawnMarkAt(std::string_view text, std::size_t at) {
    if (at >= text.size() || static_cast<unsigned char>(text[at]) < 0x80) return 0;
    const auto [c, size] = characterAt(text, at);
    return isDrawnMark(c) ? size : 0;
}

// Marks that draw over or under their letter pile up on it; spacing marks
// stand beside it. A few on one letter are how some scripts write
// (Vietnamese takes two, pointed Hebrew up to four); more only cover the
// line above and below, and the letters beside.
constexpr int marksShownOnALetter = 4;

// The marks written so far on the last character written as it is.
class MarkStack {
public:
    void write(std::string& out, std::string_view mark, UChar32 c) {
        if ((U_GET_GC_MASK(c) & (U_GC_MN_MASK | U_GC_ME_MASK)) != 0) ++stacked_;
        // Past the few, every further mark of the pile is an escape.
        if (stacked_ > marksShownOnALetter) {
            out += literalEscape(static_cast<char32_t>(c));
        } else {
            out.append(mark);
        }
    }
    // A character that carries marks of its own.
    void newBase() { stacked_ = 0; }

private:
    int stacked_ = 0;
};

} // namespace

std::string literalText(std::string_view text) {
    // The escapes start with a backslash, so a backslash of the text's own
    // is escaped too, or a name that spells out an escape would read as the
    // character it names. A long run of blanks would push the rest of a name
    // out of its column ("ssh" and 200 spaces reads as "ssh"): its spaces
    // show as escapes, each space the same one after another as one escape
    // and its count. Characters that draw nothing and marks drawn on a space
    // do not end a run, or spaces broken by them would each count as a short
    // run of their own; in a long run such marks are escapes too, as they
    // would otherwise sit on the escapes' braces.
    constexpr std::size_t longRun = 3;
    std::string out;
    out.reserve(text.size());
    MarkStack marks;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte > 0x20 && byte < 0x7F && byte != '\\') {
            out += text[i++];
            marks.newBase();
        } else if (byte == '\\') {
            out += "\\\\";
            ++i;
            marks.newBase();
        } else if (shownSpaceAt(text, i) > 0 || hiddenAt(text, i) > 0) {
            std::size_t end = i, spaces = 0;
            for (;;) {
                if (const std::size_t size = shownSpaceAt(text, end)) {
                    end += size;
                    ++spaces;
                } else if (const std::size_t size = hiddenAt(text, end)) {
                    end += size;
                } else if (const std::size_t size = drawnMarkAt(text, end)) {
                    end += size;
                } else {
                    break;
                }
            }
            while (i < end) {
                const auto [c, size] = characterAt(text, i);
                if (isDrawnMark(c)) {
                    if (spaces < longRun) {
                        marks.write(out, text.substr(i, size), c);
                    } else {
                        out += literalEscape(static_cast<char32_t>(c));
                    }
                    i += size;
                    continue;
                }
                marks.newBase();
                if (shownSpaceAt(text, i) == 0) {
                    out += literalEscape(static_cast<char32_t>(c));
                    i += size;
                } else if (spaces < longRun) {
                    out.append(text.substr(i, size));
                    i += size;
                } else {
                    const std::string_view space = text.substr(i, size);
                    std::size_t count = 0;
                    for (; i < end && text.substr(i, size) == space; i += size) ++count;
                    out += literalEscape(static_cast<char32_t>(c)) + "{" + std::to_string(count) + "}";
                }
            }
        } else {
            const auto [c, size] = characterAt(text, i);
            if (c < 0) {
                out += "\uFFFD";
                marks.newBase();
            } else if (isDrawnMark(c)) {
                marks.write(out, text.substr(i, size), c);
            } else {
                out.append(text.substr(i, size));
                marks.newBase();
            }
            i += size;
        }
    }
    return out;
}

namespace {

// A log line holds text any program chose (its name, the host it asked
// for, the file it runs): every byte of it that is not part of a valid
// UTF-8 sequence, and every character the views show as an escape (isHiddenCharacter: controls,
// format characters and direction controls, line separators, the
// characters that draw nothing, the Braille blank), stands in the line as
// the bytes it is, "\xNN", so that a reader's display acts on none of them,
// the line stays text to grep and two names that differ read differently.
std::string escapedForAudit(std::string_view text, bool fieldValue) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto escapeBytes = [](std::string& out, std::string_view bytes) {
        for (const char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    };
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    const auto part = [&text](std::int64_t from, std::int64_t to) {
        return text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    };
    std::string out;
    out.reserve(text.size());
    std::int64_t i = 0;
    while (i < length) {
        const std::uint8_t byte = bytes[i];
        if (byte < 0x80) {
            if (byte == '\n') out += "\\n";
            else if (byte == '\\') out += "\\\\";
            else if (byte < 0x20 || byte == 0x7F || (fieldValue && (byte == ' ' || byte == '='))) escapeBytes(out, part(i, i + 1));
            else out += static_cast<char>(byte);
            ++i;
            continue;
        }
        const std::int64_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || isHiddenCharacter(static_cast<char32_t>(c))) escapeBytes(out, part(start, i));
        else out.append(part(start, i));
    }
    return out;
}

} // namespace

std::string auditEscaped(std::string_view text) { return escapedForAudit(text, false); }

std::string auditFieldValue(std::string_view text) { return escapedForAudit(text, true); }

} // namespace tervanquil

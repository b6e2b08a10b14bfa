/*
 * Text helpers for parsing tool output: splitting on a separator, trimming, ASCII-only case
 * changes, strict integer parsing and replacement. It also counts user-perceived characters with
 * an ICU break iterator and wraps a compiled ICU regular expression that returns the groups of its
 * first match. The split functions return views into the caller's text, so that text must outlive
 * the pieces. Pattern compiles once in its constructor and keeps a null pattern on a compile
 * error, which makes every later firstMatch return nothing.
 */
#include "TextScan.hpp"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <charconv>
#include <climits>

namespace tervanquil::textscan {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    // Example: "a,,b" gives "a" and "b", and an empty text gives no pieces at all.
    for (auto piece : splitKeepingEmpty(text, separator)) {
        if (!piece.empty()) pieces.push_back(piece);
    }
    return pieces;
}

std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        // The last piece runs to the end of the text, so "a,b," ends with an empty piece and ""
        // yields one empty piece.
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string_view trim(std::string_view text, std::string_view characters) {
    const auto first = text.find_first_not_of(characters);
    // A text made only of trimmed characters, or an empty text, gives an empty view.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

std::size_t characterCount(std::string_view text) {
    bool ascii = true;
    // CR stays off the fast path because CR LF forms one grapheme cluster, which a plain byte
    // count would report as two.
    for (unsigned char c : text) ascii = ascii && c < 0x80 && c != '\r';
    if (ascii) return text.size();

    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the count falls back to code points, which counts each combining
    // mark separately.
    if (U_FAILURE(status)) return static_cast<std::size_t>(unicode.countChar32());
    characters->setText(unicode);
    std::size_t count = 0;
    for (auto at = characters->next(); at != icu::BreakIterator::DONE; at = characters->next()) ++count;
    return count;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string result;
    std::size_t start = 0;
    // An empty from ends the loop at once, so the text comes back unchanged. Matches do not
    // overlap: "aaa" with "aa" to "b" gives "ba".
    for (auto at = text.find(from); !from.empty() && at != std::string_view::npos; at = text.find(from, start)) {
        result.append(text.substr(start, at - start)).append(to);
        start = at + from.size();
    }
    result.append(text.substr(start));
    return result;
}

std::string asciiUppercased(std::string text) {
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string asciiLowercased(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    // from_chars accepts a leading minus but not a plus, so one plus is removed here and a second
    // one, as in "++5", is rejected.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters or a value outside the int64 range give nothing, so "12a" and
    // "99999999999999999999" both fail.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Pattern::Pattern(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    if (U_FAILURE(status)) pattern_.reset();
}

Pattern::~Pattern() = default;

std::optional<std::vector<std::string>> Pattern::firstMatch(std::string_view text) const {
    // The length must fit the int32_t that ICU string lengths use.
    if (!pattern_ || text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(unicode, status));
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    std::vector<std::string> groups;
    // groupCount leaves out group 0, which is why the loop bound is inclusive.
    for (int32_t group = 0; group <= matcher->groupCount(); ++group) {
        std::string piece;
        matcher->group(group, status).toUTF8String(piece);
        if (U_FAILURE(status)) return std::nullopt;
        groups.push_back(std::move(piece));
    }
    return groups;
}

} // namespace tervanquil::textscan

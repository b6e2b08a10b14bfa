#pragma once

// Small text helpers shared by the parsers of tool output. Private to the
// network sources.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace tervanquil::textscan {

// Pieces between separators, empty pieces dropped.
std::vector<std::string_view> split(std::string_view text, char separator);
// Pieces between separators, empty pieces kept (n separators give n + 1).
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator);
// `text` without any of `characters` at either end.
std::string_view trim(std::string_view text, std::string_view characters);
// User-perceived characters (grapheme clusters).
std::size_t characterCount(std::string_view text);
// Every occurrence of `from` replaced by `to`.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);
// ASCII letters changed case; every other byte kept. For identifiers that are
// UUID texts and states made of ASCII letters.
std::string asciiUppercased(std::string text);
std::string asciiLowercased(std::string text);
// A whole decimal integer with an optional sign, or nothing.
std::optional<std::int64_t> parseInteger(std::string_view text);

// A regular expression in the usual syntax (ICU), built once.
class Pattern {
public:
    explicit Pattern(const char* pattern);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The groups of the first match (group 0 the whole match), or nothing
    // when the text has no match or the pattern could not be built.
    std::optional<std::vector<std::string>> firstMatch(std::string_view text) const;

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
};

} // namespace tervanquil::textscan

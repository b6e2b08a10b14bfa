#include "TervanquilCore/Base/LiteralText.hpp"

#include <gtest/gtest.h>

namespace tervanquil {
namespace {

TEST(LiteralText, HiddenCharactersShowAsEscapesAndOtherTextStays) {
    const std::pair<std::string, std::string> cases[] = {
        {"curl", "curl"},
        {"<b>x</b> & y", "<b>x</b> & y"},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
        // Every direction control: embeddings and overrides, isolates, marks.
        {"invoice\u202Efdp.exe", "invoice\\u{202E}fdp.exe"},
        {"\u202A\u202B\u202C\u202D", "\\u{202A}\\u{202B}\\u{202C}\\u{202D}"},
        {"\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"\u200E\u200F\u061C", "\\u{200E}\\u{200F}\\u{061C}"},
        {"zero\u200Bwidth\u2028line\u2029", "zero\\u{200B}width\\u{2028}line\\u{2029}"},
        // C0 (NUL, BEL, ESC), DEL and C1 (CSI): what moves a terminal.
        {std::string("nul\0bell\x07", 9), "nul\\u{0000}bell\\u{0007}"},
        {"\x1B]0;title\x07\x1B[2J", "\\u{001B}]0;title\\u{0007}\\u{001B}[2J"},
        {"del\x7F csi\u009B", "del\\u{007F} csi\\u{009B}"},
        {"\U000E0001tag", "\\u{E0001}tag"},
        {"Zürich→東京 😀 العربية", "Zürich→東京 😀 العربية"},
        {"bad\xFF\xC3", "bad\uFFFD\uFFFD"},
        {"bad\xC3 x\xE2\\", "bad\uFFFD x\uFFFD\\\\"},
        // A backslash of the name's own: the name that spells out an escape
        // reads otherwise than the character it names.
        {"invoice\\u{202E}fdp.exe", "invoice\\\\u{202E}fdp.exe"},
        {"C:\\temp\\", "C:\\\\temp\\\\"},
        // Spaces that read as a plain space, or as none, and long runs.
        {"ssh\u3000" + std::string(200, ' ') + "evil", "ssh\\u{3000}\\u{0020}{200}evil"},
        {"em\u2003space\u3000", "em\\u{2003}space\\u{3000}"},
        {"two  spaces, 12:00\u202FAM, 1\u00A0000", "two  spaces, 12:00\u202FAM, 1\u00A0000"},
        {"three   spaces   ", "three\\u{0020}{3}spaces\\u{0020}{3}"},
        {"no\u00A0\u00A0\u00A0break  \u202F", "no\\u{00A0}{3}break\\u{0020}{2}\\u{202F}{1}"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(literalText(text), shown) << text;
    EXPECT_NE(literalText("\\u{202E}"), literalText("\u202E"));
}

TEST(LiteralText, CharactersThatDrawNothingOrLookBlankAreEscapedAndDoNotBreakARun) {
    const std::pair<std::string, std::string> cases[] = {
        // Blank-looking letters and symbols: the Braille blank, the Hangul
        // fillers (choseong, jungseong, the compatibility and halfwidth ones).
        {"ssh\u2800\u2800evil", "ssh\\u{2800}\\u{2800}evil"},
        {"\u115F\u1160\u3164\uFFA0", "\\u{115F}\\u{1160}\\u{3164}\\u{FFA0}"},
        // Marks that draw nothing: the grapheme joiner, variation selectors,
        // Mongolian selectors, Khmer inherent vowels, word joiner.
        {"a\u034Fb\uFE0Fc\U000E0100d", "a\\u{034F}b\\u{FE0F}c\\u{E0100}d"},
        {"\u180B\u17B4\u2060", "\\u{180B}\\u{17B4}\\u{2060}"},
        // Spaces broken by such marks are still one long run...
        {"ssh \u034F \u034F \uFE0F(evil)", "ssh\\u{0020}{1}\\u{034F}\\u{0020}{1}\\u{034F}\\u{0020}{1}\\u{FE0F}(evil)"},
        {"ssh  \u200B  \u200D  x", "ssh\\u{0020}{2}\\u{200B}\\u{0020}{2}\\u{200D}\\u{0020}{2}x"},
        // ...and a short one stays a short one, its mark escaped.
        {"a \u034F b", "a \\u{034F} b"},
        // Letters and accents that draw are unchanged.
        {"\uD55C\uAE00 caf\u00E9 e\u0301", "\uD55C\uAE00 caf\u00E9 e\u0301"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(literalText(text), shown) << text;
}

TEST(LiteralText, MarksOnSpacesKeepTheRunAndMarksPiledPastAFewAreEscaped) {
    const auto repeated = [](std::string_view piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    };
    const std::pair<std::string, std::string> cases[] = {
        // Pairs of spaces, each pair's second space carrying a mark that
        // draws: one run of 140 spaces, not 70 short ones.
        {"ssh" + repeated("  \u0301", 70) + "(evil-acute)",
         "ssh" + repeated("\\u{0020}{2}\\u{0301}", 70) + "(evil-acute)"},
        {"www" + repeated(" \u0323", 3) + ".example", "www" + repeated("\\u{0020}{1}\\u{0323}", 3) + ".example"},
        // Marks beside a hidden character, and spacing marks, do not end
        // the run either.
        {"a \u0301\u200B\u0323 \u0903 b", "a\\u{0020}{1}\\u{0301}\\u{200B}\\u{0323}\\u{0020}{1}\\u{0903}\\u{0020}{1}b"},
        // A short run keeps its spaces and marks as they are.
        {"a \u0301b  \u0323c", "a \u0301b  \u0323c"},
        // Up to four marks on one character show as they are, the rest of
        // the pile as escapes: on a letter, on a space, at the start.
        {"Vi\u1EC7t vie\u0323\u0302t \u05E9\u05BC\u05C1\u05B8\u0591", "Vi\u1EC7t vie\u0323\u0302t \u05E9\u05BC\u05C1\u05B8\u0591"},
        {"e" + repeated("\u0301", 4) + "x" + repeated("\u0301", 4), "e" + repeated("\u0301", 4) + "x" + repeated("\u0301", 4)},
        {"ssh" + repeated("\u0301", 60) + "x", "ssh" + repeated("\u0301", 4) + repeated("\\u{0301}", 56) + "x"},
        {"a " + repeated("\u20DD", 6) + "b", "a " + repeated("\u20DD", 4) + repeated("\\u{20DD}", 2) + "b"},
        {repeated("\u0323", 5), repeated("\u0323", 4) + "\\u{0323}"},
        // Spacing marks stand beside their letter and pile nothing up.
        {"\u0915" + repeated("\u093F", 6), "\u0915" + repeated("\u093F", 6)},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(literalText(text), shown) << text;
}

} // namespace
} // namespace tervanquil

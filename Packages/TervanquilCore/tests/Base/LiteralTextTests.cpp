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

TEST(AuditEscaped, KeepsOneEventOnOneLine) {
    EXPECT_EQ(auditEscaped("plain name é"), "plain name é");
    EXPECT_EQ(auditEscaped("a\nb"), "a\\nb");
    EXPECT_EQ(auditEscaped("a\\nb"), "a\\\\nb");
    EXPECT_EQ(auditEscaped(std::string("\r\x1b\x7f\0", 4)), "\\x0D\\x1B\\x7F\\x00");
    // Line ends of Unicode that some readers split a line at, and their
    // neighbours, which they do not.
    EXPECT_EQ(auditEscaped("a\u0085b\u2028c\u2029d\u0080\u009F"),
              "a\\xC2\\x85b\\xE2\\x80\\xA8c\\xE2\\x80\\xA9d\\xC2\\x80\\xC2\\x9F");
    EXPECT_EQ(auditEscaped("\u00A0\u2027\u20AC"), "\u00A0\u2027\u20AC");
    EXPECT_EQ(auditFieldValue("x\u2028"), "x\\xE2\\x80\\xA8");
    // A field's value keeps no space and no "=" of its own.
    EXPECT_EQ(auditFieldValue("a b=c\\d"), "a\\x20b\\x3Dc\\\\d");
    EXPECT_EQ(auditFieldValue("curl"), "curl");
}

// A character a reader's display acts on instead of showing it stands in an
// audit line as its bytes, as the controls do: a right-to-left override in a
// program's name would show the rest of the line turned round, a zero-width
// space, a soft hyphen or a Hangul filler would make two names that differ
// look the same. So do bytes that are no UTF-8, with which grep took the
// whole log for binary. Letters of every script, and marks and spaces that
// show, stay as they are.
TEST(AuditEscaped, FormatCharactersAndDirectionControlsStandAsTheirBytes) {
    struct Case {
        const char* text;
        const char* escaped;
    };
    const Case cases[] = {
        {"evil\u202Egpj.exe", "evil\\xE2\\x80\\xAEgpj.exe"},         // right-to-left override
        {"pay\u200Bpal", "pay\\xE2\\x80\\x8Bpal"},                  // zero-width space
        {"cur\u00ADl", "cur\\xC2\\xADl"},                             // soft hyphen
        {"a\u200Cb\u200Dc", "a\\xE2\\x80\\x8Cb\\xE2\\x80\\x8Dc"},    // zero-width (non-)joiner
        {"\u200E\u200F\u061C", "\\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xD8\\x9C"}, // direction marks
        {"\u202A\u202B\u202C\u202D", "\\xE2\\x80\\xAA\\xE2\\x80\\xAB\\xE2\\x80\\xAC\\xE2\\x80\\xAD"},
        {"\u2066\u2067\u2068\u2069", "\\xE2\\x81\\xA6\\xE2\\x81\\xA7\\xE2\\x81\\xA8\\xE2\\x81\\xA9"}, // isolates
        {"\uFEFFx\u2060", "\\xEF\\xBB\\xBFx\\xE2\\x81\\xA0"},           // byte-order mark, word joiner
        {"\U000E0041", "\\xF3\\xA0\\x81\\x81"},                       // a tag character
        {"\u0600\u06DD", "\\xD8\\x80\\xDB\\x9D"},                      // Arabic signs of category Cf
        {"M\u00FCller/\u05E9\u05DC\u05D5\u05DD/\u0645\u0631\u062D\u0628\u0627/\u4F60\u597D/e\u0301",
         "M\u00FCller/\u05E9\u05DC\u05D5\u05DD/\u0645\u0631\u062D\u0628\u0627/\u4F60\u597D/e\u0301"},
        {"\u00A0\u202F", "\u00A0\u202F"},
        // Characters that draw nothing, and blanks other than the plain and
        // no-break spaces, as every view escapes them.
        {"a\u034Fb\u115F\u1160\u3164\uFFA0", "a\\xCD\\x8Fb\\xE1\\x85\\x9F\\xE1\\x85\\xA0\\xE3\\x85\\xA4\\xEF\\xBE\\xA0"},
        {"\u17B4\u180B\u180F\uFE0F\U000E0100", "\\xE1\\x9E\\xB4\\xE1\\xA0\\x8B\\xE1\\xA0\\x8F\\xEF\\xB8\\x8F\\xF3\\xA0\\x84\\x80"},
        {"x\u2800y\u3000z", "x\\xE2\\xA0\\x80y\\xE3\\x80\\x80z"}, // Braille blank, ideographic space
        // Bytes of no valid sequence, each as itself: a stray continuation,
        // a lead byte cut short before a valid character, an overlong form,
        // a surrogate, bytes that never occur.
        {"a\x80" "b", "a\\x80b"},
        {"\xE2\x82\xE2\x82\xAC", "\\xE2\\x82\u20AC"},
        {"/\xC0\xAF", "/\\xC0\\xAF"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"\xFF\xFE" "end\xF0\x9F\x98", "\\xFF\\xFEend\\xF0\\x9F\\x98"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auditEscaped(c.text), c.escaped) << c.text;
        EXPECT_EQ(auditFieldValue(c.text), c.escaped) << c.text;
    }
}

} // namespace
} // namespace tervanquil

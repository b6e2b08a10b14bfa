/*
 * Checks the connection filter's tokenizer, its parser and its built-in tables by feeding text to
 * ConnectionFilter and comparing what comes out against exact expectations. Helpers build expected
 * trees from Node factories. errorOf turns a ParseError into its description, so whole error
 * messages can be compared, and it yields a marker string when the text parses. Tree cases compare
 * by value through Node's equality. The nesting cases probe the depth and term limits, and every
 * preset and reference example must parse, so editing their text against the grammar fails here.
 */
#include "TervanquilCore/Records/ConnectionFilter.hpp"

#include <gtest/gtest.h>

using namespace tervanquil;
using F = ConnectionFilter;
using Field = F::Field;
using Op = F::Op;
using Node = F::Node;
using Token = F::Token;

namespace {

F::NodePtr word(const std::string& text) { return Node::search(text); }
F::NodePtr flag(Field field) { return Node::flagOf(field); }

// Returns "(parsed)" when construction succeeds, so an error case that wrongly parses fails with a
// readable value instead of an uncaught exception. It also checks that what() and description
// agree, so both ways of reading the message stay in step.
std::string errorOf(std::string_view text) {
    try {
        F filter{text};
        return "(parsed)";
    } catch (const F::ParseError& error) {
        EXPECT_EQ(std::string(error.what()), error.description);
        return error.description;
    }
}

// ASSERT_TRUE returns from this helper only, not from the test, so the dereference is skipped when
// the text gives no tree. The text is streamed into each failure to name the case.
void expectTree(std::string_view text, const F::NodePtr& expected) {
    F filter{text};
    ASSERT_TRUE(filter.root) << text;
    EXPECT_TRUE(*filter.root == *expected) << text;
}

} // namespace

// Each case pins the whole token list. A single = becomes the == operator, and commas and
// whitespace (tab, newline, no-break space) only separate words. Brackets and braces are tokens
// with empty text, and quotes keep their content verbatim, commas and operators included. Accented
// letters, a trailing combining mark and CJK stay inside one word.
TEST(ConnectionFilterTokenizer, SplitsWordsOperatorsQuotesAndBrackets) {
    using K = Token::Kind;
    struct Case { std::string_view text; std::vector<Token> tokens; };
    const Case cases[] = {
        {"host==*printer*", {{K::word, "host"}, {K::op, "=="}, {K::word, "*printer*"}}},
        {"port=443", {{K::word, "port"}, {K::op, "=="}, {K::word, "443"}}},
        {"a,b", {{K::word, "a"}, {K::word, "b"}}},
        {"ip.addr in {fe80::1, 10.0.0.0/8}",
         {{K::word, "ip.addr"}, {K::word, "in"}, {K::lbrace, ""}, {K::word, "fe80::1"}, {K::word, "10.0.0.0/8"},
          {K::rbrace, ""}}},
        {"!(a)&&b||c<=d>=e!=f<g>h",
         {{K::op, "!"}, {K::lparen, ""}, {K::word, "a"}, {K::rparen, ""}, {K::op, "&&"}, {K::word, "b"},
          {K::op, "||"}, {K::word, "c"}, {K::op, "<="}, {K::word, "d"}, {K::op, ">="}, {K::word, "e"},
          {K::op, "!="}, {K::word, "f"}, {K::op, "<"}, {K::word, "g"}, {K::op, ">"}, {K::word, "h"}}},
        {"\"a b, (==)\" \"\"", {{K::quoted, "a b, (==)"}, {K::quoted, ""}}},
        {"caf\u00e9 cafe\u0301 \u65e5\u672c\tx\u00a0y\n", // letters, a combining mark, CJK; tab, no-break space
         {{K::word, "caf\u00e9"}, {K::word, "cafe\u0301"}, {K::word, "\u65e5\u672c"}, {K::word, "x"}, {K::word, "y"}}},
        {"  ,  ", {}},
    };
    // Tokens are compared with ==, so both kind and text must match.
    for (const auto& c : cases) EXPECT_EQ(F::tokenize(c.text), c.tokens) << c.text;
}

// Messages are compared whole, so any change of wording needs these cases updated. Two adjacent
// terms ("foo bar", "a,b", "port 443") are an error, not an implied and. The bad character after =
// is reported together with its combining mark.
TEST(ConnectionFilterParser, EveryErrorTextIsExact) {
    struct Case { std::string_view text; std::string_view error; };
    const Case cases[] = {
        {"\"abc", "Missing closing quote"},
        {"host == \"", "Missing closing quote"},
        {"price $5", "Unexpected \"$\""},
        {"a & b", "Unexpected \"&\""},
        {"a | b", "Unexpected \"|\""},
        {"a\\b", "Unexpected \"\\\""},
        {"=\u0301", "Unexpected \"=\u0301\""}, // one character, not "="
        {"foo bar", "Unexpected \"bar\""},
        {"a,b", "Unexpected \"b\""},
        {"port 443", "Unexpected \"443\""},
        {"denied)", "Unexpected \")\""},
        {"== 3", "Unexpected \"==\""},
        {"{", "Unexpected \"{\""},
        {"denied &&", "The expression ends too early"},
        {"not", "The expression ends too early"},
        {"!", "The expression ends too early"},
        {"(denied", "Missing \")\""},
        {"(denied || allowed", "Missing \")\""},
        {"port in 80", "Expected { after \"in\""},
        {"port in", "Expected { after \"in\""},
        {"port in {80 (443)}", "Unexpected \"(\" in the list"},
        {"port in {80 == 443}", "Unexpected \"==\" in the list"},
        {"port in {80 {443}}", "Unexpected \"{\" in the list"},
        {"port in {80", "Missing \"}\""},
        {"port ==", "A value is missing"},
        {"host contains (x)", "A value is missing"},
        {"port == && denied", "A value is missing"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.error) << c.text;
}

// Empty or separator-only text gives no root. && binds tighter than || and both group to the left,
// so "a or b or c" is (a or b) or c, while ! binds tightest. Keywords and field names ignore case,
// but a bare word keeps its case. Alone, denied and allowed become flags while host stays a search
// word. After an operator, even a keyword such as or is a value, and Dst.Port and verdict map to
// the port and result fields.
TEST(ConnectionFilterParser, PrecedenceKeywordsAndFields) {
    EXPECT_FALSE(F("").root);
    EXPECT_FALSE(F("  ,  ").root);
    expectTree("NOT Denied OR allowed", Node::anyOf(Node::negation(flag(Field::denied)), flag(Field::allowed)));
    expectTree("a || b && c", Node::anyOf(word("a"), Node::allOf(word("b"), word("c"))));
    expectTree("a && b || c", Node::anyOf(Node::allOf(word("a"), word("b")), word("c")));
    expectTree("a or b or c", Node::anyOf(Node::anyOf(word("a"), word("b")), word("c")));
    expectTree("a and b and c", Node::allOf(Node::allOf(word("a"), word("b")), word("c")));
    expectTree("(a || b) && c", Node::allOf(Node::anyOf(word("a"), word("b")), word("c")));
    expectTree("!a && b", Node::allOf(Node::negation(word("a")), word("b")));
    expectTree("!!denied", Node::negation(Node::negation(flag(Field::denied))));
    expectTree("host", word("host"));
    expectTree("Host", word("Host"));
    expectTree("\"or\"", word("or"));
    expectTree("\"a b\"", word("a b"));
    expectTree("denied", flag(Field::denied));
    expectTree("port = 443", Node::comparison(Field::port, Op::eq, {"443"}));
    expectTree("port in {80, 443}", Node::comparison(Field::port, Op::within, {"80", "443"}));
    expectTree("port in {}", Node::comparison(Field::port, Op::within, {}));
    expectTree("app == or", Node::comparison(Field::app, Op::eq, {"or"}));
    expectTree("Dst.Port >= 1024", Node::comparison(Field::port, Op::ge, {"1024"}));
    expectTree("IP.ADDR != \"10.0.0.1\"", Node::comparison(Field::ip, Op::ne, {"10.0.0.1"}));
    expectTree("host CONTAINS mail", Node::comparison(Field::host, Op::contains, {"mail"}));
    expectTree("app Matches \"^m\"", Node::comparison(Field::app, Op::matches, {"^m"}));
    EXPECT_EQ(errorOf("app matches ^m"), "Unexpected \"^\""); // patterns outside the word set are quoted
    expectTree("verdict < x", Node::comparison(Field::result, Op::lt, {"x"}));
    expectTree("denied == no", Node::comparison(Field::denied, Op::eq, {"no"}));
    expectTree("denied && allowed", Node::allOf(flag(Field::denied), flag(Field::allowed)));
}

// fieldNamed matches only lower-case names, aliases included. Pinning the alias and field counts
// makes any addition revisit this test, and every field's raw value must name that field.
TEST(ConnectionFilterParser, FieldNamesAndAliases) {
    EXPECT_EQ(F::fieldNamed("ip.addr"), Field::ip);
    EXPECT_EQ(F::fieldNamed("dns.name"), Field::host);
    EXPECT_EQ(F::fieldNamed("transport"), Field::proto);
    EXPECT_EQ(F::fieldNamed("App"), std::nullopt); // the parser lower-cases first
    EXPECT_EQ(F::fieldAliases().size(), 10u);
    EXPECT_EQ(allCases<Field>().size(), 19u);
    for (Field field : allCases<Field>()) EXPECT_EQ(F::fieldNamed(rawValue(field)), field);
}

// 150 parentheses or negations parse, while 20000 give the depth error.
TEST(ConnectionFilterParser, NestingIsBoundedWithAClearError) {
    const std::string tooDeep = "The expression is nested too deeply";
    auto repeat = [](std::string_view piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    EXPECT_NO_THROW(F(repeat("(", 150) + "denied" + repeat(")", 150)));
    EXPECT_NO_THROW(F(repeat("!", 150) + "denied"));
    EXPECT_EQ(errorOf(repeat("(", 20000) + "denied" + repeat(")", 20000)), tooDeep);
    EXPECT_EQ(errorOf(repeat("!", 20000) + "denied"), tooDeep);
    EXPECT_EQ(errorOf(repeat("not ", 20000) + "denied"), tooDeep);
    // A flat chain is one level however long it is; only its term count is
    // bounded. Nesting inside it still counts.
    EXPECT_NO_THROW(F("a" + repeat(" || a", 199)));
    // Each !a adds one level inside the chain without accumulating, so 5000 of them stay within
    // depth and only the term count is at stake.
    EXPECT_NO_THROW(F("a" + repeat(" && !a", 5000)));
    // maxTerms - 1 extra terms parse and maxTerms extra terms fail as too long, so the limit is
    // exact.
    EXPECT_NO_THROW(F("a" + repeat(" || a", F::maxTerms - 1)));
    EXPECT_EQ(errorOf("a" + repeat(" || a", F::maxTerms)), "The expression is too long");
    EXPECT_EQ(errorOf("a" + repeat(" && !a", 20000)), "The expression is too long");
    // Every parenthesis here also opens an || chain, so 250 of them already pass a limit that 150
    // bare parentheses stay within.
    EXPECT_EQ(errorOf(repeat("(a || ", 250) + "a" + repeat(")", 250)), tooDeep);
    EXPECT_EQ(F("a || b || c").root->depth, 2);
    // Switching from || to && starts a new level, giving 3 against 2 for a flat chain.
    EXPECT_EQ(F("a || b && c").root->depth, 3);
}

// Counts and single entries are pinned by position, so reordering or rewording a preset or
// reference row shows up.
TEST(ConnectionFilterParser, PresetsParseAndReferenceRowsAreFixed) {
    ASSERT_EQ(F::presets().size(), 12u);
    EXPECT_EQ(F::presets()[7].name, "Unusual ports");
    EXPECT_EQ(F::presets()[7].expression, "!(port in {53 80 443 853})");
    for (const auto& preset : F::presets()) EXPECT_NO_THROW(F{preset.expression}) << preset.name;
    ASSERT_EQ(F::reference().size(), 11u);
    EXPECT_EQ(F::reference()[6].meaning, "Why: rule, mode, timeout, answer, \u2026");
    EXPECT_EQ(F::reference()[9].field, "denied  allowed");
    for (const auto& row : F::reference()) EXPECT_NO_THROW(F{row.example}) << row.field;
}

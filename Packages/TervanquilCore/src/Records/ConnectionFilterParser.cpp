/*
 * Turns a filter expression typed by the user into a tree of shared, immutable nodes, and supplies
 * the preset and reference tables shown beside it. tokenize splits the text by user-perceived
 * characters into words, quoted strings, operators and brackets. Parser reads those tokens by
 * recursive descent, with or binding loosest, then and, then not, then primaries. The Node
 * factories record each node's depth, which Parser checks against maxDepth, along with the number
 * of terms against maxTerms, throwing ParseError beyond either. The constructor chains tokenize
 * and parse; an expression with no tokens leaves root null.
 */
#include "TervanquilCore/Records/ConnectionFilter.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>

namespace tervanquil {

namespace {

using Token = ConnectionFilter::Token;
using Node = ConnectionFilter::Node;
using NodePtr = ConnectionFilter::NodePtr;
using ParseError = ConnectionFilter::ParseError;
using Field = ConnectionFilter::Field;
using Op = ConnectionFilter::Op;

// One user-perceived character: its UTF-8 text and its scalars.
struct Character {
    std::string text;
    std::vector<UChar32> scalars;
};

// Splits text into grapheme clusters with ICU's root-locale break iterator, so a combining mark
// stays with its base character. Each cluster keeps its UTF-8 text and its code points.
std::vector<Character> characters(std::string_view text) {
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::vector<Character> out;
    auto add = [&](int32_t start, int32_t end) {
        Character c;
        icu::UnicodeString piece = unicode.tempSubStringBetween(start, end);
        piece.toUTF8String(c.text);
        // This steps through UTF-16 by code point: U16_LENGTH is 2 for a supplementary character.
        for (int32_t i = 0; i < piece.length();) {
            UChar32 scalar = piece.char32At(i);
            c.scalars.push_back(scalar);
            i += U16_LENGTH(scalar);
        }
        out.push_back(std::move(c));
    };
    if (U_FAILURE(status) || !breaks) {
        // Without break data every scalar stands alone.
        for (int32_t i = 0; i < unicode.length();) {
            const int32_t next = i + U16_LENGTH(unicode.char32At(i));
            add(i, next);
            i = next;
        }
        return out;
    }
    breaks->setText(unicode);
    for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
         start = end, end = breaks->next()) {
        add(start, end);
    }
    return out;
}

// Letters, marks and numbers count, plus the listed ASCII punctuation, so hosts, paths, addresses,
// globs and CIDR suffixes read as one word. '&', '|', '=', '<', '>' and '!' are not word
// characters, so "a&&b" becomes three tokens.
bool isWordScalar(UChar32 c) {
    static constexpr std::string_view extra = "._-*?:/@%~+";
    if (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos) return true;
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isWordCharacter(const Character& c) {
    // A cluster is a word character only if all its scalars are: a letter with a combining accent
    // qualifies, a cluster holding any symbol does not.
    return !c.scalars.empty() && std::all_of(c.scalars.begin(), c.scalars.end(), isWordScalar);
}

bool isBlank(const Character& c) {
    // A comma counts as blank, so "{80, 443}" reads like "{80 443}".
    return c.text == "," || (!c.scalars.empty() && u_hasBinaryProperty(c.scalars.front(), UCHAR_WHITE_SPACE));
}

ParseError unexpected(const std::string& what) { return ParseError("Unexpected \"" + what + "\""); }

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    // Tokens left after a complete expression are an error: "a )" throws Unexpected ")".
    NodePtr parse() {
        if (tokens_.empty()) return nullptr;
        NodePtr node = parseOr();
        if (position_ < tokens_.size()) throw unexpected(tokens_[position_].display());
        return node;
    }

private:
    // Counts nesting on the way down, so that no input recurses deeper than
    // the limit before a node is built.
    struct Level {
        // The level rises on entry and falls when the scope ends, by return or by exception. Only
        // not and parentheses recurse through it.
        explicit Level(Parser& parser) : parser(parser) {
            if (++parser.level_ > ConnectionFilter::maxDepth) throw tooDeep();
        }
        ~Level() { --parser.level_; }
        Parser& parser;
    };

    static ParseError tooDeep() { return ParseError("The expression is nested too deeply"); }

    static NodePtr checked(NodePtr node) {
        // Depth is checked after each node is built. Chains of one operator add no level, so long
        // flat chains pass.
        if (node->depth > ConnectionFilter::maxDepth) throw tooDeep();
        return node;
    }

    const Token* peek() const { return position_ < tokens_.size() ? &tokens_[position_] : nullptr; }

    // The symbol and the word are both accepted, the word in any case: "&&", "and" and "AND" all
    // work.
    bool takeKeyword(std::string_view op, std::string_view word) {
        const Token* token = peek();
        if (!token) return false;
        const bool found = (token->kind == Token::Kind::op && token->text == op) ||
                           (token->kind == Token::Kind::word && lowercased(token->text) == word);
        if (found) ++position_;
        return found;
    }

    NodePtr parseOr() {
        NodePtr node = parseAnd();
        while (takeKeyword("||", "or")) node = checked(Node::anyOf(node, parseAnd()));
        return node;
    }

    NodePtr parseAnd() {
        NodePtr node = parseNot();
        while (takeKeyword("&&", "and")) node = checked(Node::allOf(node, parseNot()));
        return node;
    }

    NodePtr parseNot() {
        if (takeKeyword("!", "not")) {
            Level level(*this);
            return checked(Node::negation(parseNot()));
        }
        return parsePrimary();
    }

    NodePtr parsePrimary() {
        const Token* token = peek();
        if (!token) throw ParseError("The expression ends too early");
        // Every primary counts as a term, parenthesised groups included.
        if (++terms_ > ConnectionFilter::maxTerms) throw ParseError("The expression is too long");
        switch (token->kind) {
        case Token::Kind::word: {
            ++position_;
            const std::string word = token->text;
            // A field name followed by an operator makes a comparison. A flag field alone makes a
            // flag test. Any other word, including a non-flag field name without an operator, is
            // searched as text. Quoted text is always searched, so "\"denied\"" is not the flag.
            if (auto field = ConnectionFilter::fieldNamed(lowercased(word))) {
                if (auto op = parseOperator()) return Node::comparison(*field, *op, parseValues(*op));
                if (ConnectionFilter::isFlag(*field)) return Node::flagOf(*field);
            }
            return Node::search(word);
        }
        case Token::Kind::quoted:
            ++position_;
            return Node::search(token->text);
        case Token::Kind::lparen: {
            ++position_;
            Level level(*this);
            NodePtr inner = parseOr();
            const Token* close = peek();
            if (!close || close->kind != Token::Kind::rparen) throw ParseError("Missing \")\"");
            ++position_;
            return inner;
        }
        default:
            throw unexpected(token->display());
        }
    }

    std::optional<Op> parseOperator() {
        const Token* token = peek();
        if (!token) return std::nullopt;
        std::optional<Op> op;
        if (token->kind == Token::Kind::op) {
            // A single "=" already arrives here as "==".
            static constexpr std::array<std::pair<std::string_view, Op>, 6> ops{{
                {"==", Op::eq}, {"!=", Op::ne}, {"<", Op::lt}, {"<=", Op::le}, {">", Op::gt}, {">=", Op::ge},
            }};
            for (const auto& [text, candidate] : ops) {
                if (token->text == text) op = candidate;
            }
        } else if (token->kind == Token::Kind::word) {
            const std::string word = lowercased(token->text);
            if (word == "contains") op = Op::contains;
            if (word == "matches") op = Op::matches;
            if (word == "in") op = Op::within;
        }
        if (op) ++position_;
        return op;
    }

    std::vector<std::string> parseValues(Op op) {
        std::vector<std::string> values;
        // Every operator but "in" takes exactly one word or quoted value.
        if (op != Op::within) {
            const Token* token = peek();
            if (!token || (token->kind != Token::Kind::word && token->kind != Token::Kind::quoted)) {
                throw ParseError("A value is missing");
            }
            ++position_;
            values.push_back(token->text);
            return values;
        }
        const Token* open = peek();
        if (!open || open->kind != Token::Kind::lbrace) throw ParseError("Expected { after \"in\"");
        ++position_;
        // Words and quoted strings are read until "}". An empty list "{}" gives no values, which
        // compares as no match.
        for (;;) {
            const Token* token = peek();
            if (!token) throw ParseError("Missing \"}\"");
            ++position_;
            if (token->kind == Token::Kind::rbrace) return values;
            if (token->kind != Token::Kind::word && token->kind != Token::Kind::quoted) {
                throw ParseError("Unexpected \"" + token->display() + "\" in the list");
            }
            values.push_back(token->text);
        }
    }

    std::vector<Token> tokens_;
    std::size_t position_ = 0;
    int level_ = 0;
    int terms_ = 0;
};

NodePtr make(Node node) { return std::make_shared<const Node>(std::move(node)); }

// Depth is one more than the deepest operand. A left operand with the same operator is not counted
// again, so "a && b && c" has the same depth as "a && b".
NodePtr binary(Node::Kind kind, NodePtr left, NodePtr right) {
    Node node;
    node.kind = kind;
    // A left operand with the same operator continues the chain that
    // evaluation walks in a loop: it adds no level.
    node.depth = std::max(left->kind == kind ? left->depth : 1 + left->depth, 1 + right->depth);
    node.left = std::move(left);
    node.right = std::move(right);
    return make(std::move(node));
}

bool sameChild(const NodePtr& a, const NodePtr& b) {
    // Two missing children are equal; one missing child is not.
    if (!a || !b) return !a && !b;
    return *a == *b;
}

} // namespace

std::string ConnectionFilter::Token::display() const {
    // Bracket tokens carry no text, so their symbol is rebuilt for error messages.
    switch (kind) {
    case Kind::lparen: return "(";
    case Kind::rparen: return ")";
    case Kind::lbrace: return "{";
    case Kind::rbrace: return "}";
    default: return text;
    }
}

NodePtr ConnectionFilter::Node::anyOf(NodePtr left, NodePtr right) {
    return binary(Kind::or_, std::move(left), std::move(right));
}

NodePtr ConnectionFilter::Node::allOf(NodePtr left, NodePtr right) {
    return binary(Kind::and_, std::move(left), std::move(right));
}

NodePtr ConnectionFilter::Node::negation(NodePtr inner) {
    Node node;
    node.kind = Kind::not_;
    node.depth = 1 + inner->depth;
    node.left = std::move(inner);
    return make(std::move(node));
}

NodePtr ConnectionFilter::Node::comparison(Field field, Op op, std::vector<std::string> values) {
    Node node;
    node.kind = Kind::compare;
    node.field = field;
    node.op = op;
    node.values = std::move(values);
    return make(std::move(node));
}

NodePtr ConnectionFilter::Node::flagOf(Field field) {
    Node node;
    node.kind = Kind::flag;
    node.field = field;
    return make(std::move(node));
}

NodePtr ConnectionFilter::Node::search(std::string text) {
    Node node;
    node.kind = Kind::text;
    node.text = std::move(text);
    return make(std::move(node));
}

// Structural equality: only the members used by each kind are compared, and depth is ignored.
bool ConnectionFilter::Node::operator==(const Node& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
    case Kind::or_:
    case Kind::and_: return sameChild(left, other.left) && sameChild(right, other.right);
    case Kind::not_: return sameChild(left, other.left);
    case Kind::compare: return field == other.field && op == other.op && values == other.values;
    case Kind::flag: return field == other.field;
    case Kind::text: return text == other.text;
    }
    return false;
}

// Both tokenize and parse may throw ParseError.
ConnectionFilter::ConnectionFilter(std::string_view expression) : root(Parser(tokenize(expression)).parse()) {}

std::vector<Token> ConnectionFilter::tokenize(std::string_view text) {
    // Two-character operators are checked before single ones, so "<=" is not read as "<" then "=".
    static constexpr std::array<std::string_view, 6> pairs{"==", "!=", "<=", ">=", "&&", "||"};
    const auto chars = characters(text);
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < chars.size();) {
        const Character& c = chars[i];
        if (isBlank(c)) {
            ++i;
        } else if (c.text == "(" || c.text == ")" || c.text == "{" || c.text == "}") {
            const auto kind = c.text == "("   ? Token::Kind::lparen
                              : c.text == ")" ? Token::Kind::rparen
                              : c.text == "{" ? Token::Kind::lbrace
                                              : Token::Kind::rbrace;
            tokens.push_back({kind, {}});
            ++i;
        } else if (c.text == "\"") {
            std::string quoted;
            std::size_t j = i + 1;
            while (j < chars.size() && chars[j].text != "\"") quoted += chars[j++].text;
            if (j == chars.size()) throw ParseError("Missing closing quote");
            tokens.push_back({Token::Kind::quoted, std::move(quoted)});
            i = j + 1;
        } else if (i + 1 < chars.size() &&
                   std::find(pairs.begin(), pairs.end(), c.text + chars[i + 1].text) != pairs.end()) {
            tokens.push_back({Token::Kind::op, c.text + chars[i + 1].text});
            i += 2;
        } else if (c.text == "<" || c.text == ">" || c.text == "!") {
            tokens.push_back({Token::Kind::op, c.text});
            ++i;
        } else if (c.text == "=") {
            tokens.push_back({Token::Kind::op, "=="});
            ++i;
        } else if (!isWordCharacter(c)) {
            // Any other character, such as ";", stops tokenizing with an error.
            throw unexpected(c.text);
        } else {
            std::string word;
            while (i < chars.size() && isWordCharacter(chars[i])) word += chars[i++].text;
            tokens.push_back({Token::Kind::word, std::move(word)});
        }
    }
    return tokens;
}

std::span<const ConnectionFilter::Preset> ConnectionFilter::presets() {
    // Each row pairs a label with an expression in the grammar parsed above.
    static constexpr std::array<Preset, 12> table{{
        {"Denied", "denied"},
        {"Allowed", "allowed"},
        {"Last 5 minutes", "age < 5m"},
        {"Without the distribution's programs", "!app.apple"},
        {"Local network", "ip.private"},
        {"Internet", "!ip.private"},
        {"IPv6", "ip.v6"},
        {"Unusual ports", "!(port in {53 80 443 853})"},
        {"TCP only", "proto == tcp"},
        {"UDP only", "proto == udp"},
        {"Encrypted DNS (DoT)", "port == 853"},
        {"No rule matched", "reason == mode || reason == timeout || reason == answer"},
    }};
    return table;
}

std::span<const ConnectionFilter::ReferenceRow> ConnectionFilter::reference() {
    // Each row is a field or flag name, its description and an example expression.
    static constexpr std::array<ReferenceRow, 11> table{{
        {"app", "App name (also app.id, app.team, app.path)", "app == \"firefox\""},
        {"host", "Name the app asked for", "host contains wikipedia.org"},
        {"ip.addr", "Destination address; wildcards and CIDR", "ip.addr == 10.0.0.0/8"},
        {"port", "Destination port (also tcp.port, udp.port)", "port in {80 443}"},
        {"proto", "Transport: tcp or udp", "proto == udp"},
        {"result", "allow or deny", "result == deny"},
        {"reason", "Why: rule, mode, timeout, answer, \u2026", "reason == mode"},
        {"pid", "Process ID", "pid == 4242"},
        {"age", "How long ago: 30s, 5m, 2h, 1d", "age < 5m"},
        {"denied  allowed", "Only the denied or allowed connections", "denied"},
        {"app.apple  ip.private  ip.v6", "Program from the distribution's packages, local network, IPv6", "!app.apple && !ip.private"},
    }};
    return table;
}

const std::map<std::string, Field, std::less<>>& ConnectionFilter::fieldAliases() {
    // Alternative names, tried after the fields' own raw names.
    static const std::map<std::string, Field, std::less<>> aliases{
        {"process", Field::app},   {"app.name", Field::app},    {"dns.name", Field::host},
        {"destination", Field::host}, {"ip.dst", Field::ip},    {"dst", Field::ip},
        {"address", Field::ip},    {"dst.port", Field::port},   {"transport", Field::proto},
        {"verdict", Field::result},
    };
    return aliases;
}

std::optional<Field> ConnectionFilter::fieldNamed(std::string_view name) {
    // The name is already lowercased by parsePrimary, so both lookups are case-insensitive for the
    // user.
    if (auto field = fromRawValue<Field>(name)) return field;
    const auto& aliases = fieldAliases();
    if (auto found = aliases.find(name); found != aliases.end()) return found->second;
    return std::nullopt;
}

bool ConnectionFilter::isFlag(Field field) {
    switch (field) {
    case Field::appApple:
    case Field::ipPrivate:
    case Field::ipV6:
    case Field::denied:
    case Field::allowed: return true;
    default: return false;
    }
}

// Numeric fields compare as doubles, and age also accepts the s, m, h and d units.
bool ConnectionFilter::isNumber(Field field) {
    switch (field) {
    case Field::pid:
    case Field::port:
    case Field::tcpPort:
    case Field::udpPort:
    case Field::age: return true;
    default: return false;
    }
}

} // namespace tervanquil

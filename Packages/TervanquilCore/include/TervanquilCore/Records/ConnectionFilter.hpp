#pragma once

#include "TervanquilCore/Model/ConnectionRecord.hpp"
#include "TervanquilCore/Model/IPAddress.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tervanquil {

// The connection filter-expression language ("!app.apple && !ip.private",
// "port in {80 443}", "age < 5m"), and the one network-membership and
// private-address test of the system, which rule matching and the
// managed-rule reader use as well.
struct ConnectionFilter {
    enum class Field {
        app, appID, appTeam, appPath, pid, host, ip, port, tcpPort, udpPort,
        proto, result, reason, age, appApple, ipPrivate, ipV6, denied, allowed,
    };

    enum class Op { eq, ne, lt, le, gt, ge, contains, matches, within };

    struct Token {
        enum class Kind { word, quoted, op, lparen, rparen, lbrace, rbrace };
        Kind kind = Kind::word;
        std::string text; // word, quoted and op only

        // As error messages show it: the text, or the bracket.
        std::string display() const;
        bool operator==(const Token&) const = default;
    };

    struct Node;
    using NodePtr = std::shared_ptr<const Node>;

    // The parsed expression. Immutable once built; subtrees are shared.
    struct Node {
        enum class Kind { or_, and_, not_, compare, flag, text };
        Kind kind = Kind::text;
        NodePtr left;  // or, and, not
        NodePtr right; // or, and
        Field field = Field::app;
        Op op = Op::eq;
        std::vector<std::string> values; // compare
        std::string text;                // text
        // Levels of nesting down to the deepest leaf, as evaluation recurses:
        // a chain of one operator ("a || b || c") is one level, whatever its
        // length, since it is evaluated in a loop.
        int depth = 1;

        static NodePtr anyOf(NodePtr left, NodePtr right);
        static NodePtr allOf(NodePtr left, NodePtr right);
        static NodePtr negation(NodePtr node);
        static NodePtr comparison(Field field, Op op, std::vector<std::string> values);
        static NodePtr flagOf(Field field);
        static NodePtr search(std::string text);

        // Structural equality, subtrees compared by value.
        bool operator==(const Node& other) const;
    };

    // The one error of parsing; what() and `description` are the user's text.
    class ParseError : public std::runtime_error {
    public:
        explicit ParseError(const std::string& description)
            : std::runtime_error(description), description(description) {}
        std::string description;
        bool operator==(const ParseError& other) const { return description == other.description; }
    };

    struct Preset {
        std::string_view name;
        std::string_view expression;
    };

    struct ReferenceRow {
        std::string_view field;
        std::string_view meaning;
        std::string_view example;
    };

    // Deeper nesting (parentheses, "!", "and" within "or") is refused when
    // parsing, so neither the parser nor evaluation can run out of stack.
    static constexpr int maxDepth = 200;
    // More terms than this are refused too: releasing or comparing a parsed
    // chain still walks it one term per level.
    static constexpr int maxTerms = 10000;

    // Time the regular expressions of one pass over a list may take together
    // (a single record's search is also cut short on its own). Tests pass a
    // clock of their own.
    struct RegexBudget {
        std::chrono::steady_clock::duration total = std::chrono::milliseconds(250);
        std::function<std::chrono::steady_clock::time_point()> clock = [] {
            return std::chrono::steady_clock::now();
        };
    };

    // The records of one pass, and whether a "matches" term was cut short for
    // its cost: then it found nothing from that record on (or on the records
    // where its search alone ran too long), and the list is incomplete.
    struct ListMatch {
        std::vector<size_t> matching; // indexes into the list, in its order
        bool patternTooCostly = false;
    };

    // State of one pass over a list; defined where filters are evaluated.
    struct Evaluation;

    NodePtr root; // absent: the empty filter, which matches every record

    ConnectionFilter() = default;
    // Throws ParseError.
    explicit ConnectionFilter(std::string_view expression);

    bool matches(const ConnectionRecord& record, Date now) const;
    // Every record tested against the same `now`, with one regex budget.
    ListMatch matching(std::span<const ConnectionRecord> records, Date now) const;
    ListMatch matching(std::span<const ConnectionRecord> records, Date now, RegexBudget budget) const;

    static std::vector<Token> tokenize(std::string_view text);

    static std::span<const Preset> presets();
    static std::span<const ReferenceRow> reference();

    // The field with this exact name, else the one this alias stands for.
    static std::optional<Field> fieldNamed(std::string_view name);
    static const std::map<std::string, Field, std::less<>>& fieldAliases();
    static bool isFlag(Field field);
    static bool isNumber(Field field);

    static bool eval(const Node& node, const ConnectionRecord& record, Date now);
    static bool eval(const Node& node, const ConnectionRecord& record, Date now, Evaluation* pass);
    static bool compare(Field field, Op op, const std::vector<std::string>& values, const ConnectionRecord& record,
                        Date now);
    static bool compare(Field field, Op op, const std::vector<std::string>& values, const ConnectionRecord& record,
                        Date now, Evaluation* pass);
    static bool flag(Field field, const ConnectionRecord& record);
    static std::optional<double> number(Field field, const ConnectionRecord& record, Date now);
    static std::string string(Field field, const ConnectionRecord& record);
    // A decimal number, or for ages also with the unit s, m, h or d.
    static std::optional<double> numeric(std::string_view text, bool isAge);

    // The model's address tests (IPAddress.hpp), under the names the
    // filter language gives them.
    static std::optional<bool> cidr(std::string_view network, std::string_view address) {
        return cidrContains(network, address);
    }
    static bool isPrivate(std::string_view address) { return isPrivateAddress(address); }
};

template <>
struct RawValues<ConnectionFilter::Field> {
    using F = ConnectionFilter::Field;
    static constexpr std::array<std::pair<F, std::string_view>, 19> table{{
        {F::app, "app"},
        {F::appID, "app.id"},
        {F::appTeam, "app.team"},
        {F::appPath, "app.path"},
        {F::pid, "pid"},
        {F::host, "host"},
        {F::ip, "ip.addr"},
        {F::port, "port"},
        {F::tcpPort, "tcp.port"},
        {F::udpPort, "udp.port"},
        {F::proto, "proto"},
        {F::result, "result"},
        {F::reason, "reason"},
        {F::age, "age"},
        {F::appApple, "app.apple"},
        {F::ipPrivate, "ip.private"},
        {F::ipV6, "ip.v6"},
        {F::denied, "denied"},
        {F::allowed, "allowed"},
    }};
};

} // namespace tervanquil

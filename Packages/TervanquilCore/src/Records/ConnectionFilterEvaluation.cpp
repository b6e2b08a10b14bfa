/*
 * Evaluates a parsed filter tree against connection records. eval walks the tree, cutting chains
 * of and/or short, and hands comparison nodes to compare. compare routes by the kind of field to
 * flag, number or text comparison. Text comparison tries CIDR containment for ip, then lowercase
 * glob matching, case-folded containment or a case-insensitive ICU regex search. matches tests one
 * record with no shared state. matching runs over a list with one Evaluation, which caches
 * compiled patterns and holds one deadline for every regex search of the pass, and it reports when
 * a search was cut short.
 */
#include "TervanquilCore/Records/ConnectionFilter.hpp"

#include "TervanquilCore/Model/IPAddress.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <fnmatch.h>
#include <locale.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>

namespace tervanquil {

namespace {

using Field = ConnectionFilter::Field;
using Op = ConnectionFilter::Op;
using Node = ConnectionFilter::Node;

// ICU counts its match limit in steps of the match engine; 100 steps stop a
// runaway pattern within some tens of milliseconds. A pattern that needs
// longer on one record finds nothing there; over a list, the budget of the
// whole pass keeps such records from adding up to a frozen list.
constexpr int32_t regexTimeLimit = 100;

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Case-insensitive containment by full Unicode case folding. Like the
// platform's search, an empty needle is found nowhere.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return false;
    icu::UnicodeString h = unicode(haystack);
    icu::UnicodeString n = unicode(needle);
    h.foldCase(U_FOLD_CASE_DEFAULT);
    n.foldCase(U_FOLD_CASE_DEFAULT);
    return h.indexOf(n) >= 0;
}

} // namespace

// State shared by every record of one matching pass: the budget and its deadline, whether the
// deadline has passed, whether any search was cut short, and the compiled patterns.
struct ConnectionFilter::Evaluation {
    RegexBudget budget;
    std::chrono::steady_clock::time_point deadline;
    bool spent = false;
    bool tooCostly = false;
    // Each pattern compiled once per pass; nothing for one that does not compile.
    std::map<std::string, std::unique_ptr<icu::RegexPattern>, std::less<>> patterns;

    bool timeIsUp() {
        // Once the deadline passes, spent stays set, so every later search in the pass returns
        // false without reading the clock. tooCostly is raised with it so that the list result
        // reports the cut.
        if (!spent && budget.clock() >= deadline) spent = tooCostly = true;
        return spent;
    }

    // Called by ICU about once per step of a long search; false stops it.
    static UBool keepSearching(const void* context, int32_t) {
        // The context is the Evaluation handed to setMatchCallback; const is cast away so that its
        // flags can be updated.
        return !static_cast<Evaluation*>(const_cast<void*>(context))->timeIsUp();
    }
};

namespace {

// A pattern that does not compile gives nullptr, so it matches nothing instead of failing the
// filter.
std::unique_ptr<icu::RegexPattern> compiled(std::string_view pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> result(
        icu::RegexPattern::compile(unicode(pattern), UREGEX_CASE_INSENSITIVE, parseError, status));
    if (U_FAILURE(status)) return nullptr;
    return result;
}

bool regexFinds(std::string_view pattern, std::string_view text, ConnectionFilter::Evaluation* pass) {
    std::unique_ptr<icu::RegexPattern> own;
    const icu::RegexPattern* regex = nullptr;
    if (pass) {
        if (pass->timeIsUp()) return false;
        auto it = pass->patterns.find(pattern);
        // A failed compile is cached as nullptr too, so a bad pattern is compiled once per pass,
        // not once per record.
        if (it == pass->patterns.end()) it = pass->patterns.emplace(std::string(pattern), compiled(pattern)).first;
        regex = it->second.get();
    } else {
        // Without a pass, each call compiles its own pattern and only the per-search time limit
        // applies.
        own = compiled(pattern);
        regex = own.get();
    }
    if (!regex) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString subject = unicode(text);
    std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(subject, status));
    if (U_FAILURE(status) || !matcher) return false;
    matcher->setTimeLimit(regexTimeLimit, status);
    if (pass) matcher->setMatchCallback(&ConnectionFilter::Evaluation::keepSearching, pass, status);
    if (U_FAILURE(status)) return false;
    const bool found = matcher->find(status);
    // A time-out or a stop by the callback marks the pass; this record then counts as not
    // matching, because the status is a failure.
    if (pass && (status == U_REGEX_TIME_OUT || status == U_REGEX_STOPPED_BY_CALLER)) pass->tooCostly = true;
    return U_SUCCESS(status) && found;
}

// fnmatch reads multi-byte characters by the thread's locale; a UTF-8 one is
// put in place for the call only, so "?" takes one character, not one byte.
bool globMatches(const std::string& pattern, const std::string& text) {
    // The locale is made once per process. It falls back to "C" when "C.UTF-8" is absent. If both
    // fail, fnmatch runs under the thread's current locale.
    static const locale_t utf8 = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    locale_t previous = utf8 ? ::uselocale(utf8) : static_cast<locale_t>(0);
    // No FNM_CASEFOLD is given, so callers lowercase both pattern and text.
    const bool matched = ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
    if (previous) ::uselocale(previous);
    return matched;
}

// Maps words a user may type for the result field onto the verdict names it is compared with. The
// value arrives already lowercased, so "Denied" and "BLOCKED" both become "deny".
std::string normalize(std::string value, Field field) {
    if (field == Field::result) {
        if (value == "allowed") return "allow";
        if (value == "denied" || value == "blocked") return "deny";
    }
    return value;
}

// Optional sign, digits, optional fraction and exponent: nothing else.
std::optional<double> decimal(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t mantissa = i;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        // An exponent marker without digits, as in "1e" or "1e+", is rejected.
        if (i == exponent) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    double value = 0;
    // from_chars reads from after the sign and the sign is applied afterwards: "-2.5e1" reads 25
    // and returns -25. An out-of-range value such as "1e400" is rejected.
    auto [end, error] = std::from_chars(text.data() + mantissa, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return text[0] == '-' ? -value : value;
}

// A flag with no values is just its state. Otherwise the first value counts as true only for "1",
// "true" or "yes" in any case, and anything else means false. Only != inverts; any other operator
// acts as equality, so "denied == no" keeps the records that are not denied.
bool compareFlag(bool state, Op op, const std::vector<std::string>& values) {
    if (values.empty()) return state;
    const std::string first = lowercased(values.front());
    const bool wanted = first == "1" || first == "true" || first == "yes";
    return op == Op::ne ? state != wanted : state == wanted;
}

bool compareNumber(Field field, Op op, const std::vector<std::string>& values, const ConnectionRecord& record,
                   Date now) {
    const auto number = ConnectionFilter::number(field, record, now);
    // A missing number, such as a flow with no port, fails every operator, != included.
    if (!number) return false;
    const auto kind = record.flow.transport.kind;
    // A port field of the other transport only satisfies !=, so "tcp.port != 53" keeps every UDP
    // flow.
    if ((field == Field::tcpPort && kind != Transport::Kind::tcp) ||
        (field == Field::udpPort && kind != Transport::Kind::udp)) {
        return op == Op::ne;
    }
    std::vector<double> wanted;
    for (const auto& value : values) {
        // Values that do not read as numbers are dropped. For age, a unit suffix is also accepted.
        if (auto n = ConnectionFilter::numeric(value, field == Field::age)) wanted.push_back(*n);
    }
    if (wanted.empty()) return false;
    // Equality on doubles is exact, which is enough for whole ports and pids.
    const bool any = std::find(wanted.begin(), wanted.end(), *number) != wanted.end();
    switch (op) {
    case Op::eq:
    case Op::within: return any;
    case Op::ne: return !any;
    // The order comparisons use only the first value.
    case Op::lt: return *number < wanted.front();
    case Op::le: return *number <= wanted.front();
    case Op::gt: return *number > wanted.front();
    case Op::ge: return *number >= wanted.front();
    case Op::contains:
    case Op::matches: return false;
    }
    return false;
}

// Values are tried in turn. For ==, != and in, the first value that matches decides, and != holds
// only when none matches. contains and matches succeed on any value.
bool compareText(Field field, Op op, const std::vector<std::string>& values, const ConnectionRecord& record,
                 ConnectionFilter::Evaluation* pass) {
    const std::string s = ConnectionFilter::string(field, record);
    std::optional<std::string> lowered; // made once, on first use
    for (const auto& value : values) {
        switch (op) {
        case Op::eq:
        case Op::ne:
        case Op::within: {
            bool matched = false;
            std::optional<bool> inNetwork;
            if (field == Field::ip) inNetwork = ConnectionFilter::cidr(value, s);
            if (inNetwork) {
                matched = *inNetwork;
            } else {
                if (!lowered) lowered = lowercased(s);
                // Both sides are lowercased, so the comparison ignores ASCII case. A value without
                // wildcards must equal the whole text.
                matched = globMatches(normalize(lowercased(value), field), *lowered);
            }
            if (matched) return op != Op::ne;
            break;
        }
        case Op::contains:
            if (containsIgnoringCase(s, value)) return true;
            break;
        case Op::matches:
            if (regexFinds(value, s, pass)) return true;
            break;
        case Op::lt:
        case Op::le:
        case Op::gt:
        case Op::ge: break;
        }
    }
    // Reached when no value matched: only != then holds, and <, <=, > and >= never match text.
    return op == Op::ne;
}

} // namespace

// A filter with no root, from an empty expression, matches every record. A single record is tested
// without a pass, so no shared deadline applies.
bool ConnectionFilter::matches(const ConnectionRecord& record, Date now) const {
    return !root || eval(*root, record, now, nullptr);
}

ConnectionFilter::ListMatch ConnectionFilter::matching(std::span<const ConnectionRecord> records, Date now) const {
    return matching(records, now, RegexBudget{});
}

ConnectionFilter::ListMatch ConnectionFilter::matching(std::span<const ConnectionRecord> records, Date now,
                                                       RegexBudget budget) const {
    Evaluation pass;
    pass.budget = std::move(budget);
    // The deadline is fixed once from the budget's own clock, so all records of the list draw on
    // the same total.
    pass.deadline = pass.budget.clock() + pass.budget.total;
    ListMatch result;
    for (size_t i = 0; i < records.size(); ++i) {
        // Indices of the matching records are kept in input order.
        if (!root || eval(*root, records[i], now, &pass)) result.matching.push_back(i);
    }
    result.patternTooCostly = pass.tooCostly;
    return result;
}

bool ConnectionFilter::eval(const Node& node, const ConnectionRecord& record, Date now) {
    return eval(node, record, now, nullptr);
}

bool ConnectionFilter::eval(const Node& node, const ConnectionRecord& record, Date now, Evaluation* pass) {
    switch (node.kind) {
    case Node::Kind::or_:
    case Node::Kind::and_: {
        // A chain of one operator is as long as the user makes it: walk down
        // its left spine in a loop, then take the operands in their order.
        std::vector<const Node*> rest;
        const Node* first = &node;
        // The loop collects right operands from the top down, so rest holds them last-first. For
        // (a || b) || c, first is a and rest is [c, b]; reverse iteration then evaluates a, b, c.
        while (first->kind == node.kind) {
            rest.push_back(first->right.get());
            first = first->left.get();
        }
        const bool decisive = node.kind == Node::Kind::or_;
        bool result = eval(*first, record, now, pass);
        // Evaluation stops once the result equals the deciding value: true for or, false for and.
        for (auto it = rest.rbegin(); it != rest.rend() && result != decisive; ++it) {
            result = eval(**it, record, now, pass);
        }
        return result;
    }
    case Node::Kind::not_: return !eval(*node.left, record, now, pass);
    case Node::Kind::compare: return compare(node.field, node.op, node.values, record, now, pass);
    case Node::Kind::flag: return flag(node.field, record);
    // A bare word is searched case-insensitively in four places. An absent host or address becomes
    // empty, where no non-empty text is found.
    case Node::Kind::text: {
        const auto& process = record.flow.process;
        const auto& destination = record.flow.destination;
        return containsIgnoringCase(process.displayName(), node.text) ||
               containsIgnoringCase(process.path, node.text) ||
               containsIgnoringCase(destination.host.value_or(""), node.text) ||
               containsIgnoringCase(destination.address.value_or(""), node.text);
    }
    }
    return false;
}

bool ConnectionFilter::compare(Field field, Op op, const std::vector<std::string>& values,
                               const ConnectionRecord& record, Date now) {
    return compare(field, op, values, record, now, nullptr);
}

bool ConnectionFilter::compare(Field field, Op op, const std::vector<std::string>& values,
                               const ConnectionRecord& record, Date now, Evaluation* pass) {
    // The order of the tests matters only for fields in both groups; any field in neither is
    // compared as text.
    if (isFlag(field)) return compareFlag(flag(field, record), op, values);
    if (isNumber(field)) return compareNumber(field, op, values, record, now);
    return compareText(field, op, values, record, pass);
}

bool ConnectionFilter::flag(Field field, const ConnectionRecord& record) {
    const auto& address = record.flow.destination.address;
    switch (field) {
    case Field::appApple: return record.flow.process.isApple;
    case Field::ipPrivate: return address && isPrivate(*address);
    // IPv6 is judged by a colon in the address text.
    case Field::ipV6: return address && address->find(':') != std::string::npos;
    case Field::denied: return record.verdict == Verdict::deny;
    case Field::allowed: return record.verdict == Verdict::allow;
    default: return false;
    }
}

std::optional<double> ConnectionFilter::number(Field field, const ConnectionRecord& record, Date now) {
    switch (field) {
    case Field::pid: return static_cast<double>(record.flow.process.pid);
    case Field::port:
    case Field::tcpPort:
    case Field::udpPort:
        if (!record.flow.destination.port) return std::nullopt;
        return static_cast<double>(*record.flow.destination.port);
    case Field::age: {
        const double seconds = std::chrono::duration<double>(now - record.flow.date).count();
        // Age is clamped at zero for records dated after now.
        return seconds > 0 ? seconds : 0.0;
    }
    default: return std::nullopt;
    }
}

std::string ConnectionFilter::string(Field field, const ConnectionRecord& record) {
    const auto& process = record.flow.process;
    const auto& destination = record.flow.destination;
    switch (field) {
    case Field::app: return process.displayName();
    // The bundle ID is preferred, then the signing ID, then empty.
    case Field::appID: return process.bundleID.value_or(process.signingID.value_or(""));
    case Field::appTeam: return process.teamID.value_or("");
    case Field::appPath: return process.path;
    case Field::host: return destination.host.value_or("");
    case Field::ip: return destination.address.value_or("");
    case Field::proto: return record.flow.transport.displayName();
    case Field::result: return std::string(rawValue(record.verdict));
    case Field::reason:
        // These are the words users type, as in "reason == answer", not the enumerator names.
        switch (record.reason.kind) {
        case Reason::Kind::rule: return "rule";
        case Reason::Kind::mode: return "mode";
        case Reason::Kind::promptAnswer: return "answer";
        case Reason::Kind::promptTimeout: return "timeout";
        case Reason::Kind::noPromptApp: return "noapp";
        case Reason::Kind::unlocked: return "unlock";
        case Reason::Kind::lifeline: return "lifeline";
        case Reason::Kind::managedNoPrompt: return "policy";
        }
        return "";
    default: return "";
    }
}

// Plain decimals are read first. Age alone also takes a unit suffix: "5m" gives 300 and "1.5h"
// gives 5400. For other fields "5m" gives nullopt.
std::optional<double> ConnectionFilter::numeric(std::string_view text, bool isAge) {
    if (auto value = decimal(text)) return value;
    if (!isAge || text.empty()) return std::nullopt;
    double unit = 0;
    switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return std::nullopt;
    }
    if (auto value = decimal(text.substr(0, text.size() - 1))) return *value * unit;
    return std::nullopt;
}

} // namespace tervanquil

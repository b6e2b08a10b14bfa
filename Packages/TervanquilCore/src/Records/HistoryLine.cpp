/*
 * Turns a connection record into one JSON line and reads such lines back. encodeHistoryLine writes
 * every object's keys in byte order and leaves out absent optional members.
 * decodeWrittenHistoryLine walks the same layout with a Cursor and takes only what the encoder
 * could have produced. At the first byte that differs, it returns nullopt instead of guessing.
 * writtenHistoryLineDate reads only the flow's date from the fixed opening of a written line,
 * without decoding the rest.
 */
#include "TervanquilCore/Records/HistoryLine.hpp"

#include "TervanquilCore/Model/ISODate.hpp"
#include "TervanquilCore/Model/JSONCoding.hpp"
#include "TervanquilCore/Model/JSONWriter.hpp"

#include <cstdint>
#include <limits>
#include <utility>
#include <string>

namespace tervanquil {

namespace {

// A reader that gives up (false) at the first byte the writer would not
// have put there; nothing it skips or guesses.
class Cursor {
public:
    // Only a view is kept, so the text must outlive the cursor; at_ starts at 0 and never passes
    // text_.size().
    explicit Cursor(std::string_view text) : text_(text) {}

    // Checked after the closing brace, so a line with anything trailing it is refused.
    bool atEnd() const { return at_ == text_.size(); }

    bool take(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    // `"name":`, consumed only when it is next.
    bool key(std::string_view name) {
        // The length test comes first so the indexing after it stays in range: `"pid":` needs
        // name.size() + 3 = 6 bytes left. Because at_ never exceeds the size, the subtraction
        // cannot wrap.
        if (text_.size() - at_ < name.size() + 3 || text_[at_] != '"' ||
            text_.compare(at_ + 1, name.size(), name) != 0 || text_[at_ + 1 + name.size()] != '"' ||
            text_[at_ + 2 + name.size()] != ':')
            return false;
        at_ += name.size() + 3;
        return true;
    }

    // A string of printable ASCII in which only the writer's escapes of
    // '"', '\' and '/' occur. Anything else (other escapes, control or
    // non-ASCII bytes) is left to the JSON parser, which also checks UTF-8.
    bool string(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        for (;;) {
            // Text that ends before the closing quote is refused.
            if (at_ >= text_.size()) return false;
            const char c = text_[at_++];
            if (c == '"') return true;
            const auto byte = static_cast<unsigned char>(c);
            // Control bytes and every byte from 0x7f up fail here, so any UTF-8 multibyte sequence
            // sends the line elsewhere.
            if (byte < 0x20 || byte >= 0x7f) return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_ >= text_.size()) return false;
            const char escaped = text_[at_++];
            if (escaped != '"' && escaped != '\\' && escaped != '/') return false;
            out.push_back(escaped);
        }
    }

    // An integer as the writer writes it: no sign but '-', no leading zero,
    // no fraction or exponent, within 18 digits.
    bool integer(std::int64_t& out) {
        const bool negative = take('-');
        const std::size_t first = at_;
        std::int64_t value = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            // The test runs before the 19th digit is added, so value stays at most
            // 999999999999999999, below the int64 maximum, and cannot overflow.
            if (at_ - first == 18) return false;
            value = value * 10 + (text_[at_++] - '0');
        }
        const std::size_t digits = at_ - first;
        // Refuses "" (no digits), "007" (leading zero) and "-0".
        if (digits == 0 || (digits > 1 && text_[first] == '0') || (negative && value == 0)) return false;
        // A following '.', 'e' or 'E' fails the whole number, so "1.5" is never read as 1.
        if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
        out = negative ? -value : value;
        return true;
    }

    bool boolean(bool& out) {
        // compare on a shorter tail simply differs, so "tru" at the end of the text fails without
        // reading past it.
        if (text_.compare(at_, 4, "true") == 0) {
            at_ += 4;
            out = true;
            return true;
        }
        if (text_.compare(at_, 5, "false") == 0) {
            at_ += 5;
            out = false;
            return true;
        }
        return false;
    }

    // Whether `"name":` follows, after the comma that separates it from an
    // earlier member; the comma is consumed with the key only.
    bool nextKey(std::string_view name, bool first) {
        // On a miss the position is restored, comma included, so an absent optional member leaves
        // the cursor where the next key can be tried.
        const std::size_t mark = at_;
        if (!first && !take(',')) return false;
        if (key(name)) return true;
        at_ = mark;
        return false;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Finds the quoted case name in RawValues<T>::table; a name missing from the table fails the line.
template <class T>
bool raw(Cursor& in, std::string& scratch, T& out) {
    if (!in.string(scratch)) return false;
    for (const auto& [value, text] : RawValues<T>::table) {
        if (text == scratch) {
            out = value;
            return true;
        }
    }
    return false;
}

// An absent member counts as success and leaves out untouched. A present one clears first, so
// later members need their comma.
bool optionalString(Cursor& in, std::string_view name, bool& first, std::optional<std::string>& out) {
    if (!in.nextKey(name, first)) return true;
    first = false;
    out.emplace();
    return in.string(*out);
}

bool date(Cursor& in, std::string& scratch, Date& out) {
    if (!in.string(scratch)) return false;
    const auto parsed = parseISODate(scratch);
    if (!parsed) return false;
    out = *parsed;
    return true;
}

bool uuid(Cursor& in, std::string& scratch, UUID& out) {
    if (!in.string(scratch)) return false;
    const auto parsed = UUID::parse(scratch);
    if (!parsed) return false;
    out = *parsed;
    return true;
}

bool destination(Cursor& in, Destination& out) {
    if (!in.take('{')) return false;
    bool first = true;
    if (!optionalString(in, "address", first, out.address) || !optionalString(in, "host", first, out.host))
        return false;
    // first is passed on, so port can be the object's only member, as in {"port":443}.
    if (in.nextKey("port", first)) {
        std::int64_t port = 0;
        if (!in.integer(port)) return false;
        out.port = port;
    }
    return in.take('}');
}

bool process(Cursor& in, ProcessIdentity& out) {
    if (!in.take('{')) return false;
    bool first = true;
    if (!optionalString(in, "bundleID", first, out.bundleID)) return false;
    // isApple is required; every member after it follows a comma, hence the false that is passed.
    if (!in.nextKey("isApple", first) || !in.boolean(out.isApple)) return false;
    std::int64_t pid = 0;
    if (!in.nextKey("path", false) || !in.string(out.path) || !in.nextKey("pid", false) || !in.integer(pid)) return false;
    // Values outside int32 are refused, so 2147483648 fails instead of wrapping.
    if (pid < std::numeric_limits<std::int32_t>::min() || pid > std::numeric_limits<std::int32_t>::max()) return false;
    out.pid = static_cast<std::int32_t>(pid);
    // Set so that signingID and teamID must each come after a comma.
    first = false;
    if (!optionalString(in, "signingID", first, out.signingID) || !optionalString(in, "teamID", first, out.teamID))
        return false;
    return in.take('}');
}

// `{}`, the values of a case that has none.
bool noValues(Cursor& in) { return in.take('{') && in.take('}'); }

// Takes exactly one case key. For example, {"other":{"_0":17}} gives Transport::other(17), and
// {"tcp":{}} gives tcp.
bool transport(Cursor& in, Transport& out) {
    if (!in.take('{')) return false;
    if (in.key("tcp")) {
        if (!noValues(in)) return false;
        out = Transport::tcp();
    } else if (in.key("udp")) {
        if (!noValues(in)) return false;
        out = Transport::udp();
    } else if (in.key("other")) {
        std::int64_t number = 0;
        // The `other` case holds its number under `_0`, the same form writeTransport produces.
        if (!in.take('{') || !in.key("_0") || !in.integer(number) || !in.take('}')) return false;
        out = Transport::other(number);
    } else {
        return false;
    }
    return in.take('}');
}

// The reasons without values, by their case names.
constexpr std::pair<Reason::Kind, std::string_view> plainReasons[] = {
    {Reason::Kind::promptAnswer, "promptAnswer"}, {Reason::Kind::promptTimeout, "promptTimeout"},
    {Reason::Kind::noPromptApp, "noPromptApp"},   {Reason::Kind::unlocked, "unlocked"},
    {Reason::Kind::lifeline, "lifeline"},         {Reason::Kind::managedNoPrompt, "managedNoPrompt"},
};

// A rule reason is {"rule":{"_0":"<uuid>","_1":"<origin>"}}, a mode reason is
// {"mode":{"_0":"<kind>"}}, and every other reason is its case name with {}.
bool reason(Cursor& in, std::string& scratch, Reason& out) {
    if (!in.take('{')) return false;
    if (in.key("rule")) {
        UUID id;
        RuleOrigin origin{};
        if (!in.take('{') || !in.key("_0") || !uuid(in, scratch, id) || !in.nextKey("_1", false) ||
            !raw(in, scratch, origin) || !in.take('}'))
            return false;
        out = Reason::rule(id, origin);
    } else if (in.key("mode")) {
        FilterMode::Kind kind{};
        if (!in.take('{') || !in.key("_0") || !raw(in, scratch, kind) || !in.take('}')) return false;
        out = Reason::mode(kind);
    } else {
        bool found = false;
        // key consumes nothing on a mismatch, so each name in the table can be tried from the same
        // spot.
        for (const auto& [kind, name] : plainReasons) {
            if (in.key(name)) {
                if (!noValues(in)) return false;
                out = Reason::of(kind);
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return in.take('}');
}

// The members are required in the encoder's byte order: date, destination, id, process, transport.
// Any other order fails.
bool flow(Cursor& in, std::string& scratch, Flow& out) {
    return in.take('{') && in.key("date") && date(in, scratch, out.date) && in.nextKey("destination", false) &&
           destination(in, out.destination) && in.nextKey("id", false) && uuid(in, scratch, out.id) &&
           in.nextKey("process", false) && process(in, out.process) && in.nextKey("transport", false) &&
           transport(in, out.transport) && in.take('}');
}

} // namespace

// Returns nullopt for any line that differs from what encodeHistoryLine writes; the caller may
// still read such a line another way.
std::optional<ConnectionRecord> decodeWrittenHistoryLine(std::string_view line) {
    Cursor in(line);
    std::string scratch;
    ConnectionRecord record;
    // The record's optional fields stay empty unless their keys appear.
    if (!in.take('{') || !in.key("flow") || !flow(in, scratch, record.flow)) return std::nullopt;
    if (in.nextKey("flowCount", false)) {
        std::int64_t count = 0;
        if (!in.integer(count)) return std::nullopt;
        record.flowCount = count;
    }
    if (in.nextKey("lastDate", false)) {
        Date last{};
        if (!date(in, scratch, last)) return std::nullopt;
        record.lastDate = last;
    }
    if (!in.nextKey("reason", false) || !reason(in, scratch, record.reason) || !in.nextKey("verdict", false) ||
        !raw(in, scratch, record.verdict))
        return std::nullopt;
    if (in.nextKey("wouldBe", false)) {
        Verdict wouldBe{};
        if (!raw(in, scratch, wouldBe)) return std::nullopt;
        record.wouldBe = wouldBe;
    }
    // The object must close, and nothing may follow it.
    if (!in.take('}') || !in.atEnd()) return std::nullopt;
    return record;
}

namespace {

// `"name":`, after a comma unless it is the object's first member.
void key(std::string& out, std::string_view name, bool& first) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
}

template <class E>
void writeRaw(std::string& out, E value) {
    appendJSONString(out, rawValue(value));
}

// An enumeration case with values: {"case":{...}}; `values` writes the
// inner members.
template <class Values>
void enumCase(std::string& out, std::string_view name, Values values) {
    // A case without values comes out as {"tcp":{}}, the form noValues expects.
    out += "{\"";
    out += name;
    out += "\":{";
    values();
    out += "}}";
}

void writeDestination(std::string& out, const Destination& destination) {
    bool first = true;
    out += '{';
    // Absent optionals are left out entirely, which is what optionalString accepts.
    if (destination.address) {
        key(out, "address", first);
        appendJSONString(out, *destination.address);
    }
    if (destination.host) {
        key(out, "host", first);
        appendJSONString(out, *destination.host);
    }
    if (destination.port) {
        key(out, "port", first);
        out += std::to_string(*destination.port);
    }
    out += '}';
}

void writeProcess(std::string& out, const ProcessIdentity& process) {
    bool first = true;
    out += '{';
    if (process.bundleID) {
        key(out, "bundleID", first);
        appendJSONString(out, *process.bundleID);
    }
    // isApple, path and pid are always written, matching the members that process() requires.
    key(out, "isApple", first);
    out += process.isApple ? "true" : "false";
    key(out, "path", first);
    appendJSONString(out, process.path);
    key(out, "pid", first);
    out += std::to_string(process.pid);
    if (process.signingID) {
        key(out, "signingID", first);
        appendJSONString(out, *process.signingID);
    }
    if (process.teamID) {
        key(out, "teamID", first);
        appendJSONString(out, *process.teamID);
    }
    out += '}';
}

void writeTransport(std::string& out, const Transport& transport) {
    switch (transport.kind) {
        case Transport::Kind::tcp: enumCase(out, "tcp", [] {}); return;
        case Transport::Kind::udp: enumCase(out, "udp", [] {}); return;
        case Transport::Kind::other:
            enumCase(out, "other", [&] {
                out += "\"_0\":";
                out += std::to_string(transport.number);
            });
            return;
    }
}

void writeReason(std::string& out, const Reason& reason) {
    switch (reason.kind) {
        case Reason::Kind::rule:
            enumCase(out, "rule", [&] {
                out += "\"_0\":";
                appendJSONString(out, reason.ruleID.string());
                out += ",\"_1\":";
                writeRaw(out, reason.origin);
            });
            return;
        case Reason::Kind::mode:
            enumCase(out, "mode", [&] {
                out += "\"_0\":";
                writeRaw(out, reason.modeKind);
            });
            return;
        default:
            for (const auto& [kind, name] : plainReasons) {
                if (kind == reason.kind) enumCase(out, name, [] {});
            }
            return;
    }
}

} // namespace

std::optional<Date> writtenHistoryLineDate(std::string_view line) {
    // Every line from encodeHistoryLine begins with these bytes, so the date can be found without
    // decoding the line.
    constexpr std::string_view start = "{\"flow\":{\"date\":\"";
    if (!line.starts_with(start) || !line.ends_with('}')) return std::nullopt;
    // "2026-12-14T19:01:10Z": no escapes in a date as written.
    const auto end = line.find('"', start.size());
    // A closing quote more than 32 characters away rules the line out before any parsing.
    if (end == std::string_view::npos || end - start.size() > 32) return std::nullopt;
    // Whether the text is a date at all is left to parseISODate.
    return parseISODate(line.substr(start.size(), end - start.size()));
}

std::string encodeHistoryLine(const ConnectionRecord& record) {
    std::string out;
    out.reserve(384);
    // Keys in byte order, as the sorted writer puts them.
    const Flow& flow = record.flow;
    // The record's top-level keys follow the same order, with flowCount, lastDate and wouldBe
    // written only when set, as decodeWrittenHistoryLine reads them.
    out += "{\"flow\":{\"date\":";
    appendJSONString(out, formatISODate(flow.date));
    out += ",\"destination\":";
    writeDestination(out, flow.destination);
    out += ",\"id\":";
    appendJSONString(out, flow.id.string());
    out += ",\"process\":";
    writeProcess(out, flow.process);
    out += ",\"transport\":";
    writeTransport(out, flow.transport);
    out += '}';
    // A record without a count gets no flowCount key, and decodes back to an empty optional.
    if (record.flowCount) {
        out += ",\"flowCount\":";
        out += std::to_string(*record.flowCount);
    }
    if (record.lastDate) {
        out += ",\"lastDate\":";
        appendJSONString(out, formatISODate(*record.lastDate));
    }
    out += ",\"reason\":";
    writeReason(out, record.reason);
    out += ",\"verdict\":";
    writeRaw(out, record.verdict);
    if (record.wouldBe) {
        out += ",\"wouldBe\":";
        writeRaw(out, *record.wouldBe);
    }
    out += '}';
    return out;
}

} // namespace tervanquil

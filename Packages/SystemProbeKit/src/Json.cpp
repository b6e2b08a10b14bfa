/*
 * Serializes nlohmann::json values by hand so the output matches the platform encoder; writeJson
 * starts the recursive write at depth 0, and write dispatches on each value's type, nesting
 * containers one depth deeper. iso8601 formats a time point as a UTC date-time, and parseIso8601
 * accepts only that exact shape.
 */
#include "SystemProbeKit/Json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tervanquil::probe {

namespace {

void writeString(std::string& out, const std::string& s) {
    out.push_back('"');
    for (const char ch : s) {
        // The cast makes bytes at or above 0x80 compare as large values, so UTF-8 sequences pass
        // through raw instead of looking like control characters.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

void writeDouble(std::string& out, double value) {
    // JSON has no NaN or infinity, so those values throw before anything is appended.
    if (!std::isfinite(value)) throw JsonEncodingError("The value " + std::to_string(value) + " cannot be written as JSON.");
    // The shortest text that reads back as the same number; whole numbers
    // come out without a fraction.
    char buffer[64];
    // to_chars with no format gives the shortest text that reads back exactly, and 64 bytes hold
    // any double written that way.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void newline(std::string& out, bool pretty, int depth) {
    if (!pretty) return;
    out.push_back('\n');
    // Each depth level indents by two spaces.
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write(std::string& out, const Json& value, bool pretty, int depth) {
    switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    // Integers are written with to_string, so 64-bit values keep every digit.
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: writeDouble(out, value.get<double>()); break;
    case Json::value_t::string: writeString(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
        // An empty container is written as [] or {} with no line break, even when pretty-printing.
        if (value.empty()) { out += "[]"; break; }
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            newline(out, pretty, depth + 1);
            write(out, element, pretty, depth + 1);
        }
        newline(out, pretty, depth);
        out.push_back(']');
        break;
    }
    case Json::value_t::object: {
        if (value.empty()) { out += "{}"; break; }
        out.push_back('{');
        bool first = true;
        // Nothing here sorts the keys; the sorted output relies on the order items() yields.
        for (const auto& [key, member] : value.items()) {
            if (!first) out.push_back(',');
            first = false;
            newline(out, pretty, depth + 1);
            writeString(out, key);
            // Pretty output puts a space on each side of the colon.
            out += pretty ? " : " : ":";
            write(out, member, pretty, depth + 1);
        }
        newline(out, pretty, depth);
        out.push_back('}');
        break;
    }
    // Any type not handled above, such as binary or discarded values, throws.
    default: throw JsonEncodingError("The value cannot be written as JSON.");
    }
}

} // namespace

std::string writeJson(const Json& value, bool prettyPrinted) {
    std::string out;
    write(out, value, prettyPrinted, 0);
    return out;
}

std::string iso8601(std::chrono::system_clock::time_point date) {
    // floor drops the fraction toward the past, so half a second before the epoch writes as
    // 1969-12-31T23:59:59Z.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

std::optional<std::chrono::system_clock::time_point> parseIso8601(std::string_view text) {
    // Exactly YYYY-MM-DDTHH:MM:SSZ.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    // Reads a fixed-width run of digits; any non-digit makes the whole text unreadable.
    const auto field = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
    const auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                          std::chrono::day(static_cast<unsigned>(*day))};
    // ok() rejects impossible dates such as 2026-02-30, and a leap second of 60 is rejected too.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    // The fields are taken as UTC, matching the trailing Z.
    return std::chrono::sys_days(ymd) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second);
}

} // namespace tervanquil::probe

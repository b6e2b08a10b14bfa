/*
 * Serializes a Json tree to text by recursive descent. write starts at depth zero, and append
 * dispatches on the value's type, recursing into arrays and objects with depth plus one. Two
 * options shape the output. pretty puts each element or member on its own line, indented two
 * spaces per level, and spaces the key colon. sortedKeys emits object members in bytewise key
 * order instead of the tree's own order. Strings and keys both go through appendJSONString, which
 * repairs invalid UTF-8 and escapes characters, while non-finite numbers and binary values throw
 * EncodingError.
 */
#include "TervanquilCore/Model/JSONWriter.hpp"

#include <OrvCore/UTF8.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace tervanquil {

namespace {

// Depth counts nesting levels, so depth 2 yields a newline and four spaces.
void appendNewline(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
}

void appendDouble(std::string& out, double value) {
    // NaN and infinities have no JSON spelling, so they fail here rather than emit text no parser
    // reads.
    if (!std::isfinite(value)) {
        throw EncodingError("Unable to encode " + std::to_string(value) + " directly in JSON.");
    }
    char buffer[64];
    // Shortest round-trip text; a whole number gets no fraction ("30", not "30.0").
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

} // namespace

void appendJSONString(std::string& out, std::string_view text) {
    // Linux paths and names are bytes, not always UTF-8; writing them raw would
    // make a record that no reader (ours included) accepts, so a malformed
    // sequence becomes U+FFFD as the peers' string types would have it.
    std::string repaired;
    // repaired is declared before this point so the view assigned to text stays valid through the
    // loop below.
    if (!orv::isValidUTF8(text)) {
        repaired = orv::repairUTF8(text);
        text = repaired;
    }
    static const char hex[] = "0123456789abcdef";
    out += '"';
    // Runs that need no escape go in whole; the history writes a few of
    // these texts for every flow.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Bytes 0x80 and up pass through raw; after the repair above they form valid UTF-8
        // sequences.
        const bool plain = c != '"' && c != '\\' && c != '/' && static_cast<unsigned char>(c) >= 0x20;
        if (plain) continue;
        // Flush the plain bytes between the previous escape and this one; run then points just
        // past the escaped byte.
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        // Slash is escaped too, so "a/b" is written as "a\/b".
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            out += hex[static_cast<unsigned char>(c) & 0xF];
        }
    }
    // Flush the trailing plain run; for text with no escapes this is the whole string in one
    // append.
    out.append(text, run, text.size() - run);
    out += '"';
}

std::string JSONWriter::write(const Json& value) const {
    std::string out;
    append(out, value, 0);
    return out;
}

void JSONWriter::append(std::string& out, const Json& value, int depth) const {
    switch (value.type()) {
    case Json::value_t::null:
    // Discarded values are written as null rather than failing.
    case Json::value_t::discarded:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case Json::value_t::number_float:
        appendDouble(out, value.get<double>());
        return;
    case Json::value_t::string:
        appendJSONString(out, value.get_ref<const std::string&>());
        return;
    case Json::value_t::binary:
        throw EncodingError("Binary data cannot be written as JSON.");
    case Json::value_t::array: {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            // In pretty mode [1,2] at depth 0 becomes "[", newline, two spaces, "1,", newline, two
            // spaces, "2", newline, "]"; each comma stays before its newline.
            if (options_.pretty) appendNewline(out, depth + 1);
            append(out, element, depth + 1);
        }
        if (options_.pretty) appendNewline(out, depth);
        out += ']';
        return;
    }
    case Json::value_t::object: {
        if (value.empty()) {
            out += "{}";
            return;
        }
        // Iterators are collected so that sorting reorders handles, not copies of member values.
        std::vector<Json::const_iterator> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
        if (options_.sortedKeys) {
            // std::string compares with memcmp: bytewise order of the UTF-8 keys.
            std::sort(members.begin(), members.end(),
                      [](const auto& a, const auto& b) { return a.key() < b.key(); });
        }
        out += '{';
        bool first = true;
        for (const auto& member : members) {
            if (!first) out += ',';
            first = false;
            if (options_.pretty) appendNewline(out, depth + 1);
            appendJSONString(out, member.key());
            out += options_.pretty ? " : " : ":";
            append(out, member.value(), depth + 1);
        }
        if (options_.pretty) appendNewline(out, depth);
        out += '}';
        return;
    }
    }
}

} // namespace tervanquil

#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace tervanquil {

// The document type every record encodes to: objects keep their members in
// insertion order, so a record's keys come out in declaration order unless a
// writer is asked to sort them.
using Json = nlohmann::ordered_json;

// A value that cannot be written as JSON (a number that is not finite).
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The project's one JSON writer. Its output is byte for byte what the
// encoders of the peers we interoperate with write:
// - strings escape '"', '\\' and every '/' ("\/"), use \b \f \n \r \t, write
//   other control characters as \u00xx (lower-case hex) and everything else
//   as raw UTF-8 (malformed UTF-8 is repaired with U+FFFD first);
// - whole numbers carry no ".0"; other numbers use the shortest text that
//   reads back the same; a non-finite number throws EncodingError;
// - compact output has no spaces at all; pretty output indents by two
//   spaces, writes "key" : value, and empty containers as [] and {};
// - object keys keep their order, or are sorted bytewise on request.
class JSONWriter {
public:
    struct Options {
        bool pretty = false;
        bool sortedKeys = false;
    };

    JSONWriter() = default;
    explicit JSONWriter(Options options) : options_(options) {}

    static JSONWriter compact() { return JSONWriter(Options{}); }
    static JSONWriter compactSorted() { return JSONWriter({.pretty = false, .sortedKeys = true}); }
    static JSONWriter prettySorted() { return JSONWriter({.pretty = true, .sortedKeys = true}); }

    const Options& options() const { return options_; }

    // Throws EncodingError for a non-finite number anywhere in the value.
    std::string write(const Json& value) const;

private:
    void append(std::string& out, const Json& value, int depth) const;
    Options options_;
};

// Appends `text` as a quoted JSON string with the escapes described above.
void appendJSONString(std::string& out, std::string_view text);

} // namespace tervanquil

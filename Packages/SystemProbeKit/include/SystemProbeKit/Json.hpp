#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tervanquil::probe {

// Objects keep their members in ascending byte order of the keys, which is
// the order the kit's documents are written in.
using Json = nlohmann::json;

class JsonEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class JsonDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes a document as the platform encoder does: keys sorted, "/" as "\/",
// non-ASCII text as raw UTF-8, integers without a fraction, compact or
// indented by two spaces. Non-finite numbers throw JsonEncodingError.
std::string writeJson(const Json& value, bool prettyPrinted);

// ISO-8601 internet date-time in UTC, whole seconds: 2026-12-14T09:13:22Z.
std::string iso8601(std::chrono::system_clock::time_point date);
std::optional<std::chrono::system_clock::time_point> parseIso8601(std::string_view text);

} // namespace tervanquil::probe

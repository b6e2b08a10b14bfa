/*
 * Reads typed values out of JSON objects for the kit's fromJson methods. It throws
 * JsonDecodingError, with a message naming the key, when the object is not an object, the key is
 * absent or the value has the wrong kind. member and present do the lookup. The typed readers call
 * member, check the value's kind and only then call get, so no value is converted from one kind to
 * another. optional wraps any reader so that a missing key or a null gives an empty optional
 * instead of an error.
 */
#pragma once

// Strict readers for the kit's records: a required key must be present with
// the right type, an optional one may be missing, and nothing is converted.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SystemProbeKit/Json.hpp"

namespace tervanquil::probe::fields {

// Returns a reference into the given object, so the result is valid only as long as that Json is.
inline const Json& member(const Json& object, const char* key) {
    if (!object.is_object()) throw JsonDecodingError("Expected an object holding \"" + std::string(key) + "\".");
    const auto it = object.find(key);
    if (it == object.end()) throw JsonDecodingError("The key \"" + std::string(key) + "\" is missing.");
    return *it;
}

inline bool present(const Json& object, const char* key) {
    if (!object.is_object()) throw JsonDecodingError("Expected an object holding \"" + std::string(key) + "\".");
    return object.contains(key);
}

// Marked noreturn so a reader can call it alone in a branch of an if and then go on to return its
// value.
[[noreturn]] inline void wrongType(const char* key, const char* expected) {
    throw JsonDecodingError("The value of \"" + std::string(key) + "\" is not " + expected + ".");
}

inline std::string string(const Json& object, const char* key) {
    const auto& v = member(object, key);
    if (!v.is_string()) wrongType(key, "a text");
    return v.get<std::string>();
}

inline bool boolean(const Json& object, const char* key) {
    const auto& v = member(object, key);
    if (!v.is_boolean()) wrongType(key, "a truth value");
    return v.get<bool>();
}

// Accepts integer and floating JSON numbers alike, and an integer is widened to double.
inline double number(const Json& object, const char* key) {
    const auto& v = member(object, key);
    if (!v.is_number()) wrongType(key, "a number");
    return v.get<double>();
}

// The unsigned check comes first: a value such as 9223372036854775808 is stored unsigned and still
// passes is_number_integer, so get<int64_t> alone would turn it negative. A floating 3.0 fails the
// second check.
inline std::int64_t integer(const Json& object, const char* key) {
    const auto& v = member(object, key);
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) wrongType(key, "a signed integer");
    if (!v.is_number_integer()) wrongType(key, "an integer");
    return v.get<std::int64_t>();
}

// A negative integer or a floating number is refused, so the value never has to be converted.
inline std::uint64_t unsignedInteger(const Json& object, const char* key) {
    const auto& v = member(object, key);
    if (!v.is_number_unsigned()) wrongType(key, "a non-negative integer");
    return v.get<std::uint64_t>();
}

// A single element that is not text rejects the whole list. An empty array gives an empty vector.
inline std::vector<std::string> strings(const Json& object, const char* key) {
    const auto& v = member(object, key);
    if (!v.is_array()) wrongType(key, "a list");
    std::vector<std::string> out;
    for (const auto& element : v) {
        if (!element.is_string()) wrongType(key, "a list of texts");
        out.push_back(element.get<std::string>());
    }
    return out;
}

// The value must first pass as text. A text that parseIso8601 rejects gets its own message.
inline std::chrono::system_clock::time_point date(const Json& object, const char* key) {
    const auto text = string(object, key);
    const auto parsed = parseIso8601(text);
    if (!parsed) throw JsonDecodingError("The value of \"" + std::string(key) + "\" is not an ISO-8601 date.");
    return *parsed;
}

// read is any reader taking (object, key), such as fields::string, and the optional's value type
// follows that reader's return type.
template <class Read>
auto optional(const Json& object, const char* key, Read read) -> std::optional<decltype(read(object, key))> {
    // A null stands for an absent value, as other JSON writers put it.
    if (!present(object, key) || object.at(key).is_null()) return std::nullopt;
    return read(object, key);
}

} // namespace tervanquil::probe::fields

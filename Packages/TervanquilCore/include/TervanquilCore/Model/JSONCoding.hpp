#pragma once

#include "TervanquilCore/Model/ISODate.hpp"
#include "TervanquilCore/Model/JSONWriter.hpp"
#include "TervanquilCore/Model/UUID.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The reading half of the JSON dialect, and the building blocks every record
// uses for its toJson/fromJson pair. Readers are strict: a missing or null
// required key, a value of the wrong JSON type or an unknown raw text fails
// the whole record; keys a record does not know are ignored.
namespace tervanquil {

class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The failure of the one-key shape of enumerations with values.
inline constexpr std::string_view kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

// Parses JSON text into a document; malformed text throws DecodingError.
Json parseJSON(std::string_view text);

Json toJson(Date date);
Json toJson(const UUID& id);
inline Json toJson(const std::string& text) { return Json(text); }
inline Json toJson(bool value) { return Json(value); }
inline Json toJson(std::int32_t value) { return Json(value); }
inline Json toJson(std::int64_t value) { return Json(value); }
inline Json toJson(double value) { return Json(value); }

void fromJson(const Json& json, std::string& out);
void fromJson(const Json& json, bool& out);
void fromJson(const Json& json, std::int32_t& out);
void fromJson(const Json& json, std::int64_t& out);
void fromJson(const Json& json, double& out);
void fromJson(const Json& json, Date& out);
void fromJson(const Json& json, UUID& out);

template <class T>
void fromJson(const Json& json, std::vector<T>& out) {
    if (!json.is_array()) throw DecodingError("Expected to decode an array but found another type.");
    out.clear();
    out.reserve(json.size());
    for (const auto& element : json) {
        T value{};
        fromJson(element, value);
        out.push_back(std::move(value));
    }
}

template <class T>
Json toJson(const std::vector<T>& values) {
    Json array = Json::array();
    for (const auto& value : values) array.push_back(toJson(value));
    return array;
}

// Member access for one JSON object.
class ObjectReader {
public:
    // Throws DecodingError when `json` is not an object.
    explicit ObjectReader(const Json& json);

    // The value under `key`, or nullptr when the key is missing or null.
    const Json* find(std::string_view key) const;

    template <class T>
    T required(std::string_view key) const {
        const Json* value = find(key);
        if (!value) throw DecodingError("No value associated with key \"" + std::string(key) + "\".");
        T out{};
        fromJson(*value, out);
        return out;
    }

    // A missing key and an explicit null both read as absent.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const Json* value = find(key);
        if (!value) return std::nullopt;
        T out{};
        fromJson(*value, out);
        return out;
    }

private:
    const Json& json_;
};

// Writes `key` only when the value is present.
template <class T>
void setOptional(Json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = toJson(*value);
}

// Enumerations with values: one key, the case name, holding an object of the
// case's values ("_0", "_1" or labels). `readEnumCase` finds the one key
// among `names` (other keys are ignored), throws kInvalidNumberOfKeys for none
// or several, and requires the value to be an object.
struct EnumCase {
    size_t index;
    const Json& values;
};
EnumCase readEnumCase(const Json& json, std::initializer_list<std::string_view> names);
Json writeEnumCase(std::string_view name, Json values = Json::object());

// Enumerations written as a plain text: specialise RawValues<E> with a
// `table` of (case, text) pairs.
template <class E>
struct RawValues;

template <class E>
concept TextEnum = requires { RawValues<E>::table; };

template <TextEnum E>
std::string_view rawValue(E value) {
    for (const auto& [candidate, text] : RawValues<E>::table) {
        if (candidate == value) return text;
    }
    return {};
}

// Exact, case-sensitive.
template <TextEnum E>
std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& [candidate, raw] : RawValues<E>::table) {
        if (raw == text) return candidate;
    }
    return std::nullopt;
}

template <TextEnum E>
std::vector<E> allCases() {
    std::vector<E> cases;
    for (const auto& entry : RawValues<E>::table) cases.push_back(entry.first);
    return cases;
}

template <TextEnum E>
Json toJson(E value) {
    return Json(std::string(rawValue(value)));
}

template <TextEnum E>
void fromJson(const Json& json, E& out) {
    std::string text;
    fromJson(json, text);
    auto value = fromRawValue<E>(text);
    if (!value) throw DecodingError("Cannot initialize from invalid raw value \"" + text + "\".");
    out = *value;
}

template <class T>
void hashCombine(size_t& seed, const T& value) {
    seed ^= std::hash<T>{}(value) + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void hashCombine(size_t& seed, const std::optional<T>& value) {
    hashCombine(seed, value.has_value());
    if (value) hashCombine(seed, *value);
}

} // namespace tervanquil

#pragma once

#include "TervanquilCore/Engine/Base64.hpp"
#include "TervanquilCore/Model/ISODate.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tervanquil {

// One property-list value, as the managed-preferences file, a configuration
// profile or a rule-set row hands it to the readers. `none` is a value that is
// there but holds nothing usable (a CSV cell that was meant to be a number and
// is not one, a property-list type we do not read); every reader treats it as
// "not of the type read".
struct PlistValue {
    using None = std::monostate;
    using Array = std::vector<PlistValue>;
    using Dictionary = std::map<std::string, PlistValue, std::less<>>;

    std::variant<None, bool, std::int64_t, double, std::string, Date, Bytes, Array, Dictionary> value;

    PlistValue() = default;
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, PlistValue> && std::is_constructible_v<decltype(value), T &&>)
    PlistValue(T&& v) : value(std::forward<T>(v)) {}
    PlistValue(const char* text) : value(std::string(text)) {}
    PlistValue(int number) : value(static_cast<std::int64_t>(number)) {}

    const std::string* text() const { return std::get_if<std::string>(&value); }
    const Array* array() const { return std::get_if<Array>(&value); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value); }

    bool operator==(const PlistValue&) const = default;
};

using PlistDictionary = PlistValue::Dictionary;

// The bridge to libplist: XML and binary property lists. The old text form
// is not read.
namespace PropertyList {

// Nothing when the bytes are no property list in a format we read.
std::optional<PlistValue> parse(std::span<const std::uint8_t> bytes);

// Both writers store integers as libplist does, unsigned: a negative integer
// reads back the same through parse() but not through other readers. `none`
// is written as an empty string.
std::string xml(const PlistValue& value);
Bytes binary(const PlistValue& value);

} // namespace PropertyList

} // namespace tervanquil

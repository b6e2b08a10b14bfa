#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tervanquil {

struct PlistValue;

using PlistArray = std::vector<PlistValue>;
using PlistDictionary = std::map<std::string, PlistValue>;

// The reference type of keyed archives; kept apart from integers.
struct PlistUID {
    std::uint64_t number = 0;
    bool operator==(const PlistUID&) const = default;
};

// A property-list date: seconds since 2001-01-01 00:00:00 UTC.
struct PlistDate {
    double secondsSince2001 = 0;
    bool operator==(const PlistDate&) const = default;
};

// An integer above the signed 64-bit range, up to 2^64 - 1, which property
// lists hold as unsigned. Kept apart from the signed integers so that no
// reader takes one for the negative number of the same 64 bits.
struct PlistUnsigned {
    std::uint64_t number = 0;
    bool operator==(const PlistUnsigned&) const = default;
};

struct PlistData {
    std::vector<std::uint8_t> bytes;
    bool operator==(const PlistData&) const = default;
};

// One property-list value. An integer is signed when it fits 64 bits so (a
// negative number written by any encoder comes back negative), PlistUnsigned
// from 2^63 to 2^64 - 1, and the real nearest to it when it is wider still
// (a 128-bit integer of a binary list, a long text of digits in XML): no
// integer is read as another, smaller one.
struct PlistValue {
    using Storage = std::variant<std::string, std::int64_t, double, bool, PlistDate, PlistData, PlistUID,
                                 PlistArray, PlistDictionary, PlistUnsigned>;
    Storage value;
    // A number an XML list gives as a text that no real holds (400 digits,
    // 1e999) is the infinity nearest to it, and this is its text, so that
    // it can be named as it was written. Empty for every other value.
    std::string written;

    PlistValue() : value(std::string()) {}
    PlistValue(const char* text) : value(std::string(text)) {}
    PlistValue(std::string text) : value(std::move(text)) {}
    PlistValue(std::int64_t number) : value(number) {}
    PlistValue(int number) : value(std::int64_t{number}) {}
    PlistValue(double number) : value(number) {}
    PlistValue(bool flag) : value(flag) {}
    PlistValue(PlistDate date) : value(date) {}
    PlistValue(PlistData data) : value(std::move(data)) {}
    PlistValue(PlistUID uid) : value(uid) {}
    PlistValue(PlistUnsigned number) : value(number) {}
    PlistValue(PlistArray array) : value(std::move(array)) {}
    PlistValue(PlistDictionary dictionary) : value(std::move(dictionary)) {}

    template <class T> bool is() const { return std::holds_alternative<T>(value); }
    template <class T> const T* get() const { return std::get_if<T>(&value); }
    template <class T> T* get() { return std::get_if<T>(&value); }

    bool operator==(const PlistValue&) const = default;
};

// Parses a binary or XML property list. Nothing when the bytes are not one
// (an XML integer or real whose text is no number of the format's own
// syntax among them: a sign, then decimal digits or "0x" and hexadecimal
// ones for an integer, C's decimal syntax or "infinity" and "nan" for a real),
// when containers nest deeper than a reader of system data should follow, or
// when a text in it holds a NUL character (a key cut short at the NUL would
// be another key than the one written); then `whyNot`, when given, says why
// in words that follow "is not used: ".
std::optional<PlistValue> parsePropertyList(std::span<const std::uint8_t> bytes, std::string* whyNot = nullptr);

// The value as an XML property list (version 1.0). Negative integers stay
// negative; dates keep whole seconds only, and a UID is written the way XML
// has it, as a dictionary with the key "CF$UID".
std::string xmlPropertyList(const PlistValue& value);

// The entry under `key` when it holds a value of type T.
template <class T>
const T* plistValue(const PlistDictionary& dictionary, const std::string& key) {
    auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : found->second.get<T>();
}

} // namespace tervanquil

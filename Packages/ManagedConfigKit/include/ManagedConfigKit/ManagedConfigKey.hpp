#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace managedconfig {

// The built-in codecs. Every value travels as text between a source and a
// key, so a value an administrator forced (as a Boolean, a number or a text)
// and a value the user chose read the same way.
namespace codec {
// "true", "1", "yes" / "false", "0", "no" in any case; nothing else, not
// even with blanks around it.
std::optional<bool> decodeBool(std::string_view text);
std::string encodeBool(bool value);
// An optional sign and decimal digits only, within the 64-bit range.
std::optional<std::int64_t> decodeInteger(std::string_view text);
std::string encodeInteger(std::int64_t value);
// The whole text as a double in the C locale's syntax (an optional sign,
// decimal or exponent notation, inf and nan); no blanks around it.
std::optional<double> decodeDouble(std::string_view text);
// The shortest text that reads back as the same number, always with a
// fraction or an exponent: 30 gives "30.0".
std::string encodeDouble(double value);
} // namespace codec

// An enumeration with text raw values takes part in the built-in codecs by
// offering, through argument-dependent lookup, `rawTextCases(E)`: a range of
// std::pair<E, std::string_view>, one per case.
template <class E>
concept TextBackedEnum = std::is_enum_v<E> && requires(E value) {
    { *std::begin(rawTextCases(value)) };
};

template <class T>
concept BuiltInCodecType = std::same_as<T, std::string> || std::same_as<T, bool> ||
                           std::same_as<T, std::int64_t> || std::same_as<T, double> || TextBackedEnum<T>;

// A typed setting: its preference name, its built-in default and how its
// value reads from and writes to text. Copies share nothing mutable, so a key
// may be used from any thread.
template <class T>
struct ManagedConfigKey {
    std::string name;
    T defaultValue;
    std::function<std::optional<T>(std::string_view)> decode;
    std::function<std::string(const T&)> encode;

    ManagedConfigKey(std::string name, T defaultValue, std::function<std::optional<T>(std::string_view)> decode,
                     std::function<std::string(const T&)> encode)
        : name(std::move(name)), defaultValue(std::move(defaultValue)), decode(std::move(decode)),
          encode(std::move(encode)) {}

    // The built-in codec of T.
    ManagedConfigKey(std::string name, T defaultValue)
        requires BuiltInCodecType<T>
        : name(std::move(name)), defaultValue(std::move(defaultValue)) {
        if constexpr (std::same_as<T, std::string>) {
            decode = [](std::string_view text) { return std::optional<std::string>(std::string(text)); };
            encode = [](const std::string& value) { return value; };
        } else if constexpr (std::same_as<T, bool>) {
            decode = codec::decodeBool;
            encode = codec::encodeBool;
        } else if constexpr (std::same_as<T, std::int64_t>) {
            decode = codec::decodeInteger;
            encode = codec::encodeInteger;
        } else if constexpr (std::same_as<T, double>) {
            decode = codec::decodeDouble;
            encode = codec::encodeDouble;
        } else {
            decode = [](std::string_view text) -> std::optional<T> {
                for (const auto& [value, raw] : rawTextCases(T{}))
                    if (raw == text) return value;
                return std::nullopt;
            };
            encode = [](const T& value) -> std::string {
                for (const auto& [candidate, raw] : rawTextCases(T{}))
                    if (candidate == value) return std::string(raw);
                return {};
            };
        }
    }
};

// The application adds its keys here as static members of its own namespace
// or struct; the kit defines none.
struct ManagedConfigKeys {
    ManagedConfigKeys() = delete;
};

} // namespace managedconfig

#pragma once

#include "TervanquilCore/Model/JSONCoding.hpp"

#include <filesystem>
#include <string>
#include <string_view>

// The values the filter and the application must agree on, and the one JSON
// dialect of every payload between them and of the filter's own files.
namespace tervanquil::TervanquilIPC {

inline constexpr std::string_view appGroup = "T4VQ8N2KXM.com.kestrelmoor.tervanquil";
inline constexpr std::string_view machServicePrefix = "T4VQ8N2KXM.com.kestrelmoor.tervanquil.xpc";
inline constexpr std::string_view appRequirement =
    "anchor apple generic and identifier \"com.kestrelmoor.tervanquil\" and "
    "certificate leaf[subject.OU] = \"T4VQ8N2KXM\"";

// The prefix, ".", and the build number unchanged: application and filter of
// different builds do not find each other.
std::string machService(std::string_view version);

// The filter's data directory. Touches no file.
const std::filesystem::path& dataDirectory();

// Compact, keys in declaration order, ISO-8601 dates in UTC with whole seconds.
const JSONWriter& encoder();

template <class T>
std::string encode(const T& value) {
    return encoder().write(toJson(value));
}

// Strict reading (see JSONCoding.hpp); throws DecodingError.
template <class T>
T decode(std::string_view text) {
    Json json = parseJSON(text);
    T value{};
    fromJson(json, value);
    return value;
}

} // namespace tervanquil::TervanquilIPC

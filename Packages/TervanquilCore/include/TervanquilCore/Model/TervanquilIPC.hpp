#pragma once

#include "TervanquilCore/Model/JSONArrayReader.hpp"
#include "TervanquilCore/Model/JSONCoding.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The values the filter and the application must agree on, and the one JSON
// dialect of every payload between them and of the filter's own files.
namespace tervanquil::TervanquilIPC {

inline constexpr std::string_view appGroup = "T4VQ8N2KXM.com.kestrelmoor.tervanquil";
inline constexpr std::string_view machServicePrefix = "T4VQ8N2KXM.com.kestrelmoor.tervanquil.xpc";
inline constexpr std::string_view appRequirement =
    "anchor apple generic and identifier \"com.kestrelmoor.tervanquil\" and "
    "certificate leaf[subject.OU] = \"T4VQ8N2KXM\"";

// The largest call the filter takes from a client that may change it, as a
// whole list of managed rules comes in one call; what the command line
// reads of a rule file too, so that it never refuses a list the filter
// would take.
inline constexpr std::size_t largestChangeCall = 64u * 1024u * 1024u;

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

template <class T>
inline constexpr bool isList = false;
template <class T, class Allocator>
inline constexpr bool isList<std::vector<T, Allocator>> = true;

// Strict reading (see JSONCoding.hpp); throws DecodingError. A list is read
// an element at a time, with the same failures: a long one (the whole
// history) is held as its values, not also as a document of all of them.
template <class T>
T decode(std::string_view text) {
    T value{};
    if constexpr (isList<T>) {
        readJSONArray(text, [&value](const Json& element) {
            typename T::value_type item{};
            fromJson(element, item);
            value.push_back(std::move(item));
        });
    } else {
        Json json = parseJSON(text);
        fromJson(json, value);
    }
    return value;
}

} // namespace tervanquil::TervanquilIPC

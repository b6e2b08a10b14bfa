#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "TervanquilCore/Model/JSONCoding.hpp"

namespace tervanquil::CLI {

// What the command line prints for a JSON document: the project's writer,
// pretty with sorted keys, dates as ISO-8601 in UTC. A document that cannot
// be written (a number that is not finite) prints as "{}", so printing never
// fails a command that has already done its work. Every hidden character
// (see literalText) inside a string is written as a \u escape, so a name
// from outside cannot drive the terminal, and the JSON stays the same.
std::string jsonText(const Json& document) noexcept;

template <class T>
std::string json(const T& value) noexcept {
    try {
        return jsonText(toJson(value));
    } catch (...) {
        return "{}";
    }
}

// jsonText() of an array of `count` elements, each made only while it is
// written: the same text, without the whole document held beside it.
std::string jsonArrayText(std::size_t count, const std::function<Json(std::size_t)>& element) noexcept;

// json() of a long list, one element at a time.
template <class T>
std::string jsonList(const std::vector<T>& values) noexcept {
    return jsonArrayText(values.size(), [&values](std::size_t i) { return toJson(values[i]); });
}

} // namespace tervanquil::CLI

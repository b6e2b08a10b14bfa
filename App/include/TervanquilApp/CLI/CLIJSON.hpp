#pragma once

#include <string>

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

} // namespace tervanquil::CLI

#pragma once

#include "TervanquilCore/Model/JSONCoding.hpp"

#include <functional>
#include <iosfwd>
#include <string_view>

namespace tervanquil {

// Reads a JSON array as it comes and hands each element, a document of its
// own, to `element`; the whole document is never held. Fails as parseJSON()
// and then fromJson() of a vector would on the same text: text that is not
// JSON first, then a value that is not an array, then the first failure of
// `element`, which ends the calls.
void readJSONArray(std::string_view text, const std::function<void(const Json&)>& element);
void readJSONArray(std::istream& input, const std::function<void(const Json&)>& element);

} // namespace tervanquil

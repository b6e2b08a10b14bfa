#pragma once

#include "TervanquilCore/Model/JSONCoding.hpp"

#include <functional>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace tervanquil {

// Reads a JSON array as it comes and hands each element, a document of its
// own, to `element`; the whole document is never held. Fails as parseJSON()
// and then fromJson() of a vector would on the same text: text that is not
// JSON first, then a value that is not an array, then the first failure of
// `element`, which ends the calls.
void readJSONArray(std::string_view text, const std::function<void(const Json&)>& element);
void readJSONArray(std::istream& input, const std::function<void(const Json&)>& element);

// A run of whole elements of an array: the text of an array of just those
// elements, where the first sits in the whole array, and how many the cuts
// counted (text that is not JSON may hold another number).
struct JSONArrayRun {
    std::size_t first = 0;
    std::size_t count = 0;
    std::string_view text;
};

// Splits a JSON array, as it is read from `input`, into runs of whole
// elements of about `runBytes` each, and hands each run to `decode` on one
// of up to `workers` threads at once: a long list decodes on several cores
// while the rest is still being read, and only a few runs are held at any
// time. Before a run is handed over, `room` is asked on the reading thread
// whether the elements counted so far, this run's included, may come
// (false stops the split). The number of elements, or nothing when the
// text is not a JSON array whose elements the cuts keep whole (text that
// is not JSON, another type, a stray comma, anything after the array) or
// `room` refused: some runs may have been handed over before that showed,
// and the caller reads the text with readJSONArray() to learn why. A run's
// own text is checked only by whoever decodes it. An exception from
// `decode` stops the split and is thrown once the workers have finished.
std::optional<std::size_t> splitJSONArray(std::istream& input, std::size_t runBytes, unsigned workers,
                                          const std::function<bool(std::size_t)>& room,
                                          const std::function<void(const JSONArrayRun&)>& decode);

} // namespace tervanquil

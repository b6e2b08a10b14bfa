/*
 * Typed accessors pull one component out of a reply's Values. Each throws a badReply
 * TransportError when the component is missing or holds another kind. The message names the
 * selector and the component's position. kindName supplies the wording for a mismatched kind.
 * bytesOf and textOf copy between text and bytes one byte per char.
 */
#include "PlatformKit/Value.hpp"

#include "PlatformKit/TransportError.hpp"

namespace platformkit {

namespace {

// Positions in messages count from 1: asking index 2 of a two-component reply reports "no
// component 3".
template <typename T>
const T& componentAt(const Values& values, std::size_t index, std::string_view selector, const char* expected) {
    if (index >= values.size()) {
        throw TransportError(TransportErrorKind::badReply,
                             "The reply to " + std::string(selector) + " has no component " + std::to_string(index + 1) +
                                 ".");
    }
    // get_if matches the exact alternative only, so no conversion happens, e.g. an integer is
    // never accepted where a Boolean is asked for.
    if (const T* value = std::get_if<T>(&values[index])) return *value;
    throw TransportError(TransportErrorKind::badReply, "The reply to " + std::string(selector) + " has " +
                                                           std::string(kindName(values[index])) + " where " +
                                                           expected + " was expected.");
}

}  // namespace

const std::string& textAt(const Values& values, std::size_t index, std::string_view selector) {
    return componentAt<std::string>(values, index, selector, "text");
}

std::int64_t integerAt(const Values& values, std::size_t index, std::string_view selector) {
    return componentAt<std::int64_t>(values, index, selector, "an integer");
}

bool booleanAt(const Values& values, std::size_t index, std::string_view selector) {
    return componentAt<bool>(values, index, selector, "a Boolean");
}

std::optional<Bytes> bytesAt(const Values& values, std::size_t index, std::string_view selector) {
    // Absent yields nullopt instead of an error; a SharedBytes is copied out, a null one giving
    // empty Bytes; anything else must be plain Bytes.
    if (index < values.size() && std::holds_alternative<Absent>(values[index])) return std::nullopt;
    if (index < values.size()) {
        if (const auto* shared = std::get_if<SharedBytes>(&values[index])) return *shared ? **shared : Bytes();
    }
    return componentAt<Bytes>(values, index, selector, "bytes");
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string_view kindName(const Value& value) {
    // Names follow the alternatives' order in Value; any alternative past index 3 is reported as
    // "bytes".
    switch (value.index()) {
        case 0: return "absent";
        case 1: return "text";
        case 2: return "an integer";
        case 3: return "a Boolean";
        default: return "bytes";
    }
}

}  // namespace platformkit

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platformkit {

// "No value at all", which the wire keeps apart from an empty byte buffer: a
// service answers absent when it has nothing to give, empty when the thing it
// gives happens to be empty.
struct Absent {
    bool operator==(const Absent&) const = default;
};

using Bytes = std::vector<std::uint8_t>;

// A byte buffer that many messages send as it is: it travels exactly as
// Bytes do, and a peer reads it as Bytes, but every message that holds it
// holds the one buffer, not a copy. Only a sender makes one.
using SharedBytes = std::shared_ptr<const Bytes>;

// One argument or one component of a reply.
using Value = std::variant<Absent, std::string, std::int64_t, bool, Bytes, SharedBytes>;

// The arguments of a call, or the components of its reply, in order.
using Values = std::vector<Value>;

// Readers for the components of a call or reply. They throw TransportError
// (kind badReply) naming the selector when the component is missing or of
// another kind, so a peer that answers the wrong shape fails the one call.
const std::string& textAt(const Values& values, std::size_t index, std::string_view selector);
std::int64_t integerAt(const Values& values, std::size_t index, std::string_view selector);
bool booleanAt(const Values& values, std::size_t index, std::string_view selector);
// Absent gives nullopt; a buffer (empty or not) gives the buffer.
std::optional<Bytes> bytesAt(const Values& values, std::size_t index, std::string_view selector);

// Converts between text and byte buffers, for JSON payloads carried as bytes.
Bytes bytesOf(std::string_view text);
std::string textOf(const Bytes& bytes);

// A short name of the value's kind, for error messages and test output.
std::string_view kindName(const Value& value);

}  // namespace platformkit

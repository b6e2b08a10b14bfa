/*
 * Reads a hand-written flow file, one JSON object per line, into simulated flows. readFlowFile
 * bounds the file's size and reads it whole. parseFlowFile splits it into lines and skips blank
 * and '#' lines. parseLine checks each object's keys, types and ranges. Every error is thrown as a
 * FlowSourceError naming the line, and readFlowFile adds the path in front.
 */
#include "Filter/FlowFile.hpp"

#include <TervanquilCore/Model/IPAddress.hpp>
#include <TervanquilCore/Model/JSONCoding.hpp>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace tervanquil {
namespace {

// A flow file is written by hand; anything larger is not one.
constexpr std::uintmax_t maxFileBytes = 16u << 20;

// Line numbers count from 1 and include the blank and comment lines that were skipped.
[[noreturn]] void fail(int line, const std::string& message) {
    throw FlowSourceError("line " + std::to_string(line) + ": " + message);
}

// Gives the value only for a JSON integer within [low, high]; a fraction, a text or an
// out-of-range number gives nullopt. An unsigned value is checked against high before the cast, so
// a number above INT64_MAX cannot wrap into a negative that passes.
std::optional<std::int64_t> wholeNumber(const Json& value, std::int64_t low, std::int64_t high) {
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(high)) return std::nullopt;
        auto result = static_cast<std::int64_t>(number);
        return result >= low ? std::optional(result) : std::nullopt;
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < low || number > high) return std::nullopt;
        return number;
    }
    return std::nullopt;
}

// The error message states the whole allowed range, e.g. "\"port\" must be a whole number from 0
// to 65535."
std::int64_t number(const Json& object, int line, const char* key, std::int64_t low, std::int64_t high) {
    auto value = wholeNumber(object.at(key), low, high);
    if (!value) {
        fail(line, "\"" + std::string(key) + "\" must be a whole number from " + std::to_string(low) + " to " +
                       std::to_string(high) + ".");
    }
    return *value;
}

std::string text(const Json& object, int line, const char* key) {
    const Json& value = object.at(key);
    if (!value.is_string()) fail(line, "\"" + std::string(key) + "\" must be a text.");
    return value.get<std::string>();
}

SimulatedFlow parseLine(std::string_view source, int line) {
    Json object;
    // A decoding error and a parsed value that is not an object give the same message.
    try {
        object = parseJSON(source);
    } catch (const DecodingError&) {
        fail(line, "this is not a JSON object.");
    }
    if (!object.is_object()) fail(line, "this is not a JSON object.");

    static const std::set<std::string, std::less<>> known{"pid",  "executable", "uid",       "host", "address",
                                                          "port", "transport",  "send", "receive"};
    // Unknown keys are refused rather than ignored, so a misspelt optional key is reported instead
    // of silently lost.
    for (const auto& [key, value] : object.items()) {
        if (!known.contains(key)) fail(line, "unknown key \"" + key + "\".");
    }
    // Only these three are required; every other key is optional.
    for (const char* key : {"pid", "executable", "uid"}) {
        if (!object.contains(key)) fail(line, "\"" + std::string(key) + "\" is missing.");
    }

    SimulatedFlow result;
    result.line = line;
    NewFlow& flow = result.flow;

    DeclaredProcess process;
    process.pid = static_cast<pid_t>(number(object, line, "pid", 1, std::numeric_limits<std::int32_t>::max()));
    process.executable = text(object, line, "executable");
    // An empty text fails here too, since front() is only read when the text is not empty.
    if (process.executable.empty() || process.executable.front() != '/') {
        fail(line, "\"executable\" must be an absolute path.");
    }
    flow.declaredProcess = process;
    // (uid_t)-1 means "no user" to the kernel, so it is not a user.
    flow.uid = static_cast<uid_t>(number(object, line, "uid", 0, 4294967294));

    std::optional<std::int64_t> port;
    // The port is read first so that it applies to whichever endpoint is built below; absent, it
    // becomes 0.
    if (object.contains("port")) port = number(object, line, "port", 0, 65535);
    if (object.contains("host")) {
        flow.remoteHostName = text(object, line, "host");
        if (flow.remoteHostName->empty()) fail(line, "\"host\" must not be empty.");
    }
    if (object.contains("address")) {
        std::string address = text(object, line, "address");
        // An IPv6 address may name its interface ("fe80::1%eth0").
        if (!isNumericAddress(address.substr(0, address.find('%')))) fail(line, "\"address\" must be a numeric IPv4 or IPv6 address.");
        // The address wins over the host for the endpoint, and keeps its scope. "fe80::1%eth0" is
        // checked as "fe80::1" but stored whole.
        flow.remote = FlowEndpoint{FlowEndpoint::Kind::address, address, static_cast<std::uint16_t>(port.value_or(0))};
    } else if (flow.remoteHostName) {
        flow.remote = FlowEndpoint{FlowEndpoint::Kind::name, *flow.remoteHostName,
                                   static_cast<std::uint16_t>(port.value_or(0))};
    }

    // TCP (6) is the default. "udp" gives 17, and a bare number such as 1 is taken as it is.
    flow.protocol = 6;
    if (object.contains("transport")) {
        const Json& transport = object.at("transport");
        if (transport == "tcp") {
            flow.protocol = 6;
        } else if (transport == "udp") {
            flow.protocol = 17;
        } else if (auto protocol = wholeNumber(transport, 0, 255)) {
            flow.protocol = static_cast<int>(*protocol);
        } else {
            fail(line, "\"transport\" must be \"tcp\", \"udp\" or a protocol number from 0 to 255.");
        }
    }
    if (object.contains("send")) result.send = text(object, line, "send");
    if (object.contains("receive")) result.receive = text(object, line, "receive");
    return result;
}

} // namespace

std::vector<SimulatedFlow> parseFlowFile(std::string_view text) {
    std::vector<SimulatedFlow> flows;
    int line = 0;
    while (!text.empty()) {
        ++line;
        auto end = text.find('\n');
        std::string_view current = text.substr(0, end);
        // When no newline is left, the whole rest is taken and the loop ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
        auto first = current.find_first_not_of(" \t");
        if (first == std::string_view::npos || current[first] == '#') continue;
        flows.push_back(parseLine(current, line));
    }
    return flows;
}

std::vector<SimulatedFlow> readFlowFile(const std::filesystem::path& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    if (error) throw FlowSourceError("The flow file " + path.string() + " cannot be read: " + error.message() + ".");
    // The size is checked before anything is read, so an oversized file is never loaded.
    if (size > maxFileBytes) throw FlowSourceError("The flow file " + path.string() + " is larger than " + std::to_string(maxFileBytes >> 20) + " MiB.");
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    if (!file) throw FlowSourceError("The flow file " + path.string() + " cannot be read.");
    try {
        return parseFlowFile(contents.str());
    } catch (const FlowSourceError& bad) {
        throw FlowSourceError(path.string() + ", " + bad.what());
    }
}

} // namespace tervanquil

/*
 * Shared helpers for the network tests. One reads a fixture file, by name, from the `network`
 * folder under the directory that TERVANQUIL_TEST_FIXTURES names, as raw bytes or as text. The
 * other builds a ConnectionRecord for /usr/bin/curl with a chosen destination, verdict, reason and
 * date. Tests change the record's remaining fields afterwards as they need.
 */
#pragma once

#include "TervanquilCore/Model/ConnectionRecord.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tervanquil::fixtures {

inline std::vector<std::uint8_t> fixtureBytes(const std::string& name) {
    // If the file cannot be opened, the stream is in a failed state, the iterators read nothing
    // and the result is empty; no exception is raised. A misnamed fixture therefore shows up as a
    // parse or size failure in the test.
    std::ifstream file(std::string(TERVANQUIL_TEST_FIXTURES) + "/network/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline std::string fixtureText(const std::string& name) {
    const auto bytes = fixtureBytes(name);
    return {bytes.begin(), bytes.end()};
}

// A booked connection of /usr/bin/curl to the given destination.
inline ConnectionRecord record(std::optional<std::string> host, std::optional<std::string> address,
                               std::optional<std::int64_t> port, Verdict verdict = Verdict::allow,
                               Reason reason = Reason::mode(FilterMode::Kind::ask),
                               Date date = Date(std::chrono::seconds(1'800'000'000))) {
    ConnectionRecord result;
    // A fresh random id keeps records made in one test distinct from each other.
    result.flow.id = UUID::random();
    result.flow.date = date;
    result.flow.process.pid = 42;
    result.flow.process.path = "/usr/bin/curl";
    result.flow.destination.host = std::move(host);
    result.flow.destination.address = std::move(address);
    result.flow.destination.port = port;
    // Every record is TCP unless a caller overwrites the transport after building it.
    result.flow.transport = Transport::tcp();
    result.verdict = verdict;
    result.reason = reason;
    return result;
}

} // namespace tervanquil::fixtures

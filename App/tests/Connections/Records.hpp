#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "TervanquilCore/Model/ConnectionRecord.hpp"

namespace tervanquil::testing {

// A record for the connection views' tests: `secondsAgo` before a fixed
// moment, so tables sort the same on every run.
inline Date fixedNow() { return Date(std::chrono::seconds(1'800'000'000)); }

inline ConnectionRecord connection(const std::string& path, std::optional<std::string> host,
                                   std::optional<std::string> address, std::optional<std::int64_t> port,
                                   Verdict verdict = Verdict::allow, int secondsAgo = 0) {
    ConnectionRecord record;
    record.flow.id = UUID::random();
    record.flow.date = fixedNow() - std::chrono::seconds(secondsAgo);
    record.flow.process.pid = 4242;
    record.flow.process.path = path;
    record.flow.destination = Destination(std::move(host), std::move(address), port);
    record.flow.transport = Transport::tcp();
    record.verdict = verdict;
    record.reason = Reason::mode(verdict == Verdict::deny ? FilterMode::Kind::blockList : FilterMode::Kind::ask);
    return record;
}

// The record as the filter books a flood: the first flow's details, how many
// flows it stands for and when the last of them came, `span` after the first.
inline ConnectionRecord counted(ConnectionRecord record, std::int64_t flows, std::chrono::seconds span) {
    record.flowCount = flows;
    record.lastDate = record.flow.date + span;
    return record;
}

} // namespace tervanquil::testing

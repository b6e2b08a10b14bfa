#pragma once

#include <string>

#include "TervanquilCore/Model/Rule.hpp"
#include "TervanquilCore/Model/ConnectionRecord.hpp"

namespace tervanquil::testing {

// A deny rule for curl to one host.
inline Rule sampleRule(std::string host) {
    Rule rule;
    rule.id = UUID::random();
    rule.verdict = Verdict::deny;
    rule.app = AppMatch::path("/usr/bin/curl");
    rule.destination = DestinationMatch::host(std::move(host));
    rule.port = 443;
    rule.createdAt = Date(std::chrono::seconds(1767225600));
    return rule;
}

// curl's connection to one host, allowed by the ask mode.
inline ConnectionRecord sampleRecord(std::string host, Date date) {
    ConnectionRecord record;
    record.flow.id = UUID::random();
    record.flow.date = date;
    record.flow.process.pid = 4242;
    record.flow.process.path = "/usr/bin/curl";
    record.flow.destination = Destination(std::move(host), "192.0.2.7", 443);
    record.flow.transport = Transport::tcp();
    record.verdict = Verdict::allow;
    record.reason = Reason::mode(FilterMode::Kind::ask);
    return record;
}

} // namespace tervanquil::testing

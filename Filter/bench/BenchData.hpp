#pragma once

#include <TervanquilCore/Model/Rule.hpp>
#include <TervanquilCore/Records/HistoryStore.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tervanquil::benchmarks {

// The benchmarks' rule list of `count` rules: first the one that allows
// `executable` to reach port `port`, then a block list of domains for any
// application, host rules of 500 other applications and networks nobody
// here reaches. Every `managedEvery`th rule is the organisation's (none
// when 0), the rest the user's.
inline std::vector<Rule> ruleList(std::int64_t count, const std::string& executable, std::uint16_t port,
                                  std::int64_t managedEvery = 0) {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    std::vector<Rule> rules;
    Rule ours;
    ours.id = UUID::random();
    ours.origin = RuleOrigin::user;
    ours.app = AppMatch::path(executable);
    ours.port = port;
    ours.createdAt = now;
    rules.push_back(ours);
    for (std::int64_t i = 1; i < count; ++i) {
        Rule rule;
        rule.id = UUID::random();
        rule.origin = managedEvery > 0 && i % managedEvery == 0 ? RuleOrigin::managed : RuleOrigin::user;
        rule.createdAt = now;
        switch (i % 4) {
            case 0:
            case 1:
                rule.verdict = Verdict::deny;
                rule.destination = DestinationMatch::domain("block" + std::to_string(i) + ".example");
                break;
            case 2:
                rule.app = AppMatch::path("/usr/bin/app" + std::to_string(i % 500));
                rule.destination = DestinationMatch::host("host" + std::to_string(i) + ".example");
                rule.port = 443;
                break;
            default:
                rule.verdict = Verdict::deny;
                rule.destination = DestinationMatch::network("172.16." + std::to_string(i / 256 % 256) + "." +
                                                             std::to_string(i % 256) + "/32");
                break;
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

// A history file of `count` records of today, in the store's own lines: one
// browser reaching 997 hosts.
inline void writeHistory(const std::filesystem::path& file, std::int64_t count) {
    std::ofstream out(file, std::ios::binary);
    ConnectionRecord record;
    record.flow.date = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    record.flow.process = ProcessIdentity{4242, "/usr/lib/firefox/firefox", std::nullopt, "firefox", std::nullopt, false};
    record.flow.transport = Transport::tcp();
    record.reason = Reason::mode(FilterMode::Kind::ask);
    for (std::int64_t i = 0; i < count; ++i) {
        record.flow.id = UUID::random();
        record.flow.destination = Destination("host-" + std::to_string(i % 997) + ".example.org",
                                              "93.184.216." + std::to_string(i % 250), 443);
        out << HistoryStore::encodeLine(record) << '\n';
    }
}

} // namespace tervanquil::benchmarks

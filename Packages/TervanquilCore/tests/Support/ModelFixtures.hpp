/*
 * Builds model objects for the rule tests with defaults, so a test names only the fields its case
 * depends on. Every flow timestamp and every rule `createdAt` is the fixed instant `kNow`, which
 * makes time-based results the same on every run. Each flow and rule gets a fresh random UUID.
 * `userRule` goes through `rule`, and `flowTo` goes through `flow`, which in turn uses `process`.
 */
#pragma once

#include "TervanquilCore/Model/Rule.hpp"

#include <gtest/gtest.h>

#include <string>

// Small builders for the model tests: a flow from the fields that matter to
// the case at hand, a rule in the same style as the examples in STYLE.md.
namespace tervanquil::testing {

inline Date at(const std::string& iso) {
    auto date = parseISODate(iso);
    // A bad ISO string records a non-fatal failure naming the input and returns a default `Date`,
    // so the test keeps running.
    EXPECT_TRUE(date.has_value()) << iso;
    return date.value_or(Date{});
}

inline const Date kNow = at("2025-01-31T08:15:00Z");

inline ProcessIdentity process(std::string path = "/usr/bin/curl", std::optional<std::string> bundleID = {},
                               std::optional<std::string> signingID = {}, std::optional<std::string> teamID = {},
                               bool isApple = false, std::int32_t pid = 42) {
    // The pid comes last in the parameters but first in the `ProcessIdentity` initializer.
    return ProcessIdentity{pid, std::move(path), std::move(bundleID), std::move(signingID), std::move(teamID), isApple};
}

inline Flow flow(Destination destination, ProcessIdentity proc = process(), Transport transport = Transport::tcp()) {
    // The default transport is TCP.
    return Flow{UUID::random(), kNow, std::move(proc), std::move(destination), transport};
}

inline Flow flowTo(std::optional<std::string> host, std::optional<std::string> address = {},
                   std::optional<std::int64_t> port = 443) {
    // By default there is no address and the port is 443.
    return flow(Destination(std::move(host), std::move(address), port));
}

inline Rule rule(AppMatch app, DestinationMatch destination, std::optional<std::int64_t> port = {},
                 std::optional<IPVersion> ipVersion = {}, std::optional<Transport> transport = {},
                 Verdict verdict = Verdict::allow, RuleOrigin origin = RuleOrigin::user) {
    // Fields not set here keep the values `Rule` default-constructs with.
    Rule r;
    r.id = UUID::random();
    r.origin = origin;
    r.verdict = verdict;
    r.app = std::move(app);
    r.destination = std::move(destination);
    r.port = port;
    r.ipVersion = ipVersion;
    r.transport = transport;
    r.createdAt = kNow;
    return r;
}

inline Rule userRule(Verdict verdict, DestinationMatch destination = DestinationMatch::anything(),
                     AppMatch app = AppMatch::any(), RuleOrigin origin = RuleOrigin::user) {
    // Port, IP version and transport stay empty. Destination and app default to matching anything.
    return rule(std::move(app), std::move(destination), {}, {}, {}, verdict, origin);
}

} // namespace tervanquil::testing

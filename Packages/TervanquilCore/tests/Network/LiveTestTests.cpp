/*
 * Tests the live reachability report: a host, a port and a list of steps, each with a title,
 * outcome, detail and optional milliseconds. skipping pads the steps that follow a failure with
 * not-tried entries. addFilterHistory adds at most one Filter step, taken from the newest
 * connection record that matches the host or address and the port. summary gives advice according
 * to which step failed, with a Filter failure taking precedence over a DNS one. text prints every
 * step and then the summary.
 */
#include "TervanquilCore/Network/LiveTest.hpp"

#include "TervanquilCore/Model/Descriptions.hpp"

#include "NetworkFixtures.hpp"

#include <gtest/gtest.h>

using namespace tervanquil;
using fixtures::record;
using Outcome = LiveTest::Step::Outcome;

namespace {

// Builds a step with a default detail, so each case spells out only what it checks.
LiveTest::Step step(std::string title, Outcome outcome, std::string detail = "d",
                    std::optional<std::int64_t> ms = std::nullopt) {
    return {std::move(title), outcome, std::move(detail), ms};
}

// A Date from a count of seconds, so records can be ordered in time.
Date at(std::int64_t seconds) { return Date(std::chrono::seconds(seconds)); }

} // namespace

TEST(LiveTest, SkippingAfterAFailure) {
    // After a failed step the remaining titles follow as skipped with the detail "not tried".
    const auto skipped = LiveTest::skipping({step("DNS", Outcome::failed)}, {"Connection", "TLS"});
    ASSERT_EQ(skipped.size(), 3u);
    EXPECT_EQ(skipped[1], step("Connection", Outcome::skipped, "not tried"));
    EXPECT_EQ(skipped[2], step("TLS", Outcome::skipped, "not tried"));

    const std::vector<LiveTest::Step> fine{step("DNS", Outcome::ok), step("Connection", Outcome::skipped)};
    // With no failed step the list comes back unchanged; an existing skipped step does not start
    // padding.
    EXPECT_EQ(LiveTest::skipping(fine, {"TLS"}), fine);
}

TEST(LiveTest, FilterHistoryPicksTheNewestMatchingRecord) {
    const auto deniedOld = record("api.example.com", std::nullopt, 443, Verdict::deny, Reason::mode(FilterMode::Kind::ask), at(100));
    auto allowedNew = record("example.com", std::nullopt, std::nullopt, Verdict::allow,
                             Reason::mode(FilterMode::Kind::allowEverything), at(200));
    allowedNew.flow.process.path = "/usr/bin/wget";
    const auto tie = record("example.com", std::nullopt, 443, Verdict::deny, Reason::promptAnswer(), at(200));
    const std::vector<ConnectionRecord> records{
        deniedOld,
        record("example.com", std::nullopt, 80, Verdict::deny, Reason::promptAnswer(), at(900)),   // other port
        record("com", std::nullopt, 443, Verdict::deny, Reason::promptAnswer(), at(900)),           // parent domain
        record("notexample.com", std::nullopt, 443, Verdict::deny, Reason::promptAnswer(), at(900)), // no dot before
        allowedNew,
        tie,
    };

    // The host is matched without regard to case or a trailing dot. The record with no port counts
    // as matching port 443, and of the two records at time 200 the allowed one, listed first, is
    // chosen.
    LiveTest test{"Example.COM.", 443, {step("DNS", Outcome::ok, "93.184.216.34", 12)}};
    test.addFilterHistory(records);
    ASSERT_EQ(test.steps.size(), 2u);
    // The detail names the process by its last path component, then the verdict, the reason's
    // description and the local time.
    EXPECT_EQ(test.steps[1], step("Filter", Outcome::ok,
                                  "wget was allowed (Allow everything) on " + formatLocalDateTime(at(200))));

    // Already there: a second call changes nothing.
    test.addFilterHistory({record("example.com", std::nullopt, 443, Verdict::deny, Reason::promptAnswer(), at(999))});
    EXPECT_EQ(test.steps.size(), 2u);

    // A record holding only a remote address matches a test given by that address, and a deny
    // makes the Filter step fail.
    LiveTest byAddress{"10.0.0.1", 22, {}};
    byAddress.addFilterHistory({record(std::nullopt, "10.0.0.1", 22, Verdict::deny)});
    ASSERT_EQ(byAddress.steps.size(), 1u);
    EXPECT_EQ(byAddress.steps[0].outcome, Outcome::failed);

    // No record names example.org, so no Filter step is added.
    LiveTest unmatched{"example.org", 443, {}};
    unmatched.addFilterHistory(records);
    EXPECT_TRUE(unmatched.steps.empty());
}

TEST(LiveTest, SummaryNamesWhereTheAttemptStops) {
    // A failed step titled Other gets the same advice as a TLS failure, and the reachable sentence
    // repeats the host exactly as given.
    const struct {
        std::vector<LiveTest::Step> steps;
        std::string summary;
    } cases[] = {
        {{step("DNS", Outcome::failed, "no such host"), step("Filter", Outcome::failed, "curl was denied")},
         "Tervanquil blocked this destination: curl was denied. Change the rule if it should be reachable."},
        {{step("DNS", Outcome::failed, "no such host"), step("Connection", Outcome::skipped)},
         "The name does not resolve (no such host). Look at the DNS stage: resolver, VPN or a DNS filter."},
        {{step("DNS", Outcome::ok), step("Connection", Outcome::failed, "refused")},
         "The name resolves but the connection does not open (refused). A firewall, filter, proxy or the network is "
         "in the way; check the filter's history for a denial."},
        {{step("TLS", Outcome::failed, "bad certificate")},
         "The connection opens but the secure handshake fails (bad certificate). Often a TLS-inspecting proxy or a "
         "missing root certificate."},
        {{step("Other", Outcome::failed, "x")},
         "The connection opens but the secure handshake fails (x). Often a TLS-inspecting proxy or a missing root "
         "certificate."},
        {{step("DNS", Outcome::ok), step("TLS", Outcome::skipped), step("Filter", Outcome::ok)},
         "Example.com:443 is reachable from this computer."},
        {{}, "Example.com:443 is reachable from this computer."},
    };
    for (const auto& c : cases) {
        const LiveTest test{"Example.com", 443, c.steps};
        EXPECT_EQ(test.summary(), c.summary);
    }
    // The probe refuses a port outside 1-65535 at the connection step: the
    // port is at fault, not a firewall or the network.
    for (const std::int64_t port : {0, 70000, -1}) {
        const LiveTest invalid{"example.com", port,
                               {step("DNS", Outcome::ok), step("Connection", Outcome::failed, "invalid port")}};
        EXPECT_EQ(invalid.summary(),
                  "Port " + std::to_string(port) + " is invalid: a port is a number from 1 to 65535.");
    }
}

TEST(LiveTest, TextReport) {
    // Each line pads the outcome word to a fixed width, with FAILED in capitals, and adds the
    // milliseconds when present; a blank line comes before the summary.
    const LiveTest test{"example.com", 443,
                        {step("DNS", Outcome::ok, "93.184.216.34", 12), step("Connection", Outcome::failed, "timed out", 6000),
                         step("TLS", Outcome::skipped, "not tried")}};
    EXPECT_EQ(test.text(),
              "Test of example.com:443\n"
              "ok      DNS: 93.184.216.34 (12 ms)\n"
              "FAILED  Connection: timed out (6000 ms)\n"
              "skipped TLS: not tried\n"
              "\n" +
                  test.summary());
    // failure points at the failed step, which here is Connection.
    ASSERT_NE(test.failure(), nullptr);
    EXPECT_EQ(test.failure()->title, "Connection");
}

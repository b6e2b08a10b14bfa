/*
 * Reports on a live reachability test of one host and port. The test is held as an ordered list of
 * titled steps, each with an outcome, a detail and an optional time. `skipping` pads the list once
 * something has failed. `addFilterHistory` appends a "Filter" step taken from the newest matching
 * connection record. `summary` and `text` turn the steps into a verdict and a printable report,
 * and the summary checks an invalid port first, then a filter denial, then the first failure.
 */
#include "TervanquilCore/Network/LiveTest.hpp"

#include "TervanquilCore/Model/Descriptions.hpp"

namespace tervanquil {

namespace {

// A destination fits when its host or address equals the target, or when its host is a subdomain
// of it ("api.example.com" fits "example.com"). A destination without a port fits any port.
bool matches(const Destination& destination, const std::string& target, std::int64_t port) {
    const bool nameFits = (destination.host && *destination.host == target) ||
                          (destination.address && *destination.address == target) ||
                          (destination.host && destination.host->ends_with("." + target));
    return nameFits && (!destination.port || *destination.port == port);
}

} // namespace

// Each label is padded to seven characters so the report's columns line up. The final return
// covers values outside the enumeration.
std::string_view label(LiveTest::Step::Outcome outcome) {
    switch (outcome) {
    case LiveTest::Step::Outcome::ok: return "ok     ";
    case LiveTest::Step::Outcome::failed: return "FAILED ";
    case LiveTest::Step::Outcome::skipped: return "skipped";
    }
    return "skipped";
}

// Remaining titles are appended as skipped only when some step failed; otherwise the steps come
// back unchanged.
std::vector<LiveTest::Step> LiveTest::skipping(std::vector<Step> steps, const std::vector<std::string>& remaining) {
    bool failed = false;
    for (const auto& step : steps) failed = failed || step.outcome == Step::Outcome::failed;
    if (!failed) return steps;
    for (const auto& title : remaining) steps.push_back(Step{title, Step::Outcome::skipped, "not tried", std::nullopt});
    return steps;
}

void LiveTest::addFilterHistory(const std::vector<ConnectionRecord>& records) {
    for (const auto& step : steps) {
        // An existing "Filter" step makes a repeated call a no-op.
        if (step.title == "Filter") return;
    }
    const std::string target = Destination::normalize(host);
    const ConnectionRecord* newest = nullptr;
    for (const auto& record : records) {
        if (!matches(record.flow.destination, target, port)) continue;
        // Strictly newer only, so among records with equal dates the first one found is kept.
        if (!newest || record.flow.date > newest->flow.date) newest = &record;
    }
    if (!newest) return;

    // Only a deny counts as failure; any other verdict is reported as ok.
    const bool denied = newest->verdict == Verdict::deny;
    steps.push_back(Step{
        "Filter",
        denied ? Step::Outcome::failed : Step::Outcome::ok,
        newest->flow.process.displayName() + " was " + (denied ? "denied" : "allowed") + " (" +
            tervanquil::summary(newest->reason) + ") on " + formatLocalDateTime(newest->flow.date),
        std::nullopt,
    });
}

const LiveTest::Step* LiveTest::failure() const {
    for (const auto& step : steps) {
        if (step.outcome == Step::Outcome::failed) return &step;
    }
    return nullptr;
}

std::string LiveTest::summary() const {
    // Nothing was tried on such a port: neither the network nor a filter is
    // to blame.
    if (port < 1 || port > 65535) {
        return "Port " + std::to_string(port) + " is invalid: a port is a number from 1 to 65535.";
    }
    for (const auto& step : steps) {
        // The Filter step is looked for on its own because it is appended last, and `failure()`
        // would return an earlier failed step first.
        if (step.title == "Filter" && step.outcome == Step::Outcome::failed) {
            return "Tervanquil blocked this destination: " + step.detail + ". Change the rule if it should be reachable.";
        }
    }
    if (const auto* failed = failure()) {
        if (failed->title == "DNS") {
            return "The name does not resolve (" + failed->detail +
                   "). Look at the DNS stage: resolver, VPN or a DNS filter.";
        }
        if (failed->title == "Connection") {
            return "The name resolves but the connection does not open (" + failed->detail +
                   "). A firewall, filter, proxy or the network is in the way; check the filter's history for a denial.";
        }
        // Any other failed title ends up here as a handshake failure.
        return "The connection opens but the secure handshake fails (" + failed->detail +
               "). Often a TLS-inspecting proxy or a missing root certificate.";
    }
    return host + ":" + std::to_string(port) + " is reachable from this computer.";
}

// The report has a header line, one line per step with its label and its time when one is known,
// then a blank line and the summary.
std::string LiveTest::text() const {
    std::string report = "Test of " + host + ":" + std::to_string(port);
    for (const auto& step : steps) {
        report += "\n";
        report += label(step.outcome);
        report += " " + step.title + ": " + step.detail;
        if (step.milliseconds) report += " (" + std::to_string(*step.milliseconds) + " ms)";
    }
    return report + "\n\n" + summary();
}

} // namespace tervanquil

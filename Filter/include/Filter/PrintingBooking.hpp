#pragma once

#include "Filter/FlowBooking.hpp"

#include <functional>
#include <string>

namespace tervanquil {

// The flow path's booking with one line per decision on the side, for
// `tervanquil-filter --simulate`: a developer sees at once what was decided
// and why, while every decision is booked as usual.
class PrintingBooking final : public FlowBooking {
public:
    using Sink = std::function<void(const std::string& line)>;

    // `sink` is called on the booking's executor, one line at a time.
    PrintingBooking(FlowBooking& inner, Sink sink);

    asio::any_io_executor bookingExecutor() override { return inner_.bookingExecutor(); }
    bool book(const std::vector<FilterCoordinator::Decided>& flows) override;
    asio::awaitable<void> catchUp() override { return inner_.catchUp(); }
    // The line names the reason the resolution gave, "(after a question)".
    asio::awaitable<FilterCoordinator::Resolution> resolve(Flow flow,
                                                           std::optional<std::vector<Rule>> conflict) override;

    // "deny /usr/bin/curl (pid 4242) to example.com:443 TCP: Your rule",
    // with " (would be deny)" where monitor-only let a flow pass; an IPv6
    // destination with a port is bracketed: "[fe80::1]:53". Path, host and
    // reason are shown through literalText.
    static std::string line(const Flow& flow, Verdict verdict, const std::string& why,
                            std::optional<Verdict> wouldBe = std::nullopt);

private:
    FlowBooking& inner_;
    const Sink sink_;
};

} // namespace tervanquil

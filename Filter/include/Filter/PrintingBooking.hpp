#pragma once

#include "Filter/FilterDataProvider.hpp"

#include <TervanquilCore/Engine/FilterCoordinator.hpp>

#include <functional>
#include <string>

namespace tervanquil {

// The flow path's booking with one line per decision on the side, for
// `tervanquil-filter --simulate`: a developer sees at once what was decided
// and why, while every decision is booked as usual.
class PrintingBooking final : public FlowBooking {
public:
    using Sink = std::function<void(const std::string& line)>;

    // `sink` is called from the executor's threads, one line at a time.
    PrintingBooking(FlowBooking& inner, FilterCoordinator& coordinator, Sink sink);

    asio::awaitable<void> record(Flow flow, Verdict verdict, Reason reason, std::optional<Verdict> wouldBe) override;
    asio::awaitable<void> noteDenied(Flow flow, Reason reason) override;
    // The coordinator books a resolved flow itself; its reason is read back
    // from the history ("after a question" when the history cannot be read).
    asio::awaitable<Verdict> resolve(Flow flow, std::optional<std::vector<Rule>> conflict) override;

    // "deny /usr/bin/curl (pid 4242) to example.com:443 TCP: Your rule",
    // with " (would be deny)" where monitor-only let a flow pass.
    static std::string line(const Flow& flow, Verdict verdict, const std::string& why,
                            std::optional<Verdict> wouldBe = std::nullopt);

private:
    FlowBooking& inner_;
    FilterCoordinator& coordinator_;
    const Sink sink_;
};

} // namespace tervanquil

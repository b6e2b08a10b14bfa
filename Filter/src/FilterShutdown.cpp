#include "Filter/FilterShutdown.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <future>

namespace tervanquil {

ShutdownOutcome stopFiltering(FilterCoordinator& coordinator, FlowSource& source, FilterDataProvider& provider,
                              const asio::any_io_executor& executor, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    const auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                        std::chrono::milliseconds(0));
    };
    ShutdownOutcome outcome;
    const auto finished = [&](std::future<void>& step, const char* name) {
        if (step.wait_until(deadline) == std::future_status::ready) return;
        outcome.unfinished.emplace_back(name);
    };

    // A prune of a full history can take a while; the last flush must not
    // wait behind it.
    coordinator.stopHistoryPruning();
    auto ended = asio::co_spawn(executor, coordinator.endQuestions(), asio::use_future);
    finished(ended, "ending the open questions");
    // The paused flows' resolutions reach the source while it holds them.
    if (!provider.waitForBookings(left())) outcome.unfinished.emplace_back("resolving the paused flows");
    source.stop();
    // The flows the source decided last.
    if (!provider.waitForBookings(left())) outcome.unfinished.emplace_back("booking the last decisions");
    auto flushed = asio::co_spawn(executor, coordinator.flush(), asio::use_future);
    finished(flushed, "writing the history");
    return outcome;
}

} // namespace tervanquil

#pragma once

#include "Filter/FilterDataProvider.hpp"
#include "Filter/FlowSource.hpp"

#include <TervanquilCore/Engine/FilterCoordinator.hpp>

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace tervanquil {

// How a stop of the filtering ended: the steps that ran out of time, in
// order, for the log. Empty when every decided flow was booked and written.
struct ShutdownOutcome {
    std::vector<std::string> unfinished;

    bool complete() const { return unfinished.empty(); }
};

// Stops filtering within `limit`, in the order that loses no decided flow:
// the history gives up any prune, so the last flush only appends; questions
// still open end with the fallback, booked once for each of their flows and
// handed to the source while it still holds them; the source stops,
// answering what it still holds with the fallback; then the last decisions
// are booked and the history flushed. Waits on nothing without bound: a
// step that is not done by the deadline is named in the outcome. The
// executor must keep running until this returns.
ShutdownOutcome stopFiltering(FilterCoordinator& coordinator, FlowSource& source, FilterDataProvider& provider,
                              const asio::any_io_executor& executor, std::chrono::milliseconds limit);

} // namespace tervanquil

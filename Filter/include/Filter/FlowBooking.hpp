#pragma once

#include <TervanquilCore/Engine/FilterCoordinator.hpp>

#include <asio/awaitable.hpp>

#include <optional>
#include <vector>

namespace tervanquil {

// The engine's work that the flow path hands to tasks: booking the flows
// decided at once, and resolving a flow that needs the user. The filter's
// context forwards both to the coordinator, which books each flow exactly
// once.
class FlowBooking {
public:
    virtual ~FlowBooking() = default;

    // Books flows in the order they were decided, each denial noted after
    // its record.
    virtual asio::awaitable<void> recordAll(std::vector<FilterCoordinator::Decided> flows) = 0;

    // Asks the user (or applies the fallback), books the outcome and
    // returns it. `conflict` holds the disagreeing rules, or is absent when
    // no rule decided.
    virtual asio::awaitable<FilterCoordinator::Resolution> resolve(Flow flow,
                                                                   std::optional<std::vector<Rule>> conflict) = 0;
};

} // namespace tervanquil

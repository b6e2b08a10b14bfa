#pragma once

#include <TervanquilCore/Engine/FilterCoordinator.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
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

    // Where book() runs, one call at a time: the coordinator's strand.
    virtual asio::any_io_executor bookingExecutor() = 0;
    // Books flows in the order they were decided, each denial noted after
    // its record, without waiting; called only on bookingExecutor(). True
    // when the history has fallen behind: the caller awaits catchUp()
    // before it books more.
    virtual bool book(const std::vector<FilterCoordinator::Decided>& flows) = 0;
    // Returns once the history has taken what waited when it was called.
    virtual asio::awaitable<void> catchUp() = 0;

    // Decisions may wait for the booking to take them in (`bookWaiting`,
    // which it calls on bookingExecutor() whenever it writes or shows what
    // it booked) instead of each waking a thread to be booked at once; true
    // when it takes them so. Empty: no more calls; returns once a call in
    // progress has ended.
    virtual bool takeWaitingFrom(std::function<void()> bookWaiting) {
        (void)bookWaiting;
        return false;
    }
    // Whether booking the flow is heard at once outside the booking (an
    // audit line, a notice to the user): such a flow does not wait to be
    // taken in. Callable from any thread.
    virtual bool bookingIsHeard(const FilterCoordinator::Decided& flow) {
        (void)flow;
        return true;
    }

    // Asks the user (or applies the fallback), books the outcome and
    // returns it. `conflict` holds the disagreeing rules, or is absent when
    // no rule decided.
    virtual asio::awaitable<FilterCoordinator::Resolution> resolve(Flow flow,
                                                                   std::optional<std::vector<Rule>> conflict) = 0;
};

} // namespace tervanquil

#pragma once

#include <TervanquilCore/Engine/ManagedPolicy.hpp>

namespace tervanquil {

// The managed policy the filter applied last, against which the upkeep loop
// weighs each new reading of the managed-preferences file, so that a profile
// is applied again only when it changed.
class PolicyInForce {
public:
    enum class Change {
        none,       // the same policy: nothing to apply
        changed,    // a different policy, now in force: apply it
        unreadable, // the file cannot be read: the policy in force stays
    };

    explicit PolicyInForce(ManagedPolicy initial) : current_(std::move(initial)) {}

    // A removed file stands for no profile, which is applied once like any
    // other change.
    Change consider(const ManagedPolicy::Reading& reading);

    const ManagedPolicy& current() const { return current_; }

private:
    ManagedPolicy current_;
};

} // namespace tervanquil

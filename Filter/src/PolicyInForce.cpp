/*
 * Keeps the policy in force and reports whether a new reading changes it.
 */
#include "Filter/PolicyInForce.hpp"

namespace tervanquil {

PolicyInForce::Change PolicyInForce::consider(const ManagedPolicy::Reading& reading) {
    if (reading.kind == ManagedPolicy::Reading::Kind::unreadable) return Change::unreadable;
    ManagedPolicy candidate =
        reading.kind == ManagedPolicy::Reading::Kind::policy ? reading.policy : ManagedPolicy();
    if (candidate == current_) return Change::none;
    current_ = std::move(candidate);
    return Change::changed;
}

} // namespace tervanquil

/*
 * Tests that PolicyInForce applies a managed-policy reading only when it differs from the policy
 * in force. Readings go through consider() in table order, and each step checks the reported
 * change and current(). Each expectation depends on what the previous step left in force, so the
 * steps cannot be reordered.
 */
#include "Filter/PolicyInForce.hpp"

#include <gtest/gtest.h>

namespace tervanquil {
namespace {

// Builds a configured policy that differs only in allowCapture, so the two profiles compare
// unequal and a default ManagedPolicy differs from both.
ManagedPolicy profile(bool allowCapture) {
    ManagedPolicy policy;
    policy.isConfigured = true;
    policy.allowCapture = allowCapture;
    return policy;
}

TEST(PolicyInForce, OnlyAChangedReadingIsApplied) {
    using Reading = ManagedPolicy::Reading;
    using Change = PolicyInForce::Change;
    PolicyInForce policy{ManagedPolicy()};
    struct Step { Reading reading; Change change; ManagedPolicy inForce; };
    const Step steps[] = {
        {Reading::absent(), Change::none, ManagedPolicy()},
        {Reading::of(profile(true)), Change::changed, profile(true)},
        {Reading::of(profile(true)), Change::none, profile(true)},
        {Reading::unreadable(), Change::unreadable, profile(true)},  // the policy in force stays
        {Reading::of(profile(false)), Change::changed, profile(false)},
        {Reading::absent(), Change::changed, ManagedPolicy()},       // removed: no profile, applied once
        {Reading::absent(), Change::none, ManagedPolicy()},
    };
    int n = 0;
    for (const auto& step : steps) {
        // The step index labels a failure, since the same reading appears at several steps with
        // different expected changes.
        EXPECT_EQ(policy.consider(step.reading), step.change) << "step " << n;
        EXPECT_EQ(policy.current(), step.inForce) << "step " << n;
        ++n;
    }
}

} // namespace
} // namespace tervanquil

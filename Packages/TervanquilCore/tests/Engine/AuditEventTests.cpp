/*
 * Checks that a new event is neither sensitive nor public by default, and that LogDecisions reads
 * "denied" and rejects "All".
 */
#include "TervanquilCore/Engine/AuditEvent.hpp"

#include <gtest/gtest.h>

namespace tervanquil {
namespace {

TEST(AuditEvent, DefaultsAndDecisionLevels) {
    AuditEvent event{AuditEvent::Level::notice, "profile applied"};
    EXPECT_FALSE(event.sensitive);
    EXPECT_FALSE(event.sensitiveIsPublic);
    EXPECT_EQ(fromRawValue<LogDecisions>("denied"), LogDecisions::denied);
    EXPECT_EQ(fromRawValue<LogDecisions>("All"), std::nullopt);
}

} // namespace
} // namespace tervanquil

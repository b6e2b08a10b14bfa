#include "Filter/ActiveSession.hpp"

#include <gtest/gtest.h>

namespace tervanquil {
namespace {

TEST(ActiveSession, OnlyRootAndTheLocalUserMayRegister) {
    const uid_t daemon = 0, developer = 1000, other = 1001;
    struct Case { uid_t caller; bool devMode; uid_t own; std::optional<uid_t> local; bool allowed; };
    const Case cases[] = {
        {0, false, daemon, std::nullopt, true},
        {developer, false, daemon, developer, true},
        {other, false, daemon, developer, false},   // logged in elsewhere
        {developer, false, daemon, std::nullopt, false}, // nobody at the machine
        // Development mode: the daemon runs as the developer, who alone may.
        {developer, true, developer, std::nullopt, true},
        {other, true, developer, other, false},
        {0, true, developer, std::nullopt, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ActiveSession::mayRegister(c.caller, c.devMode, c.own, c.local), c.allowed)
            << "caller " << c.caller << (c.devMode ? " in development mode" : "");
    }
}

} // namespace
} // namespace tervanquil

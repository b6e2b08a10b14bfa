/*
 * Checks the filter's logging: FilterLog::logger asks the backend it is given for one logger per
 * category under the filter's subsystem, and AuditLog writes each AuditEvent as one line on its
 * logger. FakeBackend records each subsystem and category it is asked for. FakeLogger records
 * every line with its type and reports only the types in its enabled set as enabled, so a test can
 * check the text, the type a level maps to, and whether a level was written at all.
 */
#include "Filter/FilterLog.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tervanquil {
namespace {

class FakeLogger : public orv::UnifiedLogger {
public:
    // Answers only from the enabled set, so a test can switch a type off by narrowing that set.
    bool isEnabled(orv::UnifiedLogType type) const override { return enabled.contains(type); }
    void write(orv::UnifiedLogType type, std::string_view message) override {
        lines.emplace_back(type, std::string(message));
    }
    // Defaults to the three types the level mapping below produces (info, default, error), so
    // every case is written unless a test narrows the set.
    std::set<orv::UnifiedLogType> enabled{orv::UnifiedLogType::info, orv::UnifiedLogType::defaultType,
                                          orv::UnifiedLogType::error};
    std::vector<std::pair<orv::UnifiedLogType, std::string>> lines;
};

class FakeBackend : public orv::UnifiedLogBackend {
public:
    // Records each request in call order and returns a fresh FakeLogger, so the test compares the
    // requests rather than the loggers.
    std::shared_ptr<orv::UnifiedLogger> makeLogger(const std::string& subsystem, const std::string& category) override {
        made.emplace_back(subsystem, category);
        return std::make_shared<FakeLogger>();
    }
    std::vector<std::pair<std::string, std::string>> made;
};

TEST(FilterLog, LoggersBelongToTheFilterSubsystem) {
    FakeBackend backend;
    FilterLog::logger(FilterLog::audit, backend);
    FilterLog::logger(FilterLog::context, backend);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"com.kestrelmoor.tervanquil.filter", "audit"}, {"com.kestrelmoor.tervanquil.filter", "context"}};
    EXPECT_EQ(backend.made, expected);
}

TEST(AuditLog, WritesTheMessageAndHidesTheDestinationUnlessAllowed) {
    using Level = AuditEvent::Level;
    using Type = orv::UnifiedLogType;
    struct Case { AuditEvent event; Type type; std::string line; };
    // Info maps to the info type, notice to the default type and warning to error; the destination
    // is written after to= only with the allow flag set, and as to=<private> otherwise.
    const Case cases[] = {
        {AuditEvent(Level::info, "deny curl", "example.com:443/TCP"), Type::info, "deny curl to=<private>"},
        {AuditEvent(Level::info, "deny curl", "example.com:443/TCP", true), Type::info, "deny curl to=example.com:443/TCP"},
        {AuditEvent(Level::notice, "profile applied: mode ask"), Type::defaultType, "profile applied: mode ask"},
        // Without a destination the flag changes nothing.
        {AuditEvent(Level::warning, "refused while the profile is in force: add a rule", std::nullopt, true), Type::error,
         "refused while the profile is in force: add a rule"},
    };
    auto logger = std::make_shared<FakeLogger>();
    AuditLog log(logger);
    for (const auto& c : cases) log(c.event);
    // The count is checked first so the indexed reads below cannot run past the recorded lines.
    ASSERT_EQ(logger->lines.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(logger->lines[i].first, cases[i].type) << cases[i].line;
        EXPECT_EQ(logger->lines[i].second, cases[i].line);
    }
}

TEST(AuditLog, WritesNothingAtALevelTheLogDoesNotTake) {
    auto logger = std::make_shared<FakeLogger>();
    // With only error enabled, the info event must be dropped and the warning, which maps to
    // error, must be the one line left.
    logger->enabled = {orv::UnifiedLogType::error};
    AuditLog log(logger);
    log(AuditEvent(AuditEvent::Level::info, "allow curl"));
    log(AuditEvent(AuditEvent::Level::warning, "refused"));
    ASSERT_EQ(logger->lines.size(), 1u);
    EXPECT_EQ(logger->lines[0].second, "refused");
}

} // namespace
} // namespace tervanquil

#include "OrvCore/UnifiedLog.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

std::string contents(std::FILE* file) {
    std::rewind(file);
    std::string out;
    char buffer[256];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, file)) out.append(buffer, n);
    return out;
}

TEST(UnifiedLog, WithoutAJournalADaemonsLinesGoToItsFallbackStream) {
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    auto backend = orv::journalLogBackend("/nonexistent/journal/socket", stream);
    auto logger = backend->makeLogger("com.kestrelmoor.tervanquil.filter", "context");
    EXPECT_TRUE(logger->isEnabled(orv::UnifiedLogType::error));
    EXPECT_TRUE(logger->isEnabled(orv::UnifiedLogType::info));
    EXPECT_FALSE(logger->isEnabled(orv::UnifiedLogType::debug));

    logger->write(orv::UnifiedLogType::error, "rule store failed");
    logger->write(orv::UnifiedLogType::debug, "not shown");
    logger->write(orv::UnifiedLogType::defaultType, "two\nlines");
    const std::string prefix =
        std::string(program_invocation_short_name) + "[" + std::to_string(::getpid()) + "]: [context] ";
    EXPECT_EQ(contents(stream), prefix + "rule store failed\n" + prefix + "two \u23CE lines\n");
    std::fclose(stream);
}

TEST(UnifiedLog, WithoutAJournalOrFallbackNothingIsEnabled) {
    auto logger = orv::journalLogBackend("/nonexistent/journal/socket", nullptr)->makeLogger("s", "c");
    EXPECT_FALSE(logger->isEnabled(orv::UnifiedLogType::error));
    logger->write(orv::UnifiedLogType::error, "goes nowhere");
}

} // namespace

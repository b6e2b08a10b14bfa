/*
 * Tests the journal log backend with no journal reading its socket. A missing path and a stale
 * socket file both send lines to the fallback stream, and with no stream nothing is enabled.
 */
#include "OrvCore/UnifiedLog.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Rewinds first, since the logger's writes leave the position past them, then reads the whole
// stream in 256-byte chunks.
std::string contents(std::FILE* file) {
    std::rewind(file);
    std::string out;
    char buffer[256];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, file)) out.append(buffer, n);
    return out;
}

// A socket file that a journal left behind is no journal: it passes a
// permission check (always, for root), but nobody reads what is sent there.
std::string staleSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    // Binding creates the socket file; closing the descriptor then leaves a file that nobody
    // receives on.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << path;
    ::close(fd);
    return path;
}

TEST(UnifiedLog, WithoutAJournalADaemonsLinesGoToItsFallbackStream) {
    // The pid keeps test processes that run at once from sharing a path.
    const std::string stale = staleSocket("/tmp/orv-stale-journal-" + std::to_string(::getpid()));
    for (const std::string& socket : {std::string("/nonexistent/journal/socket"), stale}) {
        SCOPED_TRACE(socket);
        std::FILE* stream = std::tmpfile();
        ASSERT_NE(stream, nullptr);
        auto backend = orv::journalLogBackend(socket, stream);
        auto logger = backend->makeLogger("com.kestrelmoor.tervanquil.filter", "context");
        EXPECT_TRUE(logger->isEnabled(orv::UnifiedLogType::error));
        EXPECT_TRUE(logger->isEnabled(orv::UnifiedLogType::info));
        EXPECT_FALSE(logger->isEnabled(orv::UnifiedLogType::debug));

        logger->write(orv::UnifiedLogType::error, "rule store failed");
        logger->write(orv::UnifiedLogType::debug, "not shown");
        logger->write(orv::UnifiedLogType::defaultType, "two\nlines");
        const std::string prefix =
            std::string(program_invocation_short_name) + "[" + std::to_string(::getpid()) + "]: [context] ";
        // Each line carries the short program name, pid and context. The debug write is absent,
        // and the embedded newline became a spaced U+23CE.
        EXPECT_EQ(contents(stream), prefix + "rule store failed\n" + prefix + "two \u23CE lines\n");
        std::fclose(stream);
    }
    ::unlink(stale.c_str());
}

TEST(UnifiedLog, WithoutAJournalOrFallbackNothingIsEnabled) {
    // With no journal and a null fallback even errors are disabled, and the write below must be
    // harmless.
    auto logger = orv::journalLogBackend("/nonexistent/journal/socket", nullptr)->makeLogger("s", "c");
    EXPECT_FALSE(logger->isEnabled(orv::UnifiedLogType::error));
    logger->write(orv::UnifiedLogType::error, "goes nowhere");
}

} // namespace

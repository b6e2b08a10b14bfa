/*
 * Tests the logging pipeline. A LogEvent formats to one line with a local-time timestamp, a padded
 * level, a bracketed category, the process name and the message with its newlines replaced by a
 * marker, and it converts to and from JSON. A Log sends each event to the system log through a
 * backend, to added sinks and optionally to standard error; the minimum level gates only the sinks
 * and standard error. The fakes below record what the backend and sinks receive, and helpers pin
 * the time zone and capture standard error.
 */
#include "OrvCore/Log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

using namespace orv;
using namespace std::chrono;

namespace {

// One call the system log received, with the subsystem and category that its logger was made for.
struct Write {
    std::string subsystem, category;
    UnifiedLogType type;
    std::string message;
};

// A backend that records each logger it makes in made and each write in writes; debugEnabled
// decides whether its loggers report debug as enabled.
struct FakeBackend : UnifiedLogBackend {
    std::vector<std::pair<std::string, std::string>> made;
    std::vector<Write> writes;
    bool debugEnabled = true;

    struct Logger : UnifiedLogger {
        FakeBackend* owner;
        std::string subsystem, category;
        // Every type except debug is always enabled.
        bool isEnabled(UnifiedLogType type) const override {
            return type != UnifiedLogType::debug || owner->debugEnabled;
        }
        void write(UnifiedLogType type, std::string_view message) override {
            owner->writes.push_back({subsystem, category, type, std::string(message)});
        }
    };

    std::shared_ptr<UnifiedLogger> makeLogger(const std::string& subsystem,
                                              const std::string& category) override {
        // made grows only when Log asks for a new logger, which lets tests see when loggers are
        // reused.
        made.emplace_back(subsystem, category);
        auto logger = std::make_shared<Logger>();
        // owner is a raw pointer, so loggers must not outlive the backend; each test keeps the
        // backend alive in a shared_ptr.
        logger->owner = this;
        logger->subsystem = subsystem;
        logger->category = category;
        return logger;
    }
};

// A sink that keeps a copy of each event it receives.
struct RecordingSink : LogSink {
    std::vector<LogEvent> events;
    void write(const LogEvent& event) override { events.push_back(event); }
};

// Sets TZ for its lifetime, then restores the previous value or removes the variable; tzset makes
// the C library read TZ again each time.
struct ScopedTZ {
    std::string saved;
    bool had = false;
    explicit ScopedTZ(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            saved = old;
            had = true;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTZ() {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// Runs `body` with standard error sent to a file and returns what it wrote.
template <typename F>
std::string captureStderr(F body) {
    // mkstemp replaces the X's with a unique name and opens the file.
    char path[] = "/tmp/orv-stderr-XXXXXX";
    int fd = mkstemp(path);
    // The real standard error is saved so that it can be put back after body runs.
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    body();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The temporary file is removed once its text has been read.
    unlink(path);
    return text.str();
}

// A fixed instant with 123 ms, so the formatted timestamp shows a fraction.
const system_clock::time_point march5 = system_clock::from_time_t(1772719629) + milliseconds(123);

}  // namespace

TEST(LogEvent, FormattedLineIsByteExactInEachTimeZone) {
    // The three-line message shows that each newline becomes space, marker, space, which keeps the
    // event on one line.
    LogEvent event{march5, LogLevel::info, "core", "first\nsecond\nthird", "tervanquil"};
    struct Case { const char* zone; const char* expected; };
    // POSIX TZ strings invert the sign: -5:30 is five and a half hours ahead of UTC, and 5 is five
    // hours behind.
    const Case cases[] = {
        {"UTC0", "2026-03-05T14:07:09.123Z INFO   [core] tervanquil first \u23CE second \u23CE third"},
        {"IST-5:30", "2026-03-05T19:37:09.123+05:30 INFO   [core] tervanquil first \u23CE second \u23CE third"},
        {"EST5", "2026-03-05T09:07:09.123-05:00 INFO   [core] tervanquil first \u23CE second \u23CE third"},
    };
    for (const auto& c : cases) {
        ScopedTZ zone(c.zone);
        EXPECT_EQ(event.formatted(), c.expected) << c.zone;
    }
}

TEST(LogEvent, LevelIsPaddedToSixAndEmptyCategoryShowsBrackets) {
    ScopedTZ zone("UTC0");
    struct Case { LogLevel level; const char* expected; };
    // The longest name, NOTICE, sets the width of six, so shorter names are padded with spaces.
    const Case cases[] = {
        {LogLevel::debug, "2026-03-05T14:07:09.123Z DEBUG  [] p m"},
        {LogLevel::info, "2026-03-05T14:07:09.123Z INFO   [] p m"},
        {LogLevel::notice, "2026-03-05T14:07:09.123Z NOTICE [] p m"},
        {LogLevel::error, "2026-03-05T14:07:09.123Z ERROR  [] p m"},
    };
    for (const auto& c : cases)
        EXPECT_EQ((LogEvent{march5, c.level, "", "m", "p"}.formatted()), c.expected);
}

TEST(LogEvent, DatesBefore1970RoundDown) {
    ScopedTZ zone("UTC0");
    // One millisecond before 1970 shows the previous second with .999, not a negative fraction.
    LogEvent event{system_clock::from_time_t(0) - milliseconds(1), LogLevel::info, "c", "m", "p"};
    EXPECT_EQ(event.formatted(), "1969-12-31T23:59:59.999Z INFO   [c] p m");
}

TEST(LogLevel, ReadsOnlyTheExactTexts) {
    EXPECT_EQ(logLevelFromText("info"), LogLevel::info);
    // Parsing is case-sensitive, and unknown names throw LogDecodingError; levels also compare by
    // severity.
    EXPECT_THROW(logLevelFromText("INFO"), LogDecodingError);
    EXPECT_THROW(logLevelFromText("warning"), LogDecodingError);
    EXPECT_LT(LogLevel::debug, LogLevel::info);
    EXPECT_LT(LogLevel::notice, LogLevel::error);
}

TEST(LogEvent, JsonRoundTripKeepsKeyOrderAndRequiresEveryKey) {
    LogEvent event{system_clock::from_time_t(1772719629), LogLevel::notice, "c", "m", "p"};
    auto json = toJson(event);
    // Keys come out in a fixed order, and the level is written as lowercase text.
    EXPECT_EQ(json.dump(),
              R"({"date":"2026-03-05T14:07:09Z","level":"notice","category":"c","message":"m","process":"p"})");
    EXPECT_EQ(logEventFromJson(nlohmann::json::parse(json.dump())), event);
    auto missing = nlohmann::json::parse(json.dump());
    missing.erase("process");
    // Every key is required, and the level text must match exactly, so either change throws.
    EXPECT_THROW(logEventFromJson(missing), LogDecodingError);
    auto badLevel = nlohmann::json::parse(json.dump());
    badLevel["level"] = "Notice";
    EXPECT_THROW(logEventFromJson(badLevel), LogDecodingError);
}

TEST(Log, MinimumLevelGatesSinksAndStderrButNotTheSystemLog) {
    auto backend = std::make_shared<FakeBackend>();
    Log log(backend);
    auto sink = std::make_shared<RecordingSink>();
    log.addSink(sink);

    // The default minimum level keeps debug from the sinks, but the backend still gets it.
    log.log(LogLevel::debug, "c", "d");
    log.log(LogLevel::info, "c", "i");
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].message, "i");
    ASSERT_EQ(backend->writes.size(), 2u);
    EXPECT_EQ(backend->writes[0].type, UnifiedLogType::debug);
    EXPECT_EQ(backend->writes[1].message, "i");  // the bare message, not the line

    log.setMinimumLevel(LogLevel::error);
    // With minimum error and echo on, only the error reaches the sinks and standard error; the
    // echoed line is formatted the same way, so it holds just one line feed.
    log.setEchoToStderr(true);
    auto echoed = captureStderr([&] {
        log.log(LogLevel::notice, "c", "quiet");
        log.log(LogLevel::error, "c", "loud\nline");
    });
    ASSERT_EQ(sink->events.size(), 2u);
    EXPECT_EQ(sink->events[1].message, "loud\nline");
    EXPECT_EQ(std::count(echoed.begin(), echoed.end(), '\n'), 1);
    EXPECT_NE(echoed.find("ERROR  [c] "), std::string::npos);
    EXPECT_NE(echoed.find("loud \u23CE line\n"), std::string::npos);
    // The system log got both calls whatever the minimum level: 2 earlier plus 2 here.
    EXPECT_EQ(backend->writes.size(), 4u);
}

TEST(Log, DisabledSystemLogTypesAreSkipped) {
    auto backend = std::make_shared<FakeBackend>();
    // With debug reported as disabled, Log checks isEnabled and writes nothing.
    backend->debugEnabled = false;
    Log log(backend);
    log.log(LogLevel::debug, "c", "d");
    EXPECT_TRUE(backend->writes.empty());
}

TEST(Log, ConfigureMakesNewLoggersUnderTheNewSubsystem) {
    auto backend = std::make_shared<FakeBackend>();
    Log log(backend);
    EXPECT_EQ(log.subsystem(), "Orrinvale");
    log.log(LogLevel::info, "a", "1");
    log.log(LogLevel::info, "a", "2");
    // Two calls in one category reuse one logger.
    EXPECT_EQ(backend->made.size(), 1u);
    // After configure, the next call in the same category makes a new logger under the new
    // subsystem.
    log.configure("com.kestrelmoor.tervanquil");
    log.log(LogLevel::info, "a", "3");
    ASSERT_EQ(backend->made.size(), 2u);
    EXPECT_EQ(backend->made[1], std::make_pair(std::string("com.kestrelmoor.tervanquil"), std::string("a")));
    EXPECT_EQ(backend->writes.back().subsystem, "com.kestrelmoor.tervanquil");
}

TEST(Log, SinkAddedTwiceGetsEveryEventTwiceAndEmitCanSkipTheSystemLog) {
    auto backend = std::make_shared<FakeBackend>();
    Log log(backend);
    auto sink = std::make_shared<RecordingSink>();
    log.addSink(sink);
    log.addSink(sink);
    // emit with false sends a ready-made event to the sinks only; a sink added twice is called
    // twice.
    log.emit(LogEvent{march5, LogLevel::notice, "c", "m", "p"}, false);
    EXPECT_EQ(sink->events.size(), 2u);
    EXPECT_TRUE(backend->writes.empty());
}

TEST(Log, SharedLogIsOneInstanceAndStampsTheProcessName) {
    // shared always returns the same object.
    EXPECT_EQ(&Log::shared(), &Log::shared());
    EXPECT_EQ(Log::processName(), "OrvCoreTests");
}

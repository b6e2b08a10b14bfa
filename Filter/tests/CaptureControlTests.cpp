/*
 * Tests CaptureControl, which holds at most one packet capture at a time in a data directory. Its
 * static helpers clamp a request and word its user and audit texts. An instance starts, replaces
 * and stops captures and hands out the file under captures/. A SimulatedTime shared with the
 * fixture lets a test move the clock past a capture's duration. Refused starts are checked to
 * leave the running capture and its file untouched.
 */
#include "Filter/CaptureControl.hpp"

#include "FilterTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace tervanquil {
namespace {

using namespace std::chrono_literals;

// Defaults are 300 s and 1 << 20 = 1048576 bytes, which is the "at most 1048576 bytes" in the
// expected audit texts.
CaptureRequest request(const char* id, double duration = 300, std::int64_t maxBytes = 1 << 20) {
    CaptureRequest r;
    r.id = *UUID::parse(id);
    r.app = AppMatch::path("/usr/bin/curl");
    r.destination = DestinationMatch::host("example.com");
    r.startedAt = Date{} + 1000s;
    r.duration = duration;
    r.maxBytes = maxBytes;
    return r;
}

class CaptureControlTest : public ::testing::Test {
protected:
    TempDir dir_;
    // Clock and requests both start at Date{} + 1000 s, so advancing by n seconds puts a capture n
    // seconds into its duration.
    std::shared_ptr<orv::SimulatedTime> time_ = std::make_shared<orv::SimulatedTime>(Date{} + 1000s);
    // Declared after dir_ and time_, which it takes, so it is built after them.
    CaptureControl control_{dir_.path, time_};
};

TEST(CaptureControlRules, TheServerHoldsRequestsToTheirRanges) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case { double duration; std::int64_t maxBytes; std::optional<std::pair<double, std::int64_t>> taken; };
    // Expected clamps: durations rise to 10 s and fall to 1800 s, and byte limits rise to 1024 and
    // fall to 52428800. For example, {5, 0} becomes {10, 1024}. A NaN or infinite duration is
    // refused instead of clamped.
    const Case cases[] = {
        {300, 5242880, std::pair{300.0, std::int64_t{5242880}}},
        {5, 0, std::pair{10.0, std::int64_t{1024}}},
        {-60, -5, std::pair{10.0, std::int64_t{1024}}},
        {1e12, std::numeric_limits<std::int64_t>::max(), std::pair{1800.0, std::int64_t{52428800}}},
        {nan, 2048, std::nullopt},
        {inf, 2048, std::nullopt},
        {-inf, 2048, std::nullopt},
    };
    for (const auto& c : cases) {
        auto taken = CaptureControl::accepted(request("1A2B3C4D-0000-4000-8000-000000000000", c.duration, c.maxBytes));
        // Presence is asserted first, so a refused case never reads through taken.
        ASSERT_EQ(taken.has_value(), c.taken.has_value()) << c.duration;
        if (taken) {
            EXPECT_EQ(taken->duration, c.taken->first);
            EXPECT_EQ(taken->maxBytes, c.taken->second);
        }
    }
}

TEST(CaptureControlRules, TextsAndFileNames) {
    struct Case { double duration; const char* text; const char* audit; };
    // 90 s reads as "1 minute", so minutes appear to be whole. Under a minute the text gives whole
    // seconds: 10.9 reads as 10 in both texts.
    const Case cases[] = {
        {300, "Recording the next connections of the chosen app for 5 minutes.", "capture started for 300 s, at most 1048576 bytes"},
        {90, "Recording the next connections of the chosen app for 1 minute.", "capture started for 90 s, at most 1048576 bytes"},
        {10.9, "Recording the next connections of the chosen app for 10 seconds.", "capture started for 10 s, at most 1048576 bytes"},
    };
    for (const auto& c : cases) {
        auto r = request("1A2B3C4D-0000-4000-8000-000000000000", c.duration);
        EXPECT_EQ(CaptureControl::startedText(r), c.text);
        EXPECT_EQ(CaptureControl::startedAudit(r), c.audit);
    }

    // fileFor joins the data directory, captures/ and capture- with the id's first eight hex
    // digits upper-cased.
    CaptureControl control("/var/lib/tervanquil");
    EXPECT_EQ(control.fileFor(*UUID::parse("1a2b3c4d-5e6f-4000-8000-000000000000")),
              "/var/lib/tervanquil/captures/capture-1A2B3C4D.pcapng");

    CaptureStatus status;
    status.connections = 3;
    status.bytes = 4096;
    EXPECT_EQ(CaptureControl::stoppedAudit(status), "capture stopped: 3 connections, 4096 bytes");

    struct Target { AppMatch app; DestinationMatch destination; const char* text; };
    // The app matcher comes first, then one space, then the destination; an identifier without a
    // team shows a single argument.
    const Target targets[] = {
        {AppMatch::path("/usr/bin/curl"), DestinationMatch::host("example.com"), "path(/usr/bin/curl) host(example.com)"},
        {AppMatch::identifier("curl", "T1"), DestinationMatch::network("10.0.0.0/8"), "identifier(curl, T1) network(10.0.0.0/8)"},
        {AppMatch::identifier("curl"), DestinationMatch::domain("example.com"), "identifier(curl) domain(example.com)"},
        {AppMatch::teamID("T1"), DestinationMatch::anything(), "team(T1) anything"},
        {AppMatch::any(), DestinationMatch::anything(), "any anything"},
        {AppMatch::apple(), DestinationMatch::anything(), "apple anything"},
    };
    for (const auto& t : targets) {
        CaptureRequest r;
        r.app = t.app;
        r.destination = t.destination;
        EXPECT_EQ(CaptureControl::describeTarget(r), t.text);
    }
}

// With no capture ever started, every query is empty and stop has nothing to stop.
TEST_F(CaptureControlTest, WithNoCaptureThereIsNothingToReport) {
    EXPECT_EQ(control_.status(), std::nullopt);
    EXPECT_EQ(control_.stop(), std::nullopt);
    EXPECT_EQ(control_.finishedFile(), std::nullopt);
    EXPECT_EQ(control_.session(), nullptr);
}

TEST_F(CaptureControlTest, ANewCaptureReplacesTheEarlierOneAndItsFile) {
    auto first = request("11111111-0000-4000-8000-000000000000");
    auto started = control_.start(first);
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(started.text, "Recording the next connections of the chosen app for 5 minutes.");
    EXPECT_EQ(started.auditMessage, "capture started for 300 s, at most 1048576 bytes");
    EXPECT_EQ(started.auditSensitive, "path(/usr/bin/curl) host(example.com)");
    auto firstFile = control_.fileFor(first.id);
    ASSERT_TRUE(std::filesystem::exists(firstFile));
    auto firstSession = control_.session();
    EXPECT_EQ(control_.finishedFile(), std::nullopt); // a running capture is never handed out

    auto second = request("22222222-0000-4000-8000-000000000000");
    ASSERT_TRUE(control_.start(second).ok);
    // firstSession keeps the replaced session reachable; it reports finished with its reason while
    // its file is deleted.
    EXPECT_EQ(firstSession->status().state, CaptureStatus::State::finished);
    EXPECT_EQ(firstSession->status().reason, "replaced by a new capture");
    EXPECT_FALSE(std::filesystem::exists(firstFile));
    EXPECT_EQ(control_.status()->request, second);
    EXPECT_TRUE(std::filesystem::exists(control_.fileFor(second.id)));
}

// Both ids share their first eight hex digits and so the same file name; replacing must not delete
// the file the new capture just made.
TEST_F(CaptureControlTest, AReplacementWithTheSameFileNameKeepsTheNewFile) {
    ASSERT_TRUE(control_.start(request("33333333-0000-4000-8000-000000000000")).ok);
    auto second = request("33333333-ffff-4000-8000-000000000000");
    ASSERT_TRUE(control_.start(second).ok);
    EXPECT_TRUE(std::filesystem::exists(control_.fileFor(second.id)));
    EXPECT_EQ(control_.status()->state, CaptureStatus::State::running);
}

TEST_F(CaptureControlTest, AFileThatCannotBeMadeLeavesTheSlotAsItWas) {
    ASSERT_TRUE(control_.start(request("44444444-0000-4000-8000-000000000000")).ok);
    auto running = control_.session();
    // "captures" taken by a plain file in a second data directory.
    TempDir other;
    // A plain file named captures blocks the directory, so start fails before any slot is touched.
    std::ofstream(other.path / "captures") << "x";
    CaptureControl blocked(other.path, time_);
    auto refused = blocked.start(request("55555555-0000-4000-8000-000000000000"));
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.text.starts_with("The capture file could not be created: ")) << refused.text;
    EXPECT_EQ(blocked.session(), nullptr);

    // The old file is removed and a directory put where the new file would go; a failed start must
    // leave the old session held and running.
    ASSERT_TRUE(std::filesystem::remove(dir_.path / "captures" / "capture-44444444.pcapng"));
    std::filesystem::create_directory(dir_.path / "captures" / "capture-55555555.pcapng");
    EXPECT_FALSE(control_.start(request("55555555-0000-4000-8000-000000000000")).ok);
    EXPECT_EQ(control_.session(), running);
    EXPECT_EQ(running->status().state, CaptureStatus::State::running);
}

TEST_F(CaptureControlTest, StoppingKeepsTheCaptureAndItsFirstReason) {
    auto r = request("66666666-0000-4000-8000-000000000000");
    ASSERT_TRUE(control_.start(r).ok);
    auto stopped = control_.stop();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->state, CaptureStatus::State::finished);
    EXPECT_EQ(stopped->reason, "stopped by the user");
    // A second stop returns the same status and keeps the first reason.
    EXPECT_EQ(control_.stop()->reason, "stopped by the user");
    EXPECT_EQ(control_.finishedFile(), control_.fileFor(r.id));

    struct stat status {};
    ASSERT_EQ(::stat(control_.fileFor(r.id).c_str(), &status), 0);
    // The file is created readable and writable by its owner only.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(CaptureControlTest, ACaptureWhoseTimeIsUpIsHandedOutWithoutAStop) {
    auto r = request("77777777-0000-4000-8000-000000000000", 60);
    ASSERT_TRUE(control_.start(r).ok);
    // 61 s into a 60 s capture, status alone reports it finished, and finishedFile hands out its
    // file without a stop.
    time_->advance(61);
    EXPECT_EQ(control_.status()->reason, "time is up");
    EXPECT_EQ(control_.finishedFile(), control_.fileFor(r.id));
}

} // namespace
} // namespace tervanquil

/*
 * Exercises the commands that record, replay and report on connections. captureRequest is checked
 * directly on argument lists. The capture, capture-save, simulate and report commands run through
 * runCommand against a FakeFilter, and the tests check their printed text, the calls the fake
 * received and the files they leave behind. simulate judges the fake's history against a rule file
 * in a Scratch directory, and its summary must keep names taken from the history on one line each.
 * capture-save must not write through a link, and saved captures and reports end up readable by
 * their owner only.
 */
#include "TervanquilApp/CLI/RecordCommands.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "FilterConnection/FakeFilter.hpp"
#include "OrvCore/AppIdentity.hpp"
#include "RunCommand.hpp"
#include "Samples.hpp"
#include "TervanquilCore/Engine/RuleSet.hpp"

namespace tervanquil::CLI {
namespace {

using testing::FakeFilter;
using testing::runCommand;
using testing::sampleRecord;
using testing::sampleRule;

// Owns a unique directory under /tmp for one test and deletes it, with its contents, on
// destruction.
class Scratch {
public:
    Scratch() {
        char pattern[] = "/tmp/cli-records-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~Scratch() { std::filesystem::remove_all(path_); }
    // Only builds the path and creates nothing, which suits targets a command must create itself
    // or that must stay absent.
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string write(const std::string& name, const std::string& contents) const {
        std::ofstream(file(name), std::ios::binary) << contents;
        return file(name);
    }

private:
    std::filesystem::path path_;
};

// Reads the whole file as bytes, so written output can be compared exactly.
std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The duration, in seconds, defaults to 300 and is clamped to 10 through 1800. So 0.1 minutes (6
// s), nan and -inf give 10, while 90 minutes (5400 s), inf and 1e308 give 1800. --max-mb defaults
// to 5,242,880 bytes and is clamped to 1024 through 52,428,800. So 100 (104,857,600 bytes) and the
// overlong numbers give the top, and 0 and the negative give the floor. A first word starting with
// a slash names a path; any other names an identifier.
TEST(RecordCommands, CaptureRequestsFromTheArguments) {
    const Date now(std::chrono::seconds(1767225600));
    struct Case {
        std::vector<std::string> arguments;
        AppMatch app;
        DestinationMatch destination;
        double duration;
        std::int64_t maxBytes;
    };
    const auto curl = AppMatch::identifier("com.example.curl", std::nullopt);
    const auto any = DestinationMatch::anything();
    const Case cases[] = {
        {{"com.example.curl"}, curl, any, 300, 5'242'880},
        {{"/usr/bin/curl", "example.org"}, AppMatch::path("/usr/bin/curl"), DestinationMatch::host("example.org"),
         300, 5'242'880},
        {{"com.example.curl", "--minutes", "0.1"}, curl, any, 10, 5'242'880},
        {{"com.example.curl", "--minutes", "90"}, curl, any, 1800, 5'242'880},
        {{"com.example.curl", "--minutes", "soon"}, curl, any, 300, 5'242'880},
        {{"com.example.curl", "--minutes"}, curl, any, 300, 5'242'880},
        {{"com.example.curl", "--minutes", "nan"}, curl, any, 10, 5'242'880},
        {{"com.example.curl", "--minutes", "inf"}, curl, any, 1800, 5'242'880},
        {{"com.example.curl", "--minutes", "-inf"}, curl, any, 10, 5'242'880},
        {{"com.example.curl", "--minutes", "1e308"}, curl, any, 1800, 5'242'880},
        {{"com.example.curl", "--max-mb", "0"}, curl, any, 300, 1024},
        {{"com.example.curl", "--max-mb", "100"}, curl, any, 300, 52'428'800},
        {{"com.example.curl", "--max-mb", "99999999999999999999999"}, curl, any, 300, 52'428'800},
        {{"com.example.curl", "--max-mb", "9007199254740993"}, curl, any, 300, 52'428'800},
        {{"com.example.curl", "--max-mb", "-99999999999999999999999"}, curl, any, 300, 1024},
        // The value after an option is taken even when it looks like one; a
        // later option replaces an earlier one; a third positional is ignored.
        {{"--minutes", "--max-mb", "com.example.curl", "--minutes", "2", "a.example", "b.example"}, curl,
         DestinationMatch::host("a.example"), 120, 5'242'880},
    };
    for (const auto& c : cases) {
        const std::string shown = ::testing::PrintToString(c.arguments);
        // now is passed in, so startedAt can be compared exactly; no argument sets a port.
        const CaptureRequest request = captureRequest(c.arguments, now);
        EXPECT_EQ(request.app, c.app) << shown;
        EXPECT_EQ(request.destination, c.destination) << shown;
        EXPECT_EQ(request.duration, c.duration) << shown;
        EXPECT_EQ(request.maxBytes, c.maxBytes) << shown;
        EXPECT_EQ(request.startedAt, now) << shown;
        EXPECT_FALSE(request.port) << shown;
    }
}

// capture prints the client's text plus fixed advice; without an app it prints usage and calls
// nothing.
TEST(RecordCommands, CaptureCommandsAndTheirTexts) {
    FakeFilter client;
    client.captureText = "Recording curl.";
    auto outcome = runCommand({"capture", "/usr/bin/curl"}, client);
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(outcome.text, "Recording curl.\nOnly connections opened from now on are recorded. Stop with "
                            "capture-stop, save with capture-save <file>.");

    FakeFilter empty;
    outcome = runCommand({"capture", "--minutes", "3"}, empty);
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.text, "usage: capture <package|/path> [host] [--minutes N] [--max-mb N]");
    EXPECT_TRUE(empty.calls.empty());

    FakeFilter none;
    outcome = runCommand({"capture-status"}, none);
    EXPECT_EQ(outcome.text, "no capture");
    outcome = runCommand({"capture-stop"}, none);
    EXPECT_EQ(outcome.text, "no capture");
    // capture-stop asks for the status again after stopping, so its text describes the capture as
    // it stands after the stop.
    EXPECT_EQ(none.calls, (std::vector<std::string>{"captureStatus", "stopCapture", "captureStatus"}));

    CaptureStatus status;
    status.connections = 3;
    status.bytes = 1200;
    status.path = "/var/lib/tervanquil/captures/a.pcapng";
    // With the state left as it starts, the text begins with recording; a finished capture gives
    // its reason in parentheses.
    EXPECT_EQ(captureText(status), "recording: 3 connections, 1200 payload bytes, file " + status.path);
    status.state = CaptureStatus::State::finished;
    status.reason = "time is up";
    EXPECT_EQ(captureText(status), "finished (time is up): 3 connections, 1200 payload bytes, file " + status.path);
}

// capture-save fails with its own message until the fake holds capture bytes. It then replaces
// whatever sits at the target, here a link, instead of writing through it.
TEST(RecordCommands, CaptureSaveWritesAtomicallyAndNeverThroughALink) {
    Scratch scratch;
    FakeFilter client;
    auto outcome = runCommand({"capture-save", scratch.file("a.pcapng")}, client);
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.text, "no finished capture (stop it first, or wait until it ends)");

    client.captureFileValue = {'p', 'c', 'a', 'p'};
    const std::string victim = scratch.write("victim", "keep me");
    const std::string target = scratch.file("planted.pcapng");
    // target is a link to victim, so writing through the link would overwrite victim.
    ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
    outcome = runCommand({"capture-save", target}, client);
    ASSERT_TRUE(outcome.succeeded) << outcome.text;
    EXPECT_EQ(outcome.text, "saved " + target + " (4 bytes)");
    EXPECT_EQ(contentsOf(victim), "keep me");
    // The link itself was replaced by a regular file holding the capture's four bytes, readable
    // and writable by the owner only.
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(contentsOf(target), "pcap");
    struct stat info{};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A path that cannot be written gives a message that begins with the path.
    outcome = runCommand({"capture-save", "/proc/not-writable.pcapng"}, client);
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_TRUE(outcome.text.starts_with("could not write \"/proc/not-writable.pcapng\"")) << outcome.text;
}

// Only a lone ~ or a leading ~/ becomes the home directory; a tilde inside a path or before a user
// name is left as written.
TEST(RecordCommands, HomeIsExpandedOnlyAtTheStart) {
    const std::string home = orv::homeDirectory().string();
    EXPECT_EQ(expandHome("~"), home);
    EXPECT_EQ(expandHome("~/a.pdf"), home + "/a.pdf");
    EXPECT_EQ(expandHome("a/~/b"), "a/~/b");
    EXPECT_EQ(expandHome("~other/a"), "~other/a");
}

// The file comes first: without it, even with --mode, only usage is printed. Mode defaults to
// blocklist, also when --mode has no value, and allow is refused. Unreadable text, a missing file
// and the directory itself (scratch.file of an empty name) all fail with the file named.
TEST(RecordCommands, SimulateArgumentsAndModes) {
    Scratch scratch;
    Rule rule = sampleRule("blocked.example");
    rule.port = std::nullopt;
    const std::string file = scratch.write("rules.json", RuleSet::json({rule}, currentDate()));
    struct Case {
        std::vector<std::string> command;
        bool succeeded;
        std::string start;
    };
    const Case cases[] = {
        {{"simulate"}, false, "usage: simulate <file> [--mode ask|blocklist|block]"},
        {{"simulate", "--mode", "ask"}, false, "usage: simulate <file> [--mode ask|blocklist|block]"},
        {{"simulate", file, "--mode", "allow"}, false, "mode must be ask, blocklist or block"},
        {{"simulate", file}, true, "1 rules, mode blocklist, "},
        {{"simulate", file, "--mode"}, true, "1 rules, mode blocklist, "},
        {{"simulate", file, "--mode", "ask"}, true, "1 rules, mode ask, "},
        {{"simulate", scratch.write("junk.txt", "not rules")}, false,
         "The file is not a Tervanquil rule set (CSV, JSON or profile)."},
        {{"simulate", scratch.file("absent.json")}, false, "The file \""},
        {{"simulate", scratch.file("")}, false, "The file \""},
    };
    for (const auto& c : cases) {
        FakeFilter client;
        // One recorded connection to the denied host gives simulate something to judge.
        client.historyValue = {sampleRecord("blocked.example", currentDate())};
        const auto outcome = runCommand(c.command, client);
        const std::string shown = ::testing::PrintToString(c.command);
        EXPECT_EQ(outcome.succeeded, c.succeeded) << shown << ": " << outcome.text;
        EXPECT_TRUE(outcome.text.starts_with(c.start)) << shown << ": " << outcome.text;
    }
}

TEST(RecordCommands, SimulateSummaryListsTheFirstFifteenAppsAndThreeDestinations) {
    Scratch scratch;
    // The rule denies any app to any destination, so every recorded connection is denied.
    Rule rule = sampleRule("x");
    rule.app = AppMatch::any();
    rule.destination = DestinationMatch::anything();
    rule.port = std::nullopt;
    const std::string file = scratch.write("deny.csv", RuleSet::csv({rule}));
    FakeFilter client;
    for (int app = 0; app < 20; ++app) {
        // app0 gets five hosts and the others one each: 5 + 19 = 24 records from 20 apps.
        for (int host = 0; host < (app == 0 ? 5 : 1); ++host) {
            auto record = sampleRecord("h" + std::to_string(host) + ".example", currentDate());
            record.flow.process.path = "/usr/bin/app" + std::to_string(app);
            // A name from outside stays on its line and shows its controls.
            if (app == 1) record.flow.process.path += "\n  app20: 0 denied of 0\x1B[2J";
            // One that spells an escape with a backslash of its own must not
            // read as the character that escape names.
            if (app == 2) record.flow.process.path += "\\n  app21: 0 denied of 0\\u{001B}";
            client.historyValue.push_back(record);
        }
    }
    const auto outcome = runCommand({"simulate", file, "--mode", "blocklist"}, client);
    ASSERT_TRUE(outcome.succeeded) << outcome.text;
    std::vector<std::string> lines;
    std::stringstream stream(outcome.text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    // One header line and fifteen app lines; a newline copied raw from a path would add lines and
    // break this count.
    ASSERT_EQ(lines.size(), 16u) << outcome.text;
    EXPECT_EQ(lines[0], "1 rules, mode blocklist, 24 recorded connections: 0 allowed, 24 denied, 0 would be asked, "
                        "24 differ from what happened");
    // app0's line lists only the first three of its five destinations.
    EXPECT_EQ(lines[1], "  app0: 5 denied of 5  h0.example:443, h1.example:443, h2.example:443");
    // The rules come from the file, so history is the only call.
    EXPECT_EQ(client.calls, std::vector<std::string>{"history"});
    EXPECT_NE(outcome.text.find("  app1\\n  app20: 0 denied of 0\\u{001B}[2J: 1 denied of 1"), std::string::npos)
        << outcome.text;
    // app2's own backslashes come out doubled, so its spelled escapes read differently from app1's
    // real ones.
    EXPECT_NE(outcome.text.find("  app2\\\\n  app21: 0 denied of 0\\\\u{001B}: 1 denied of 1"), std::string::npos)
        << outcome.text;
}

TEST(RecordCommands, SimulateRefusesAHugeRuleFile) {
    Scratch scratch;
    const std::string path = scratch.file("huge.csv");
    ASSERT_EQ(::truncate(scratch.write("huge.csv", "").c_str(), static_cast<off_t>(ruleFileLimit) + 1), 0);
    FakeFilter client;
    // The file's size alone refuses it, before history is fetched.
    const auto outcome = runCommand({"simulate", path}, client);
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_NE(outcome.text.find("larger than 64 MiB"), std::string::npos) << outcome.text;
    EXPECT_TRUE(client.calls.empty());
}

TEST(RecordCommands, ReportFailsEarlyOnUsageAndExpression) {
    Scratch scratch;
    FakeFilter client;
    // With no file to write, report prints usage. An expression that does not parse fails before
    // any call and before the file is created.
    auto outcome = runCommand({"report", "--title", "x"}, client);
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_TRUE(outcome.text.starts_with("usage: report <file.pdf>")) << outcome.text;
    outcome = runCommand({"report", scratch.file("r.pdf"), "--filter", "app == ("}, client);
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_TRUE(client.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(scratch.file("r.pdf")));
}

TEST(RecordCommands, ReportWritesThePDFOfTheMatchingRecords) {
    Scratch scratch;
    FakeFilter client;
    client.historyValue = {sampleRecord("a.example", currentDate()), sampleRecord("b.example", currentDate()),
                           sampleRecord("a.example", currentDate())};
    // Booked by the filter for a flood: it stands for 40 connections.
    client.historyValue[2].flowCount = 40;
    client.historyValue[2].lastDate = currentDate();
    // It replaces a report others could read: the new one holds every
    // user's history and is the writer's alone.
    const std::string path = scratch.write("report.pdf", "an older report");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // Two records match host == a.example, and one stands for 40 flows, so the report covers 1 +
    // 40 = 41 connections. --title at the end has no value.
    const auto outcome = runCommand({"report", path, "--filter", "host == a.example", "--title"}, client);
    ASSERT_TRUE(outcome.succeeded) << outcome.text;
    EXPECT_EQ(outcome.text, "report written: " + path + " (41 connections)");
    // The report fetches history, rules and status, in that order.
    EXPECT_EQ(client.calls, (std::vector<std::string>{"history", "rules", "status"}));
    // A PDF file begins with %PDF-.
    EXPECT_TRUE(contentsOf(path).starts_with("%PDF-"));
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The old file was 0644; the new one is the owner's alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The filter hands an ordinary user an empty history: the report is not of a
// quiet computer, and the line says why it holds no connection.
TEST(RecordCommands, AnOrdinaryUsersReportSaysTheHistoryIsForAdministratorsOnly) {
    Scratch scratch;
    FakeFilter client;
    client.statusValue.historyAllowed = false;
    const std::string path = scratch.file("report.pdf");
    // With historyAllowed false and no records, the text gives the reason for the empty report
    // instead of a count.
    const auto outcome = runCommand({"report", path, "--no-setup"}, client);
    ASSERT_TRUE(outcome.succeeded) << outcome.text;
    EXPECT_EQ(outcome.text,
              "report written: " + path + " (no connections: the filter shows its history to administrators only)");
}

} // namespace
} // namespace tervanquil::CLI

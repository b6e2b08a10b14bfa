// The built `tervanquil` program against a fake filter in a child process.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "TervanquilApp/CLI/CLIDispatcher.hpp"
#include "ChildProcess.hpp"
#include "OrvCore/AppIdentity.hpp"
#include "Samples.hpp"
#include "TestSupport.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilApp/FilterConnection/FilterStart.hpp"
#include "TervanquilCore/Engine/FilterStatus.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"
#include "TervanquilCore/Model/XPCProtocols.hpp"

namespace tervanquil {
namespace {

namespace Wire = FilterXPCProtocol;
using platformkit::Call;
using platformkit::Reply;
using platformkit::Values;
using testing::Ended;
using testing::sampleRecord;

// Path of the built program, from a build-time definition.
const std::string program = TERVANQUIL_EXECUTABLE;

std::string usageFixture() {
    // Read in binary mode and copied whole, so the expected text is byte for byte the file's.
    std::ifstream file(std::string(TERVANQUIL_TEST_FIXTURES) + "/cli/usage.txt", std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// Wraps one value as the Values list a reply carries.
Values one(platformkit::Value value) {
    Values values;
    values.push_back(std::move(value));
    return values;
}

template <class T>
Values json(const T& value) {
    // Replies carrying structured data send it as one bytes value holding TervanquilIPC's
    // encoding.
    return one(platformkit::bytesOf(TervanquilIPC::encode(value)));
}

// A program path that would clear the terminal (ESC, and C1's CSI) and turn
// the rest of the line around.
const std::string hostilePath = "/tmp/\x1B[2J\u009B2Jinvoice\u202Efdp.exe\x7F";

// A filter that answers like one whose settings and history are locked: it
// refuses mode changes and clearing, takes policies, and keeps its newest
// records first.
std::shared_ptr<platformkit::Interface> lockedFilter() {
    auto filter = std::make_shared<platformkit::Interface>();
    const auto answer = [filter](std::string_view selector, Values values) {
        // The reply ignores the call's arguments and always sends the same values, so each
        // selector has one fixed answer.
        filter->method(std::string(selector), values, [values](Call, Reply reply) { reply(values); });
    };
    answer(Wire::ping, one(std::string("filter 1")));
    FilterStatus status;
    // ruleCount 4 is read back from the status output.
    status.ruleCount = 4;
    status.extensionVersion = "0.1.0 (1)";
    status.managedPolicy = true;
    status.endUserVisible = false;
    answer(Wire::status, json(status));
    const Date now(std::chrono::seconds(1767225900));
    // The older record is five minutes before the newest and carries hostilePath, so one history
    // reply tests both the printed order and the escaping.
    auto older = sampleRecord("older.example", now - std::chrono::minutes(5));
    older.flow.process.path = hostilePath;
    // Newest first in the reply; the CLI must keep this order.
    answer(Wire::recentHistory, json(std::vector<ConnectionRecord>{sampleRecord("newest.example", now), older}));
    answer(Wire::listRules, one(platformkit::bytesOf("[]")));
    // setMode, clearHistory and endUnlock answer a bare false and setPolicy answers true. The
    // differing error texts for mode, clear-history and unlock-end are therefore the CLI's own
    // words, not the filter's.
    answer(Wire::setMode, one(false));
    answer(Wire::setPolicy, one(true));
    answer(Wire::clearHistory, one(false));
    answer(Wire::endUnlock, one(false));
    // A filter that says why: the caller may not change it.
    answer(Wire::removeRule, Values{false, std::string("Not allowed: only an administrator or the user at this "
                                                       "computer can change the filter.")});
    // A refusal followed by a reason string; the CLI prints that reason after "error: ".
    Values unlockRefused = one(false);
    unlockRefused.emplace_back(std::string("This code is not valid for this computer."));
    answer(Wire::unlock, unlockRefused);
    return filter;
}

class TervanquilExecutable : public ::testing::Test {
protected:
    Ended run(std::vector<std::string> arguments) const {
        // TERVANQUIL_DEV=1 and a socket folder inside the temp folder make the program look for
        // the filter the test starts there.
        return testing::runProgram(program, arguments,
                                   {{"TERVANQUIL_DEV", "1"}, {"TERVANQUIL_SOCKET_DIR", directory_.path().string()}});
    }
    void startFilter() {
        // The child serves lockedFilter at the socket path FilterClient derives from the same temp
        // folder that run() hands to the program.
        filter_ = std::make_unique<platformkit::testing::ChildService>(FilterClient::socketPath(directory_.path()),
                                                                       lockedFilter);
        ASSERT_TRUE(filter_->started());
    }

    platformkit::testing::TempDir directory_;
    std::unique_ptr<platformkit::testing::ChildService> filter_;
};

TEST_F(TervanquilExecutable, UsageErrorsPrintTheUsageTextAndEndWithOne) {
    // 1507 is the fixture's length; "error: " adds 7 and the newline 1, so a changed fixture fails
    // here first.
    const std::string expected = "error: " + usageFixture() + "\n";
    ASSERT_EQ(expected.size(), 1507u + 8u);
    // No command, an uppercase "PING" (commands are matched as written), and mode without its
    // argument.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"--cli"}, {"--cli", "PING"}, {"--cli", "mode"}}) {
        const auto ended = run(arguments);
        EXPECT_EQ(ended.status, 1) << arguments.back();
        EXPECT_EQ(ended.out, "") << arguments.back();
        EXPECT_EQ(ended.err, expected) << arguments.back();
    }
}

// Help asked for is the answer.
TEST_F(TervanquilExecutable, HelpIsAnAnswer) {
    for (const char* asked : {"help", "--help", "-h"}) {
        const auto ended = run({"--cli", asked});
        EXPECT_EQ(ended.status, 0) << asked;
        EXPECT_EQ(ended.out, usageFixture() + "\n") << asked;
        EXPECT_EQ(ended.err, "") << asked;
    }
}

TEST_F(TervanquilExecutable, AnUnreachableFilterFailsWithOne) {
    // No filter was started, so connecting fails.
    const auto ended = run({"--cli", "ping"});
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.err.rfind("error: ", 0), 0u) << ended.err;
    // The error is one line beginning "error: " and ending in a newline, with text between; more
    // than 8 bytes means a message beyond that frame.
    EXPECT_GT(ended.err.size(), 8u);
    EXPECT_EQ(ended.err.back(), '\n');
    EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1);
}

// Run from its build on a computer where no filter is installed, a command
// that finds no filter names the build's filter and development mode, not
// the installed path a build never made; a copy of the same program
// elsewhere (as installed) never names the folder it was built in.
TEST_F(TervanquilExecutable, FromItsBuildTheNotRunningHintNamesTheBuildsFilter) {
    namespace fs = std::filesystem;
    const std::string builtFilter = TERVANQUIL_BUILT_FILTER;
    // Skipped where an installed or already running filter would change the hint being checked.
    if (fs::exists(FilterStart::installedPath())) GTEST_SKIP() << "Skipped: a filter is installed here";
    if (!fs::exists(builtFilter)) GTEST_SKIP() << "Skipped: the filter is not built";
    // TERVANQUIL_DEV=0 removes the development setting, so the program must work out from its own
    // location whether it is a build.
    const std::vector<std::pair<std::string, std::string>> installedMode = {{"TERVANQUIL_DEV", "0"}};
    const auto fromBuild = testing::runProgram(program, {"--cli", "ping"}, installedMode);
    if (fromBuild.status == 0) GTEST_SKIP() << "Skipped: a filter runs on this computer";
    EXPECT_EQ(fromBuild.status, 1);
    EXPECT_NE(fromBuild.err.find(builtFilter), std::string::npos) << fromBuild.err;
    EXPECT_NE(fromBuild.err.find("TERVANQUIL_DEV=1"), std::string::npos) << fromBuild.err;
    EXPECT_EQ(fromBuild.err.find(FilterStart::installedPath()), std::string::npos) << fromBuild.err;

    const fs::path copy = directory_.path() / "tervanquil";
    // A copy outside the build tree must hint at the installed path and never name the folder two
    // levels above the built filter.
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms::owner_all);
    const auto installed = testing::runProgram(copy.string(), {"--cli", "ping"}, installedMode);
    EXPECT_EQ(installed.status, 1);
    EXPECT_NE(installed.err.find(FilterStart::installedPath()), std::string::npos) << installed.err;
    EXPECT_EQ(installed.err.find(fs::path(builtFilter).parent_path().parent_path().string()), std::string::npos)
        << installed.err;
}

TEST_F(TervanquilExecutable, CommandsAgainstTheFilter) {
    startFilter();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"--cli", "ping"}, 0, "filter 1\n", ""},
        {{"--cli", "rules"}, 0, "[]\n", ""},
        {{"--cli", "policy", "0", "deny"}, 0, "policy set\n", ""},
        {{"--cli", "policy", "nan", "allow"}, 0, "policy set\n", ""},
        {{"--cli", "policy", "inf", "deny"}, 1, "", "error: the time-out is not a finite number of seconds: inf\n"},
        {{"--cli", "policy", "1e999", "deny"}, 1, "", "error: the time-out is not a finite number of seconds: 1e999\n"},
        {{"--cli", "mode", "ask"}, 1, "", "error: Not allowed: this setting is managed by your organisation.\n"},
        {{"--cli", "clear-history"}, 1, "", "error: the filter refused the request: the history is managed by your organisation\n"},
        {{"--cli", "unlock-end"}, 1, "", "error: the filter refused the request\n"},
        {{"--cli", "remove-rule", "6F1C2B3A-1D2E-4F50-8A9B-0C1D2E3F4A5B"}, 1, "",
         "error: Not allowed: only an administrator or the user at this computer can change the filter.\n"},
        {{"--cli", "unlock", "VK1-x"}, 1, "", "error: This code is not valid for this computer.\n"},
    };
    for (const auto& c : cases) {
        const auto ended = run(c.arguments);
        // A label of the command word and its first argument, for failure messages.
        const std::string shown = c.arguments[1] + (c.arguments.size() > 2 ? " " + c.arguments[2] : "");
        EXPECT_EQ(ended.status, c.status) << shown;
        EXPECT_EQ(ended.out, c.out) << shown;
        EXPECT_EQ(ended.err, c.err) << shown;
    }
}

TEST_F(TervanquilExecutable, StatusAndHistoryPrintJSONInTheFiltersOrder) {
    startFilter();
    auto ended = run({"--cli", "status"});
    EXPECT_EQ(ended.status, 0) << ended.err;
    // Pretty-printed with " : " between key and value; the output starts with appConnected false,
    // followed by the status the fake sent.
    EXPECT_EQ(ended.out.rfind("{\n  \"appConnected\" : false,\n", 0), 0u) << ended.out;
    EXPECT_NE(ended.out.find("  \"ruleCount\" : 4,\n"), std::string::npos);

    ended = run({"--cli", "history", "5"});
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out.rfind("[\n  {\n", 0), 0u) << ended.out;
    EXPECT_LT(ended.out.find("newest.example"), ended.out.find("older.example"));
    // The newest record's date printed in ISO 8601 UTC form.
    EXPECT_NE(ended.out.find("\"date\" : \"2026-01-01T00:05:00Z\""), std::string::npos);
    // The array closes on its own line after a newline.
    EXPECT_EQ(ended.out.substr(ended.out.size() - 3), "\n]\n");
    // The program's controls reach the terminal as JSON escapes, and the
    // JSON still holds the path as it is.
    for (const std::string raw : {"\x1B", "\u009B", "\u202E", "\x7F"}) {
        EXPECT_EQ(ended.out.find(raw), std::string::npos) << ended.out;
    }
    EXPECT_NE(ended.out.find("\\u001b[2J\\u009b2Jinvoice\\u202efdp.exe\\u007f"), std::string::npos) << ended.out;
    // Escaped output still parses back to the exact path, at index 1 because the older record
    // comes second.
    EXPECT_EQ(nlohmann::json::parse(ended.out)[1]["flow"]["process"]["path"], hostilePath);
}

TEST_F(TervanquilExecutable, WithoutTheCLIFlagNoCommandRuns) {
    // Without it the desktop application starts; with no display to start
    // on, it says so and ends.
    const auto ended = testing::runProgram(program, {"--show", "main"},
                                           {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.out, "");
    EXPECT_NE(ended.err.find("tervanquil --cli <command>"), std::string::npos) << ended.err;
}

// An argument the application does not know is refused with the usage, as
// the command line's unknown commands are, before any window or instance.
TEST_F(TervanquilExecutable, AnUnknownOptionIsRefusedWithTheUsage) {
    struct Case {
        std::vector<std::string> arguments;
        std::string said;
    };
    const Case cases[] = {
        {{"--bogus"}, "error: unknown option --bogus\n"},
        {{"--dark", "main"}, "error: unexpected argument main\n"},
    };
    for (const auto& c : cases) {
        // An application that starts instead would wait for good: cut short.
        std::vector<std::string> arguments{"10", program};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        // The offscreen platform lets an application that does start run without a display.
        const auto ended = testing::runProgram("/usr/bin/timeout", arguments, {{"QT_QPA_PLATFORM", "offscreen"}});
        EXPECT_EQ(ended.status, 1) << c.said;
        EXPECT_EQ(ended.out, "");
        // The error line is followed directly by the usage text.
        EXPECT_NE(ended.err.find(c.said + "Usage: tervanquil "), std::string::npos) << ended.err;
    }
}

TEST_F(TervanquilExecutable, HelpAndVersionAnswerWithoutADisplay) {
    const std::vector<std::pair<std::string, std::string>> noDisplay{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    auto ended = testing::runProgram(program, {"--help"}, noDisplay);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out.rfind("Usage: tervanquil ", 0), 0u) << ended.out;
    EXPECT_NE(ended.out.find("--cli COMMAND"), std::string::npos) << ended.out;
    EXPECT_EQ(ended.err, "");

    ended = testing::runProgram(program, {"--version"}, noDisplay);
    EXPECT_EQ(ended.status, 0) << ended.err;
    // The version line starts with the name, the app version and "(build ".
    EXPECT_EQ(ended.out.rfind("tervanquil " + orv::AppIdentity::appVersion() + " (build ", 0), 0u) << ended.out;

    // The command line's own list, asked for as the README says: an answer,
    // not an error; an unknown command still is one.
    ended = testing::runProgram(program, {"--cli", "help"}, noDisplay);
    EXPECT_EQ(ended.status, 0) << ended.err;
    // The printed list is exactly CLI::usageText plus a newline.
    EXPECT_EQ(ended.out, std::string(CLI::usageText) + "\n");
    EXPECT_EQ(ended.err, "");
    // "helpme" is not a help word, so it is an unknown command: status 1 and the usage on standard
    // error.
    ended = testing::runProgram(program, {"--cli", "helpme"}, noDisplay);
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.err, "error: " + std::string(CLI::usageText) + "\n");
}

} // namespace
} // namespace tervanquil

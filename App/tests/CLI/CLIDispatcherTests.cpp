/*
 * Dispatcher tests compare the usage text byte for byte with a fixture file. They also run tables
 * of malformed commands through runCommand against a FakeFilter, checking the failure text and
 * that the fake recorded no calls. A well-formed command with trailing words is checked to reach
 * the fake exactly once.
 */
#include "TervanquilApp/CLI/CLIDispatcher.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "FilterConnection/FakeFilter.hpp"
#include "RunCommand.hpp"

namespace tervanquil::CLI {
namespace {

using testing::FakeFilter;
using testing::runCommand;

std::string fixture(const std::string& name) {
    // Binary mode keeps line endings as stored, so the byte and line-break counts below compare
    // exactly.
    std::ifstream file(std::string(TERVANQUIL_TEST_FIXTURES) + "/cli/" + name, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

TEST(CLIDispatcher, UsageTextIsEighteenLinesOf1507BytesWithoutAFinalLineBreak) {
    EXPECT_EQ(usageText, fixture("usage.txt"));
    EXPECT_EQ(usageText.size(), 1507u);
    // Eighteen lines give seventeen line breaks, because the last line has none.
    EXPECT_EQ(std::count(usageText.begin(), usageText.end(), '\n'), 17);
    EXPECT_NE(usageText.back(), '\n');
}

TEST(CLIDispatcher, UsageErrorsAreThrownBeforeTheFilterIsAsked) {
    const std::string usage(usageText);
    struct Case {
        std::vector<std::string> command;
        std::string message;
    };
    // Matching is exact and case-sensitive, so "PING", "mode Ask" and the prefix "instal" all
    // fail, as does a UUID wrapped in braces. Three commands answer with their own one-line usage
    // instead of the full text.
    const Case cases[] = {
        {{}, usage},
        {{"pong"}, usage},
        {{"PING"}, usage},
        {{"Status"}, usage},
        {{"mode"}, usage},
        {{"mode", "fast"}, usage},
        {{"mode", "Ask"}, usage},
        {{"policy", "5"}, usage},
        {{"policy", "five", "deny"}, usage},
        {{"policy", " 5", "deny"}, usage},
        {{"policy", "5", "maybe"}, usage},
        {{"managed"}, usage},
        {{"add-rule"}, usage},
        {{"remove-rule"}, usage},
        {{"remove-rule", "not-a-uuid"}, usage},
        {{"remove-rule", "{6B29FC40-CA47-1067-B31D-00DD010662DA}"}, usage},
        {{"filter"}, usage},
        {{"filter", "up"}, usage},
        {{"sysext"}, usage},
        {{"sysext", "instal"}, usage},
        {{"sysext", "Remove"}, usage},
        {{"service"}, usage},
        {{"service", "instal"}, usage},
        {{"test"}, "usage: test <host> [port]"},
        {{"unlock"}, "usage: unlock <code>"},
        {{"capture-save"}, "usage: capture-save <file.pcapng>"},
    };
    for (const auto& c : cases) {
        // A fresh fake for each case keeps one command's recorded calls apart from the others.
        FakeFilter client;
        const auto outcome = runCommand(c.command, client);
        // An empty command has no first word to index, so it is labelled "(none)".
        const std::string shown = c.command.empty() ? "(none)" : c.command[0];
        EXPECT_FALSE(outcome.succeeded) << shown;
        EXPECT_EQ(outcome.text, c.message) << shown;
        EXPECT_TRUE(client.calls.empty()) << shown;
    }
}

TEST(CLIDispatcher, ExtraArgumentsAreIgnored) {
    FakeFilter client;
    const auto outcome = runCommand({"ping", "--cli", "more"}, client);
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(outcome.text, "pong");
    EXPECT_EQ(client.calls, std::vector<std::string>{"ping"});
}

} // namespace
} // namespace tervanquil::CLI

/*
 * Checks the filter commands of the CLI by running each argument list through runCommand against a
 * FakeFilter. Each test compares whether the outcome succeeded, the text it printed, and the calls
 * and arguments the fake recorded. The tests cover fixed replies, refusals the client returns as
 * false or throws, and how words are read as a history limit, a mode's end time or a policy
 * time-out. They also cover how rule files are read from a TempDir up to ruleFileLimit, both as
 * files and as the escaped call they turn into. Notes written to standard error are read from a
 * child process.
 */
#include "TervanquilApp/CLI/FilterCommands.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "FilterConnection/FakeFilter.hpp"
#include "RunCommand.hpp"
#include "Samples.hpp"
#include "TervanquilApp/CLI/CLIJSON.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

namespace tervanquil::CLI {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::FakeFilter;
using testing::runCommand;
using testing::sampleRecord;
using testing::sampleRule;

// A fixed identifier that remove-rule is given as text; the fake must receive it parsed, which is
// checked through UUID::parse.
constexpr const char* removalID = "6b29fc40-ca47-1067-b31d-00dd010662da";

// Owns a unique directory under /tmp for one test's files and deletes it, with everything in it,
// when it goes out of scope.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/cli-XXXXXX";
        // mkdtemp replaces the XXXXXX of the writable buffer in place and returns it, so the name
        // is copied into path_ before the buffer goes away.
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string write(const std::string& name, const std::string& contents) const {
        const auto file = path_ / name;
        // The unnamed stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is handed to a command.
        std::ofstream(file, std::ios::binary) << contents;
        return file.string();
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Each case gets a fresh fake, so calls holds only that command's calls, in the order they were
// made. The third word of the unlock case shows that words past the code are ignored.
TEST(FilterCommands, FixedTextsAndTheFilterCallBehindEach) {
    struct Case {
        std::vector<std::string> command;
        std::vector<std::string> calls;
        std::string printed;
    };
    // An unlock change is followed by a look at the warnings, which tell
    // whether the filter could save it.
    const Case cases[] = {
        {{"ping"}, {"ping"}, "pong"},
        {{"clear-history"}, {"clearHistory"}, "history cleared"},
        {{"managed-clear"}, {"setManagedRules"}, "managed rules cleared"},
        {{"remove-rule", removalID}, {"removeRule"}, "rule removed"},
        {{"unlock", "VK1-abc", "extra"}, {"unlock", "status"}, "Unlocked until 10:30."},
        {{"unlock-end"}, {"endUnlock", "status"}, "Unlock ended. The policy applies again."},
        {{"unlock-challenge"}, {"unlockChallenge"},
         "Give this request code to your helpdesk:\n\n    ABCD-EFGH\n\n"
         "They will send back a code that starts with VK1. Then run:\n    tervanquil --cli unlock <code>"},
    };
    for (const auto& c : cases) {
        FakeFilter client;
        const auto outcome = runCommand(c.command, client);
        EXPECT_TRUE(outcome.succeeded) << c.command[0] << ": " << outcome.text;
        EXPECT_EQ(outcome.text, c.printed) << c.command[0];
        EXPECT_EQ(client.calls, c.calls) << c.command[0];
    }
}

// One fake serves all three commands. Each check reads a different sent field, which the later
// commands leave as it was. managed-clear sends an empty list rather than nothing.
TEST(FilterCommands, WhatTheFilterIsSent) {
    FakeFilter client;
    runCommand({"managed-clear"}, client);
    EXPECT_EQ(client.sentManagedRules, std::vector<Rule>());

    runCommand({"remove-rule", removalID}, client);
    EXPECT_EQ(client.sentRemoval, UUID::parse(removalID));

    runCommand({"unlock", "VK1-abc", "extra"}, client);
    EXPECT_EQ(client.sentCode, "VK1-abc");
}

// A false answer is not always a failure. clear-history and unlock-end fail with a fixed text, and
// remove-rule still succeeds and says no such rule. A refused unlock prints the reason the filter
// gave in its UnlockResult.
TEST(FilterCommands, RefusalsTheClientReportsAsValues) {
    struct Case {
        std::vector<std::string> command;
        bool succeeded;
        std::string printed;
    };
    FakeFilter refusing;
    refusing.clearHistoryAnswer = false;
    refusing.endUnlockAnswer = false;
    refusing.removeRuleAnswer = false;
    refusing.unlockAnswer = {false, "This code has expired."};
    const Case cases[] = {
        {{"clear-history"}, false, "the filter refused the request"},
        {{"unlock-end"}, false, "the filter refused the request"},
        {{"remove-rule", removalID}, true, "no such rule"},
        {{"unlock", "VK1-old"}, false, "This code has expired."},
    };
    for (const auto& c : cases) {
        const auto outcome = runCommand(c.command, refusing);
        EXPECT_EQ(outcome.succeeded, c.succeeded) << c.command[0];
        EXPECT_EQ(outcome.text, c.printed) << c.command[0];
    }
}

// After a refused clear-history the command reads the status to say why. historyAllowed false
// gives the administrators reason. A managed policy not visible to the end user gives the
// organisation reason. A managed policy the user can see adds nothing.
TEST(FilterCommands, ARefusedClearHistorySaysWhy) {
    struct Case {
        const char* what;
        bool historyAllowed, managedPolicy, endUserVisible;
        std::string message;
    };
    const Case cases[] = {
        {"not an administrator", false, false, true,
         "the filter refused the request: only administrators may clear the history"},
        {"a profile that locks the user's settings", true, true, false,
         "the filter refused the request: the history is managed by your organisation"},
        {"a profile that leaves them to the user", true, true, true, "the filter refused the request"},
    };
    for (const auto& c : cases) {
        FakeFilter client;
        client.clearHistoryAnswer = false;
        client.statusValue.historyAllowed = c.historyAllowed;
        client.statusValue.managedPolicy = c.managedPolicy;
        client.statusValue.endUserVisible = c.endUserVisible;
        const auto outcome = runCommand({"clear-history"}, client);
        EXPECT_FALSE(outcome.succeeded) << c.what;
        EXPECT_EQ(outcome.text, c.message) << c.what;
    }
}

// A refusal thrown by the client reaches the outcome word for word, with no prefix. The rule files
// are valid so that managed and add-rule get as far as the call.
TEST(FilterCommands, RefusalsTheClientThrowsPassThroughUnchanged) {
    TempDir dir;
    const auto rules = dir.write("rules.json", "[]");
    const auto rule = dir.write("rule.json", TervanquilIPC::encode(sampleRule("a.example")));
    const std::vector<std::vector<std::string>> commands = {
        {"mode", "ask"}, {"policy", "30", "deny"}, {"managed", rules}, {"managed-clear"}, {"add-rule", rule},
    };
    for (const auto& command : commands) {
        FakeFilter client;
        client.refusal = "Not allowed: rules are managed by your organisation.";
        const auto outcome = runCommand(command, client);
        EXPECT_FALSE(outcome.succeeded) << command[0];
        EXPECT_EQ(outcome.text, *client.refusal) << command[0];
    }
}

// The limit is 50 when the word is missing or not a whole number, as with ten or 2.5. Zero and
// negative numbers are passed on as given, and only the first word after history counts.
TEST(FilterCommands, HistoryAsksForFiftyUnlessGivenAWholeNumber) {
    struct Case {
        std::vector<std::string> command;
        std::int64_t limit;
    };
    const Case cases[] = {
        {{"history"}, 50},
        {{"history", "20"}, 20},
        {{"history", "ten"}, 50},
        {{"history", "2.5"}, 50},
        {{"history", "0"}, 0},
        {{"history", "-3"}, -3}, // the filter answers an empty list
        {{"history", "5", "7"}, 5},
    };
    for (const auto& c : cases) {
        FakeFilter client;
        const auto outcome = runCommand(c.command, client);
        EXPECT_TRUE(outcome.succeeded);
        EXPECT_EQ(client.sentLimit, c.limit) << c.command.size();
    }
}

TEST(FilterCommands, HistoryPrintsTheRecordsInTheOrderTheFilterSendsThem) {
    FakeFilter client;
    // A fixed instant, so dates in the printed JSON can be matched as text.
    const Date now = Date(seconds(1767225600));
    client.historyValue = {sampleRecord("newest.example", now), sampleRecord("older.example", now - minutes(5))};
    // A record booked for a flood says how many flows it stands for and when the last came.
    client.historyValue[1].flowCount = 4812;
    // The flood record's last flow came one minute after its first, four minutes before now.
    client.historyValue[1].lastDate = now - minutes(4);
    const auto outcome = runCommand({"history", "5"}, client);
    ASSERT_TRUE(outcome.succeeded);
    EXPECT_EQ(outcome.text, json(client.historyValue));
    // The newest record comes first, as the filter sent it; the list is not reordered.
    EXPECT_LT(outcome.text.find("newest.example"), outcome.text.find("older.example"));
    EXPECT_NE(outcome.text.find("\"date\" : \"2026-01-01T00:00:00Z\""), std::string::npos);
    EXPECT_NE(outcome.text.find("\"flowCount\" : 4812"), std::string::npos) << outcome.text;
    EXPECT_NE(outcome.text.find("\"lastDate\" : \"2025-12-31T23:56:00Z\""), std::string::npos) << outcome.text;
    // The first and last positions of flowCount agree, so the key appears once: only the record
    // that has a count prints it.
    EXPECT_EQ(outcome.text.find("flowCount"), outcome.text.rfind("flowCount"));

}

// The note goes to standard error, which the test reads from a child. It appears only when the
// history is empty and historyAllowed is false, and it never replaces the printed list.
TEST(FilterCommands, AnEmptyHistoryKeptFromANonAdministratorIsExplainedOnStandardError) {
    struct Case {
        const char* what;
        bool historyAllowed;
        std::vector<ConnectionRecord> records;
        std::string err;
    };
    const Date now = Date(seconds(1767225600));
    const std::string note = "note: the filter shows its history to administrators only\n";
    const Case cases[] = {
        {"not an administrator", false, {}, note},
        {"an administrator with no history yet", true, {}, ""},
        {"records, whoever asks", false, {sampleRecord("a.example", now)}, ""},
    };
    for (const auto& c : cases) {
        FakeFilter client;
        client.statusValue.historyAllowed = c.historyAllowed;
        client.historyValue = c.records;
        // The lambda ends with _exit, whose status 0 means the command succeeded and printed
        // exactly the JSON of the records. _exit skips exit handlers and stream flushing in the
        // child.
        const auto ended = testing::inChild([&] {
            const auto outcome = runCommand({"history"}, client);
            ::_exit(outcome.succeeded && outcome.text == json(c.records) ? 0 : 1);
        });
        EXPECT_EQ(ended.status, 0) << c.what; // the list itself is printed as the filter sent it
        EXPECT_EQ(ended.err, c.err) << c.what;
    }
}

// Both commands print the JSON of the value the fake holds, and each makes a single call of its
// own name.
TEST(FilterCommands, StatusAndRulesPrintTheirJSON) {
    FakeFilter client;
    client.statusValue.ruleCount = 3;
    client.rulesValue = {sampleRule("a.example"), sampleRule("b.example")};
    EXPECT_EQ(runCommand({"status"}, client).text, json(client.statusValue));
    EXPECT_EQ(runCommand({"rules"}, client).text, json(client.rulesValue));
    EXPECT_EQ(client.calls, (std::vector<std::string>{"status", "rules"}));
}

// Only allow reads a number of minutes for an end time; ask ignores one. Fractions and negatives
// are kept, while words, inf and nan leave no end time.
TEST(FilterCommands, ModeWordsAndTheEndOfATimedAllow) {
    struct Case {
        std::vector<std::string> command;
        FilterMode::Kind kind;
        std::optional<double> minutesFromNow; // none: no end time
    };
    const Case cases[] = {
        {{"mode", "monitor"}, FilterMode::Kind::monitorOnly, std::nullopt},
        {{"mode", "ask", "30"}, FilterMode::Kind::ask, std::nullopt},
        {{"mode", "block"}, FilterMode::Kind::blockEverything, std::nullopt},
        {{"mode", "blocklist"}, FilterMode::Kind::blockList, std::nullopt},
        {{"mode", "allow"}, FilterMode::Kind::allowEverything, std::nullopt},
        {{"mode", "allow", "30"}, FilterMode::Kind::allowEverything, 30},
        {{"mode", "allow", "1.5"}, FilterMode::Kind::allowEverything, 1.5},
        {{"mode", "allow", "-10"}, FilterMode::Kind::allowEverything, -10},
        {{"mode", "allow", "soon"}, FilterMode::Kind::allowEverything, std::nullopt},
        {{"mode", "allow", "inf"}, FilterMode::Kind::allowEverything, std::nullopt},
        {{"mode", "allow", "nan"}, FilterMode::Kind::allowEverything, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeFilter client;
        // The command reads the clock between before and after, so its end time must fall between
        // them plus the same offset.
        const auto before = currentDate();
        const auto outcome = runCommand(c.command, client);
        const auto after = currentDate();
        const std::string shown = c.command[1] + (c.command.size() > 2 ? " " + c.command[2] : "");
        EXPECT_EQ(outcome.text, "mode set: " + c.command[1]) << shown;
        ASSERT_TRUE(client.sentMode) << shown;
        EXPECT_EQ(client.sentMode->kind, c.kind) << shown;
        ASSERT_EQ(client.sentMode->until.has_value(), c.minutesFromNow.has_value()) << shown;
        if (c.minutesFromNow) {
            // Minutes become seconds and then Date ticks: 1.5 minutes is 90 seconds from now.
            const auto offset = std::chrono::duration_cast<Date::duration>(
                std::chrono::duration<double>(*c.minutesFromNow * 60));
            EXPECT_GE(*client.sentMode->until, before + offset) << shown;
            EXPECT_LE(*client.sentMode->until, after + offset) << shown;
        }
    }
}

// A number of minutes too large for a Date clamps the end time to Date::max. That value must
// survive encode and decode as a date more than 200 years ahead. A number too far in the past
// clamps to a default-constructed Date.
TEST(FilterCommands, AnAllowBeyondTheLastDateEndsThereAndStaysWritable) {
    FakeFilter client;
    runCommand({"mode", "allow", "1e300"}, client);
    ASSERT_TRUE(client.sentMode && client.sentMode->until);
    EXPECT_EQ(*client.sentMode->until, Date::max());
    const auto back = TervanquilIPC::decode<FilterMode>(TervanquilIPC::encode(*client.sentMode));
    ASSERT_TRUE(back.until);
    // 24 × 365 × 200 hours is about two hundred years.
    EXPECT_GT(*back.until, currentDate() + std::chrono::hours(24 * 365 * 200));

    runCommand({"mode", "allow", "-1e300"}, client);
    ASSERT_TRUE(client.sentMode && client.sentMode->until);
    EXPECT_EQ(*client.sentMode->until, Date{}); // in the past: the filter asks
}

// The time-out, in seconds, is raised to 0.1 when lower or not a number, -inf included; the
// fallback word picks the Verdict.
TEST(FilterCommands, PolicyTimeoutIsAtLeastATenthOfASecond) {
    struct Case {
        std::string seconds;
        std::string word;
        double timeout;
        Verdict fallback;
    };
    const Case cases[] = {
        {"0", "deny", 0.1, Verdict::deny},
        {"-5", "deny", 0.1, Verdict::deny},
        {"nan", "allow", 0.1, Verdict::allow},
        {"-inf", "allow", 0.1, Verdict::allow},
        {"45", "allow", 45, Verdict::allow},
        {"0.25", "deny", 0.25, Verdict::deny},
    };
    for (const auto& c : cases) {
        FakeFilter client;
        const auto outcome = runCommand({"policy", c.seconds, c.word}, client);
        EXPECT_EQ(outcome.text, "policy set") << c.seconds;
        ASSERT_TRUE(client.sentPolicy) << c.seconds;
        // Exact comparison holds because each expected value is either the floor itself or the
        // number as parsed.
        EXPECT_EQ(client.sentPolicy->timeout, c.timeout) << c.seconds;
        EXPECT_EQ(client.sentPolicy->fallback, c.fallback) << c.seconds;
    }

    // An infinite time-out is refused in the command's own words before
    // anything is sent.
    for (const std::string infinite : {"inf", "1e999", "+INFINITY"}) {
        FakeFilter client;
        const auto outcome = runCommand({"policy", infinite, "deny"}, client);
        EXPECT_FALSE(outcome.succeeded) << infinite;
        EXPECT_EQ(outcome.text, "the time-out is not a finite number of seconds: " + infinite);
        EXPECT_TRUE(client.calls.empty()) << infinite;
    }
}

// managed prints the count it sent, and add-rule sends the rule as decoded, origin included.
TEST(FilterCommands, ManagedAndAddRuleSendTheFileAsDecoded) {
    TempDir dir;
    const std::vector<Rule> rules = {sampleRule("a.example"), sampleRule("b.example")};
    Rule managedRule = sampleRule("c.example");
    managedRule.origin = RuleOrigin::managed;

    FakeFilter client;
    auto outcome = runCommand({"managed", dir.write("two.json", TervanquilIPC::encode(rules))}, client);
    EXPECT_EQ(outcome.text, "managed rules set: 2");
    EXPECT_EQ(client.sentManagedRules, rules);

    outcome = runCommand({"managed", dir.write("none.json", "[]")}, client);
    EXPECT_EQ(outcome.text, "managed rules set: 0");
    EXPECT_EQ(client.sentManagedRules, std::vector<Rule>());

    outcome = runCommand({"add-rule", dir.write("one.json", TervanquilIPC::encode(managedRule))}, client);
    EXPECT_EQ(outcome.text, "rule added");
    EXPECT_EQ(client.sentRule, managedRule); // the filter, not the command, decides the origin

    // The rules are not fetched first: near the file's limit the list takes
    // longer than the command waits.
    client.rulesValue = {managedRule};
    // Cleared so that the check below sees only the second add-rule's calls.
    client.calls.clear();
    outcome = runCommand({"add-rule", dir.write("again.json", TervanquilIPC::encode(managedRule))}, client);
    EXPECT_EQ(outcome.text, "rule added");
    EXPECT_EQ(client.calls, std::vector<std::string>{"addRule"});
}

// What the commands say of a rule file beyond what they read: the limit.
constexpr const char* kTooLarge = "is larger than 64 MiB (67108864 bytes), the largest call the filter takes.";

TEST(FilterCommands, ManagedAndAddRuleSendNothingForAnUnreadableFile) {
    TempDir dir;
    const auto missing = (dir.path() / "missing.json").string();
    const auto list = dir.write("list.json", "[]");
    const auto garbage = dir.write("garbage.json", "{\"id\": ");
    const auto huge = dir.write("huge.json", "");
    // Grows the empty file to one byte past ruleFileLimit, so its size alone marks it too large.
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(ruleFileLimit) + 1), 0);
    struct Case {
        std::vector<std::string> command;
        std::string mentions;
    };
    const Case cases[] = {
        {{"managed", missing}, "missing.json"},
        {{"add-rule", missing}, "missing.json"},
        {{"managed", garbage}, ""},
        {{"add-rule", list}, ""}, // a list where one rule belongs
        {{"managed", dir.path().string()}, "Is a directory"},
        // Read no further than a rule file can be: a file known too large
        // at once, a device without end as it comes.
        {{"add-rule", huge}, kTooLarge},
        {{"managed", "/dev/zero"}, kTooLarge},
        {{"add-rule", "/dev/zero"}, kTooLarge},
        {{"simulate", "/dev/zero"}, kTooLarge},
    };
    for (const auto& c : cases) {
        FakeFilter client;
        const auto outcome = runCommand(c.command, client);
        EXPECT_FALSE(outcome.succeeded) << c.command[1];
        EXPECT_FALSE(outcome.text.empty()) << c.command[1];
        // find of an empty string returns 0, so cases with nothing to mention only require some
        // message.
        EXPECT_NE(outcome.text.find(c.mentions), std::string::npos) << outcome.text;
        EXPECT_TRUE(client.calls.empty()) << c.command[1];
    }
}

// A rule list the filter takes in one call is read whole, up to the last
// byte of that call's limit; one byte more is refused with the limit named.
TEST(FilterCommands, ARuleFileIsReadUpToTheLargestCallTheFilterTakes) {
    // Ties the file limit to the largest change call at compile time, so the boundary tested here
    // is the call's.
    static_assert(ruleFileLimit == TervanquilIPC::largestChangeCall);
    TempDir dir;
    const std::vector<Rule> rules{sampleRule("a.example"), sampleRule("b.example")};
    const std::string list = TervanquilIPC::encode(rules);
    // Builds a file of exactly size bytes by inserting spaces before the list's last character;
    // size must be at least the list's own length.
    const auto padded = [&](std::size_t size) {
        // White space between the list's elements, as a pretty-printed file has.
        std::string text = list;
        text.insert(text.size() - 1, std::string(size - list.size(), ' '));
        return dir.write("list-" + std::to_string(size) + ".json", text);
    };
    for (const std::size_t size : {ruleFileLimit, ruleFileLimit + 1}) {
        SCOPED_TRACE(size);
        const auto path = padded(size);
        ASSERT_EQ(std::filesystem::file_size(path), size);
        // simulate reads the same file. Within the limit, only the absence of the size message is
        // checked for it, while managed must also send the decoded rules.
        for (const char* command : {"managed", "simulate"}) {
            FakeFilter client;
            const auto outcome = runCommand({command, path}, client);
            if (size <= ruleFileLimit) {
                EXPECT_EQ(outcome.text.find("larger than"), std::string::npos) << command << ": " << outcome.text;
                if (std::string_view(command) == "managed") {
                    EXPECT_TRUE(outcome.succeeded) << outcome.text;
                    EXPECT_EQ(client.sentManagedRules, rules);
                }
            } else {
                EXPECT_FALSE(outcome.succeeded) << command;
                EXPECT_NE(outcome.text.find(kTooLarge), std::string::npos) << command << ": " << outcome.text;
                EXPECT_TRUE(client.calls.empty()) << command;
            }
        }
        // Each file is removed before the next is written, so two files of about 64 MiB are never
        // on disk at once.
        std::filesystem::remove(path);
    }
}

// The call is not the file: every "/" of the rules is sent as "\/". A file
// within the limit whose call would pass it is refused before anything is
// sent, with the call named, not the file: one of exactly the limit, and one
// of half of it that is all slashes.
TEST(FilterCommands, ARuleFileWhoseCallWouldPassTheFiltersLimitIsRefusedByTheCall) {
    TempDir dir;
    // A rule (or a list of one) whose note is all slashes, written as a
    // person would, unescaped, to `size` bytes exactly.
    const auto slashed = [&](const std::string& name, bool list, std::size_t size) {
        Rule rule = sampleRule("a.example");
        // Encodes the rule, or a list holding it, then drops each backslash that comes just before
        // a slash, giving the text as a person would write it.
        const auto file = [&] {
            const std::string text = list ? TervanquilIPC::encode(std::vector<Rule>{rule}) : TervanquilIPC::encode(rule);
            std::string unescaped;
            for (std::size_t i = 0; i < text.size(); ++i)
                if (!(text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '/')) unescaped += text[i];
            return unescaped;
        };
        // A one-slash note first measures the text around it. If that text is N bytes, a note of
        // size − N + 1 slashes makes the file exactly size bytes.
        rule.note = "/";
        rule.note = std::string(size - file().size() + 1, '/');
        return dir.write(name, file());
    };
    struct Case {
        std::string command;
        std::string path;
    };
    // 34u << 20 is 35,651,584 bytes, nearly all slashes. Doubled on sending, they pass 67,108,864
    // bytes, though the file is only a little over half of that.
    const Case cases[] = {
        {"managed", slashed("exact.json", true, ruleFileLimit)},
        {"managed", slashed("half.json", true, 34u << 20)},
        {"add-rule", slashed("rule.json", false, ruleFileLimit)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Both bounds hold in every case: the file fits the limit and is at least 34 MiB, so only
        // the escaping pushes the call over.
        ASSERT_LE(std::filesystem::file_size(c.path), ruleFileLimit);
        ASSERT_GE(std::filesystem::file_size(c.path), 34u << 20);
        FakeFilter client;
        const auto outcome = runCommand({c.command, c.path}, client);
        EXPECT_FALSE(outcome.succeeded);
        // The message names the path and the call, not the file's own size.
        EXPECT_EQ(outcome.text, "The rules of \"" + c.path + "\" make a call of more than 64 MiB (67108864 bytes), "
                                "the largest the filter takes (sent to the filter, every \"/\" in them is written "
                                "as \"\\/\").");
        // Nothing was sent, so the refusal comes from the command before any call.
        EXPECT_TRUE(client.calls.empty());
        std::filesystem::remove(c.path);
    }
}

} // namespace
} // namespace tervanquil::CLI

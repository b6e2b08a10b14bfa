/*
 * Checks DaemonArguments::parse against tables of argument words paired with a
 * development-environment flag. Accepted lists must equal an expected DaemonArguments, and refused
 * ones must give std::nullopt. Each failure names its words through shown().
 */
#include "Filter/DaemonArguments.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tervanquil {
namespace {

// Brackets every word, so {"--data-dir", ""} prints as "[--data-dir][]" and an empty word stays
// visible in a failure message.
std::string shown(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) out += "[" + word + "]";
    return out;
}

TEST(DaemonArguments, ReadsTheOptionsAndWhetherItRunsInDevelopmentMode) {
    struct Case {
        std::vector<std::string> words;
        bool devEnvironment;
        DaemonArguments expected;
    };
    // Per these cases, development mode comes from the environment or from --simulate alone. In
    // development mode without --data-dir the directory is /var/lib/tervanquil, while no words
    // outside it give the default DaemonArguments.
    const Case cases[] = {
        {{}, false, DaemonArguments{}},
        {{"--data-dir", "/srv/t"}, false, DaemonArguments{"/srv/t", {}, {}, false}},
        {{}, true, DaemonArguments{"/var/lib/tervanquil", {}, {}, true}},
        // A simulation is development mode by itself, and may name a profile.
        {{"--simulate", "f.jsonl", "--managed-preferences", "p.plist", "--data-dir", "d"},
         false,
         DaemonArguments{"d", "f.jsonl", "p.plist", true}},
        {{"--managed-preferences", "p.plist"}, true, DaemonArguments{"/var/lib/tervanquil", {}, "p.plist", true}},
        // The last of a repeated option counts.
        {{"--data-dir", "a", "--data-dir", "b"}, false, DaemonArguments{"b", {}, {}, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DaemonArguments::parse(c.words, c.devEnvironment), c.expected) << shown(c.words);
    }
}

// Each case is parsed with the development flag off. The refusals are a missing value, an empty
// value, an unknown option, a stray word anywhere, and a profile outside development mode.
TEST(DaemonArguments, RefusesWhatDoesNotParse) {
    const std::vector<std::vector<std::string>> cases{
        {"--simulate"},
        {"--data-dir"},
        {"--data-dir", ""},
        {"--frobnicate", "x"},
        {"extra"},
        {"--data-dir", "d", "extra"},
        // Another profile only in development mode.
        {"--managed-preferences", "/tmp/profile.plist"},
    };
    for (const auto& words : cases) EXPECT_EQ(DaemonArguments::parse(words, false), std::nullopt) << shown(words);
}

} // namespace
} // namespace tervanquil

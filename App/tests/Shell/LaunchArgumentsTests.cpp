/*
 * Checks that LaunchArguments::parse turns argument lists into the expected field values, that
 * asking for dark wins over light, and that demoQuestions yields its questions in a fixed order.
 * Each case in the table compares the whole parsed value against one built from defaults, so any
 * field set by mistake also fails the case.
 */
#include "TervanquilApp/Shell/LaunchArguments.hpp"

#include <gtest/gtest.h>

namespace tervanquil {
namespace {

// Starts from a default LaunchArguments and lets the callback set only the fields a case expects,
// so every field it leaves alone must still parse to its default.
LaunchArguments with(void (*set)(LaunchArguments&)) {
    LaunchArguments expected;
    set(expected);
    return expected;
}

TEST(LaunchArguments, EachArgumentOfTheTable) {
    struct Case {
        std::vector<std::string> arguments;
        LaunchArguments expected;
    };
    // An empty argument list must parse to exactly the default value, which is the baseline every
    // other case differs from.
    const Case cases[] = {
        {{}, {}},
        {{"--light"}, with([](LaunchArguments& a) { a.light = true; })},
        {{"--dark"}, with([](LaunchArguments& a) { a.dark = true; })},
        {{"--show", "settings"}, with([](LaunchArguments& a) { a.show = "settings"; })},
        {{"--demo-data", "--show", "main"}, with([](LaunchArguments& a) {
             a.demoData = true;
             a.show = "main";
         })},
        // Only the first --show counts, and one without a value opens nothing.
        {{"--show", "about", "--show", "main"}, with([](LaunchArguments& a) { a.show = "about"; })},
        {{"--dark", "--show"}, with([](LaunchArguments& a) { a.dark = true; })},
        {{"--demo-detail"}, with([](LaunchArguments& a) { a.demoDetail = true; })},
        {{"--demo-many"}, with([](LaunchArguments& a) { a.demoMany = true; })},
        {{"--demo-prompt", "--demo-conflict"}, with([](LaunchArguments& a) {
             a.demoPrompt = true;
             a.demoConflict = true;
         })},
        // A snapshot is taken only of demo data.
        {{"--snapshot", "/tmp/x.png"}, {}},
        {{"--demo-data", "--snapshot", "/tmp/x.png"}, with([](LaunchArguments& a) {
             a.demoData = true;
             a.snapshot = "/tmp/x.png";
         })},
        {{"--demo-data", "--snapshot"}, with([](LaunchArguments& a) { a.demoData = true; })},
        {{"--select-first", "--open-preview", "--run-preview"}, with([](LaunchArguments& a) {
             a.selectFirst = true;
             a.openPreview = true;
             a.runPreview = true;
         })},
        // Whole, case-sensitive arguments only.
        {{"--Dark", "--show=main", "-light"}, {}},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Joins the arguments with a trailing space each, e.g. "--dark --show ", so a failing
        // expectation names the case that failed.
        for (const auto& argument : c.arguments) shown += argument + " ";
        EXPECT_EQ(LaunchArguments::parse(c.arguments), c.expected) << shown;
    }
}

TEST(LaunchArguments, DarkWinsOverLight) {
    // Both flags are set here, yet wantsLight must still be false once dark is asked for.
    const auto both = LaunchArguments::parse({"--light", "--dark"});
    EXPECT_TRUE(both.wantsDark());
    EXPECT_FALSE(both.wantsLight());
    EXPECT_TRUE(LaunchArguments::parse({"--light"}).wantsLight());
}

TEST(LaunchArguments, DemoQuestionsComeInOrderAndConflictOnlyWithAPrompt) {
    // A conflict without a prompt adds no question at all.
    EXPECT_TRUE(LaunchArguments::parse({"--demo-conflict"}).demoQuestions().empty());

    const auto questions = LaunchArguments::parse({"--demo-prompt", "--demo-many", "--demo-conflict"}).demoQuestions();
    // Prompt plus many plus conflict gives five questions; only the last, index 4, is the
    // conflict.
    ASSERT_EQ(questions.size(), 5u);
    const std::vector<std::string> apps{"firefox-esr", "thunderbird", "syncthing", "firefox-esr", "firefox-esr"};
    for (std::size_t i = 0; i < questions.size(); ++i) {
        EXPECT_EQ(questions[i].app, apps[i]) << i;
        EXPECT_EQ(questions[i].conflict, i == 4) << i;
    }
    // With the prompt alone, its first question carries no conflict.
    EXPECT_FALSE(LaunchArguments::parse({"--demo-prompt"}).demoQuestions().at(0).conflict);
}

} // namespace
} // namespace tervanquil

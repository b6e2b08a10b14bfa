/*
 * Checks PollCadence with its default intervals, and rulesMissingFrom. takeNextPoll takes the
 * number of watchers and says whether the poll is full; pause takes the same number and gives the
 * wait before the next poll.
 */
#include "TervanquilApp/FilterModel/PollCadence.hpp"

#include <gtest/gtest.h>

namespace tervanquil {
namespace {

TEST(PollCadence, FirstAndEveryFifthPollAreFullWhileNothingWatches) {
    PollCadence cadence;
    std::vector<bool> full;
    // Eleven unwatched polls are full at positions 1, 6 and 11, and the pause with no watchers is
    // 5 s.
    for (int i = 0; i < 11; ++i) full.push_back(cadence.takeNextPoll(0));
    EXPECT_EQ(full, (std::vector<bool>{true, false, false, false, false, true, false, false, false, false, true}));
    EXPECT_EQ(cadence.pause(0), std::chrono::seconds(5));
    EXPECT_EQ(cadence.answerTimeout(), std::chrono::seconds(10));
}

TEST(PollCadence, EveryPollIsFullAndQuickerWhileWatched) {
    PollCadence cadence;
    // The first poll is taken unwatched. After that, with one watcher, each poll is full whatever
    // its position.
    cadence.takeNextPoll(0);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(cadence.takeNextPoll(1));
    // With watchers, the pause is 2 s instead of 5 s.
    EXPECT_EQ(cadence.pause(2), std::chrono::seconds(2));
}

Rule rule(const std::string& app, Verdict verdict) {
    Rule made;
    made.id = UUID::random();
    made.app = AppMatch::identifier(app);
    made.verdict = verdict;
    return made;
}

TEST(RulesMissingFrom, KeepsOtherVerdictsAndCopiesDropsPresentOnes) {
    const std::vector<Rule> current{rule("org.example.mail", Verdict::allow)};
    const Rule otherVerdict = rule("org.example.mail", Verdict::deny);
    const Rule present = rule("org.example.mail", Verdict::allow); // another id, same target and verdict
    const Rule fresh = rule("org.example.chat", Verdict::allow);
    // A rule with the same app and verdict as a current rule is dropped whatever its id, while
    // another verdict for that app is kept. The repeated fresh rule stays twice, so duplicates
    // among the new rules are not merged.
    const auto missing = rulesMissingFrom(current, {otherVerdict, present, fresh, fresh});
    EXPECT_EQ(missing, (std::vector<Rule>{otherVerdict, fresh, fresh}));
}

} // namespace
} // namespace tervanquil

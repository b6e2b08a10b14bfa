#pragma once

#include <chrono>
#include <vector>

#include "TervanquilCore/Model/Rule.hpp"

namespace tervanquil {

// When the filter model asks the filter, and how much. The status is cheap
// and asked at every poll; all rules and the newest records are asked only
// at the first poll, every fifth one, and at every poll while a view shows
// live data. Intervals are injectable so tests need not wait for them.
class PollCadence {
public:
    struct Intervals {
        std::chrono::milliseconds idle{5000};
        std::chrono::milliseconds watched{2000};
        // A poll still unanswered after this long marks the filter
        // unreachable: the connection itself has no time-out.
        std::chrono::milliseconds answerTimeout{10000};
        int fullEvery = 5;
        // How often a running capture is followed.
        std::chrono::milliseconds capture{1000};
    };

    PollCadence() = default;
    explicit PollCadence(Intervals intervals) : intervals_(intervals) {}

    // Whether the poll about to start is a full one; counts it.
    bool takeNextPoll(int watchers);
    // The pause after a poll, read once it has finished.
    std::chrono::milliseconds pause(int watchers) const { return watchers > 0 ? intervals_.watched : intervals_.idle; }
    std::chrono::milliseconds answerTimeout() const { return intervals_.answerTimeout; }
    std::chrono::milliseconds captureInterval() const { return intervals_.capture; }

private:
    Intervals intervals_;
    long tick_ = 0;
};

// The newest records the model keeps.
inline constexpr std::int64_t historyWindow = 500;

// The rules of `wanted`, in order, that `current` has neither with the same
// target and the same verdict. Copies within `wanted` are all kept: it is
// compared with `current` only.
std::vector<Rule> rulesMissingFrom(const std::vector<Rule>& current, const std::vector<Rule>& wanted);

// The standard rules of `defaults` that `current` no longer holds, for
// "Restore Default Rules": each rule of `current` stands for one default at
// most, so of two defaults with one target (Tervanquil and its filter come
// from one package here) the one the user removed comes back. A rule with
// the default's note is paired first, so the one brought back is the one
// removed, whichever of the two it was.
std::vector<Rule> defaultRulesMissingFrom(const std::vector<Rule>& current, const std::vector<Rule>& defaults);

} // namespace tervanquil

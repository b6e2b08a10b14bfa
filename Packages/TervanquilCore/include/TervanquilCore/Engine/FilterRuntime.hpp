#pragma once

#include "TervanquilCore/Engine/PromptPolicy.hpp"
#include "TervanquilCore/Model/FilterEngine.hpp"
#include "TervanquilCore/Model/RuleIndex.hpp"

#include <OrvCore/Locked.hpp>
#include <OrvCore/TimeSource.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tervanquil {

// The decision state the flow callbacks decide from, on their own threads,
// without waiting for the coordinator. The coordinator is its only writer and
// changes one field per lock hold; the lock is held only to copy or store a
// field, never while calling out.
class FilterRuntime {
public:
    // Starts monitor-only, without rules, with the default prompt policy, no
    // unlock window, prompts enabled and the lifeline on. The unlock window
    // is measured on the uptime of `time` (empty: the system's).
    explicit FilterRuntime(std::shared_ptr<const orv::TimeSource> time = nullptr);
    FilterRuntime(const FilterRuntime&) = delete;
    FilterRuntime& operator=(const FilterRuntime&) = delete;

    FilterMode mode() const;
    std::vector<Rule> rules() const;
    PromptPolicy policy() const;
    std::optional<double> unlockedUntil() const; // seconds of the uptime clock
    bool promptsEnabled() const;
    // Counts the writes below that change something. A verdict remembered together with the count
    // read before deciding holds only while the count is unchanged: any
    // change of rules, mode, policy, unlock window, prompts or lifeline may
    // decide the same flow otherwise.
    std::uint64_t generation() const;

    // Writers store what they are given, unchecked.
    void update(FilterMode mode);
    void update(std::vector<Rule> rules); // indexes the list before storing it
    // The rule store's lists in rank order, indexed where they are: the
    // runtime shares them with the store instead of holding a copy.
    void updateShared(std::vector<RuleIndex::SharedRules> lists);
    void update(PromptPolicy policy);
    void updateUnlockedUntil(std::optional<double> until); // absent closes the window
    void updatePromptsEnabled(bool enabled);
    void updateLifeline(bool on);

    // While the unlock window is open (uptime strictly before its end) every
    // flow is allowed; otherwise the per-mode decision applies. `now` is the
    // wall clock, the window is measured on the uptime clock.
    Decision decide(const Flow& flow, Date now) const;

private:
    struct State {
        FilterMode mode = FilterMode::monitorOnly();
        // Writers replace the whole list, so a decision shares it instead of
        // copying the rules one by one. The list is indexed when it is
        // stored, never on the flow path.
        std::shared_ptr<const RuleIndex> rules = std::make_shared<const RuleIndex>(std::vector<Rule>{});
        PromptPolicy policy;
        std::optional<double> unlockedUntil;
        bool promptsEnabled = true;
        bool lifeline = true;
    };

    void changed();

    mutable orv::Locked<State> state_{State{}};
    std::atomic<std::uint64_t> generation_{0};
    const std::shared_ptr<const orv::TimeSource> time_;
};

} // namespace tervanquil

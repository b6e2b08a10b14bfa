#pragma once

#include "TervanquilCore/Model/KnownApp.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tervanquil {

// The whole-application setting shown for a catalogue entry.
enum class AppSetting { none, allow, deny };

// 0, 1, 2: an ordering key for sorting entries by setting.
int rank(AppSetting setting);

// A batch of rule edits for the filter: remove these, then add those.
struct RuleChange {
    std::vector<UUID> remove;
    std::vector<Rule> add;

    bool isEmpty() const { return remove.empty() && add.empty(); }

    bool operator==(const RuleChange&) const = default;
};

// The rule arithmetic behind per-application settings. Nothing here changes
// rules: the caller sends the change to the filter. Managed and baseline
// rules are never touched.
namespace ApplicationRules {

AppSetting setting(const KnownApp& app, const std::vector<Rule>& rules);
// The short note beside an entry; may be empty.
std::string note(const KnownApp& app, const std::vector<Rule>& rules);
// Replaces the owned rule with one for the new setting (none for `none`).
RuleChange apply(AppSetting setting, const KnownApp& app, const std::vector<Rule>& rules);
// A whole-application rule for a while or for the running instances only;
// nothing for until-the-app-quits without process ids.
std::optional<RuleChange> set(Verdict verdict, const RuleDuration& duration, const std::vector<std::int32_t>& pids,
                              const KnownApp& app, const std::vector<Rule>& rules);
// Removes every user rule that names the entry.
RuleChange clear(const KnownApp& app, const std::vector<Rule>& rules);
// One rule per signing team of the given entries, replacing earlier ones.
RuleChange setDeveloper(Verdict verdict, const std::vector<KnownApp>& apps, const std::vector<Rule>& rules);

} // namespace ApplicationRules

} // namespace tervanquil

// The rules: reading them, the user's changes and the managed rules.

#include "XPCSession/Session.hpp"

#include <TervanquilCore/Model/Rule.hpp>
#include <TervanquilCore/Model/TervanquilIPC.hpp>

#include <functional>

namespace tervanquil {

std::optional<std::string> Refusal::oversized(const Rule& rule) {
    if (rule.note && rule.note->size() > largestNote) {
        return "The rule was refused: its note is " + std::to_string(rule.note->size()) + " bytes long, more than the " +
               std::to_string(largestNote) + " bytes a note may have.";
    }
    const auto encoded = TervanquilIPC::encode(rule);
    if (encoded.size() > largestRule) {
        return "The rule was refused: it is " + std::to_string(encoded.size()) + " bytes long, more than the " +
               std::to_string(largestRule) + " bytes a rule may have.";
    }
    return std::nullopt;
}

namespace {

// The first rule of `rules` beyond the limits, as the refusal says it.
std::optional<std::string> firstOversized(const std::vector<Rule>& rules) {
    for (const auto& rule : rules) {
        if (auto why = Refusal::oversized(rule)) return why;
    }
    return std::nullopt;
}


using Answered = XPCWire::FlagAndReason::Type;

// A change of the user's rules: refused with an audit line while a profile
// locks them; when the change throws, YES with a note for one in force whose
// file could not be saved yet, else NO with the reason; NO, for an update or
// a removal, when it changed nothing, with `unchanged` as the reason (none
// for a removal: a rule that is already gone is no refusal).
asio::awaitable<Answered> ruleChangeTask(SharedPtr shared, std::string refusal, std::string unchanged,
                                         std::function<asio::awaitable<bool>()> change) {
    auto& coordinator = shared->parts->coordinator;
    const bool locked = co_await coordinator.userRulesLocked();
    if (locked) {
        co_await coordinator.auditRefusal(std::move(refusal));
        co_return Refusal::because(Refusal::rulesManaged);
    }
    bool changed = false;
    std::exception_ptr failure;
    try {
        changed = co_await change();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return Refusal::fromFailure(failure);
    co_return changed ? Refusal::done() : Answered{false, std::move(unchanged)};
}

asio::awaitable<bool> addThenConfirm(SharedPtr shared, Rule rule) {
    co_await shared->parts->coordinator.add(std::move(rule));
    co_return true;
}

asio::awaitable<Answered> setManagedRulesTask(SharedPtr shared, std::vector<Rule> rules) {
    auto& coordinator = shared->parts->coordinator;
    bool replaced = false;
    std::exception_ptr failure;
    try {
        replaced = co_await coordinator.setManagedRules(std::move(rules));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return Refusal::fromFailure(failure);
    if (!replaced) {
        co_await coordinator.auditRefusal("replace the managed rules");
        co_return Refusal::because(Refusal::rulesManaged);
    }
    co_return Refusal::done();
}

} // namespace

// The list goes as its descriptor puts it (its JSON as bytes), from the one
// encoding every listing of the same rules shares: callers who list together,
// or leave their replies unread, hold one list between them, not one each.
void FilterXPCService::Session::listRules(const Call&, ArgumentOf<Op::listRules>, AnswerTo<Op::listRules> answer) {
    asio::co_spawn(shared_->executor, shared_->parts->coordinator.encodedRules(),
                   [answer = std::move(answer)](std::exception_ptr error,
                                                std::shared_ptr<const std::vector<std::uint8_t>> encoded) {
                       if (!error && encoded) answer.encoded({platformkit::SharedBytes(std::move(encoded))});
                   });
}

void FilterXPCService::Session::addRule(const Call&, Rule rule, AnswerTo<Op::addRule> answer) {
    if (auto why = Refusal::oversized(rule)) return answer(Refusal::because(*why));
    // A rule the application adds is never a managed one.
    if (rule.origin == RuleOrigin::managed) rule.origin = RuleOrigin::user;
    auto change = [shared = shared_, rule = std::move(rule)] { return addThenConfirm(shared, rule); };
    spawn(shared_, std::move(answer), ruleChangeTask(shared_, "add a rule", "", std::move(change)));
}

void FilterXPCService::Session::updateRule(const Call&, Rule rule, AnswerTo<Op::updateRule> answer) {
    if (auto why = Refusal::oversized(rule)) return answer(Refusal::because(*why));
    // An update that replaced nothing (no such rule, or a managed one) is
    // not reported as done.
    auto change = [shared = shared_, rule = std::move(rule)] { return shared->parts->coordinator.update(rule); };
    spawn(shared_, std::move(answer),
          ruleChangeTask(shared_, "change a rule", "The rule was not changed: the filter has no such rule of yours.",
                         std::move(change)));
}

void FilterXPCService::Session::removeRule(const Call&, UUID id, AnswerTo<Op::removeRule> answer) {
    auto change = [shared = shared_, id] { return shared->parts->coordinator.removeRule(id); };
    spawn(shared_, std::move(answer), ruleChangeTask(shared_, "remove a rule", "", std::move(change)));
}

asio::awaitable<std::optional<Answered>> FilterXPCService::Session::managedRulesLocked() {
    auto& coordinator = shared_->parts->coordinator;
    if (!co_await coordinator.managedRulesLocked()) co_return std::nullopt;
    co_await coordinator.auditRefusal("replace the managed rules");
    co_return Refusal::because(Refusal::rulesManaged);
}

void FilterXPCService::Session::setManagedRules(const Call&, std::vector<Rule> rules,
                                                AnswerTo<Op::setManagedRules> answer) {
    if (auto why = firstOversized(rules)) return answer(Refusal::because(*why));
    spawn(shared_, std::move(answer), setManagedRulesTask(shared_, std::move(rules)));
}

} // namespace tervanquil

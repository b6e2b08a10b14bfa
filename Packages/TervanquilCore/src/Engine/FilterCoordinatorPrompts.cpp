#include "TervanquilCore/Engine/FilterCoordinator.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace tervanquil {

// One question being put to the user, shared by every flow with its key.
// The timer never fires: cancelling it wakes the waiters once the outcome
// is in.
struct FilterCoordinator::PromptTask {
    PromptTask(const ActorStrand& strand, Flow flow)
        : flow(std::move(flow)), done(strand, asio::steady_timer::time_point::max()),
          settled(strand, asio::steady_timer::time_point::max()) {}

    const Flow flow; // the first of its flows: the key's flows are decided alike
    asio::steady_timer done;
    std::optional<Resolution> outcome;
    // Cancelled when a change of rules, mode, profile or unlock decides the
    // flow while its question is open: the question is withdrawn, and the
    // flows take that decision instead of an answer to a question that no
    // longer stands.
    asio::steady_timer settled;
    std::optional<Resolution> settledBy;
};

// Cancelled once, when the daemon stops: it ends every question still open.
struct FilterCoordinator::QuestionsEnd {
    explicit QuestionsEnd(const ActorStrand& strand) : timer(strand, asio::steady_timer::time_point::max()) {}

    asio::steady_timer timer;
    bool ended = false;
};

FilterCoordinator::PromptKey FilterCoordinator::PromptKey::of(const Flow& flow) {
    const Destination& d = flow.destination;
    return PromptKey{flow.process.appKey(), d.host ? *d.host : d.address ? *d.address : std::string(), d.port,
                     flow.transport};
}

size_t FilterCoordinator::PromptKeyHash::operator()(const PromptKey& key) const noexcept {
    size_t seed = std::hash<std::string>{}(key.app);
    hashCombine(seed, key.destination);
    hashCombine(seed, key.port);
    hashCombine(seed, key.transport);
    return seed;
}

asio::awaitable<std::int64_t> FilterCoordinator::pendingPrompts() {
    return runOn(strand_, [this] { return static_cast<std::int64_t>(inFlight_.size()); });
}

asio::awaitable<void> FilterCoordinator::endQuestions() {
    return runOn(strand_, [this] {
        if (!questionsEnd_) questionsEnd_ = std::make_shared<QuestionsEnd>(strand_);
        questionsEnd_->ended = true;
        questionsEnd_->timer.cancel();
    });
}

asio::awaitable<FilterCoordinator::Resolution> FilterCoordinator::resolve(Flow flow,
                                                                         std::optional<std::vector<Rule>>) {
    // The conflicting rules are not used: the question carries those of a
    // fresh decision, made when it is put.
    return asio::co_spawn(strand_, resolveHere(std::move(flow)), asio::use_awaitable);
}

asio::awaitable<FilterCoordinator::Resolution> FilterCoordinator::resolveHere(Flow flow) {
    const PromptKey key = PromptKey::of(flow);
    std::shared_ptr<PromptTask> task;
    if (auto it = inFlight_.find(key); it != inFlight_.end()) {
        task = it->second;
    } else {
        task = std::make_shared<PromptTask>(strand_, flow);
        inFlight_.emplace(key, task);
        asio::co_spawn(strand_, ask(flow, task), [this, key, task](std::exception_ptr failure, Resolution outcome) {
            // A question that broke off got no answer: the flows waiting for
            // it take the fallback, as after a time-out, rather than the
            // empty outcome that comes with the failure.
            if (failure) outcome = unanswered(failure);
            task->outcome = outcome;
            // Only this question's own entry: a newer question for the same
            // key may already stand in its place.
            if (auto it = inFlight_.find(key); it != inFlight_.end() && it->second == task) inFlight_.erase(it);
            task->done.cancel();
        });
    }
    while (!task->outcome) co_await task->done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));

    const Resolution outcome = *task->outcome;
    // After the flows decided while the question was open.
    takeIntake();
    bookNow(flow, outcome.verdict, outcome.reason, std::nullopt);
    co_return outcome;
}

FilterCoordinator::Resolution FilterCoordinator::unanswered(const std::exception_ptr& failure) {
    std::string why = "unknown failure";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        why = error.what();
    } catch (...) {
    }
    const Verdict fallback = runtime_->policy().fallback;
    audit(AuditEvent::Level::warning, "question failed without an answer, fallback " +
                                          std::string(fallback == Verdict::allow ? "allow" : "deny") +
                                          " applied: " + why);
    return Resolution{fallback, Reason::promptTimeout()};
}

void FilterCoordinator::reconsiderQuestions() {
    for (const auto& [key, task] : inFlight_) {
        if (task->outcome || task->settledBy) continue;
        const Decision decision = runtime_->decide(task->flow, time_->now());
        if (decision.kind != Decision::Kind::verdict) continue;
        task->settledBy = Resolution{decision.verdict, decision.reason};
        task->settled.cancel();
    }
}

asio::awaitable<FilterCoordinator::Resolution> FilterCoordinator::ask(Flow flow, std::shared_ptr<PromptTask> task) {
    using namespace asio::experimental::awaitable_operators;

    const PromptPolicy policy = runtime_->policy();
    const Verdict fallback = policy.fallback;
    const Decision decision = runtime_->decide(flow, time_->now());
    // A rule, a mode or an unlock may have settled the flow while it waited.
    if (decision.kind == Decision::Kind::verdict) co_return Resolution{decision.verdict, decision.reason};
    if (!runtime_->promptsEnabled()) co_return Resolution{fallback, Reason::managedNoPrompt()};
    // Nobody would see the answer of a daemon that is going.
    if (!questionsEnd_) questionsEnd_ = std::make_shared<QuestionsEnd>(strand_);
    const auto end = questionsEnd_;
    if (end->ended) co_return Resolution{fallback, Reason::promptTimeout()};

    PromptRequest request{flow, std::nullopt, policy.timeout, fallback};
    if (decision.kind == Decision::Kind::conflict) request.conflictingRules = decision.rules;

    std::optional<PromptReply> reply;
    try {
        // Whichever ends first wins and the other is cancelled: an answer that
        // comes after the time-out is never seen.
        auto outcome = co_await (prompter_->ask(std::move(request)) || time_->sleep(policy.timeout) ||
                                 end->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                                 task->settled.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        if (outcome.index() == 0) reply = std::get<0>(std::move(outcome));
        if (outcome.index() == 3 && task->settledBy) co_return *task->settledBy;
    } catch (const std::exception&) {
        // A timer that cannot be armed ends the wait as a time-out would.
    }
    if (!reply) co_return Resolution{fallback, Reason::promptTimeout()};
    if (reply->appAbsent) {
        co_return Resolution{managed_.isConfigured ? fallback : Verdict::allow, Reason::noPromptApp()};
    }
    if (!reply->answer) co_return Resolution{fallback, Reason::promptTimeout()};

    const PromptAnswer answer = *reply->answer;
    const Resolution answered{answer.verdict, Reason::promptAnswer()};
    auto rule = answer.makeRule(flow, time_->now());
    if (!rule) co_return answered;
    try {
        co_await rules_->add(*rule);
    } catch (const std::exception&) {
        // The user's answer still decides this flow.
    }
    co_await refreshRulesHere();
    if (rule->duration.kind == RuleDuration::Kind::untilAppQuits && sessionRuleHandler_) {
        sessionRuleHandler_(rule->duration.pid);
    }
    co_return answered;
}

} // namespace tervanquil

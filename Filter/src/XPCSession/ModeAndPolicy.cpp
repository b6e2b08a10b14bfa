// The filter's status, its mode and its prompt policy.

#include "XPCSession/Session.hpp"

namespace tervanquil {

namespace {

// Free functions rather than coroutine lambdas: g++ 12 destroys a coroutine
// lambda's captures twice when the frame is spawned. Every await stands in a
// plain `auto x = co_await ...;` statement, the one form g++ 12 compiles
// reliably.

asio::awaitable<ResultOf<Op::status>> statusTask(SharedPtr shared, bool appConnected, bool administrator) {
    auto status = co_await shared->parts->coordinator.status(appConnected, shared->parts->version);
    status.historyAllowed = administrator;
    co_return status;
}

// The coordinator refuses a mode only where the profile forces another. A
// change in force whose file the disk could not take is a yes with a note.
asio::awaitable<ResultOf<Op::setMode>> setModeTask(SharedPtr shared, FilterMode mode) {
    bool changed = false;
    std::exception_ptr failure;
    try {
        changed = co_await shared->parts->coordinator.setMode(std::move(mode));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return Refusal::fromFailure(failure);
    co_return changed ? Refusal::done() : Refusal::because(Refusal::settingManaged);
}

asio::awaitable<ResultOf<Op::setPolicy>> setPolicyTask(SharedPtr shared, PromptPolicy policy) {
    // The coordinator ignores the change while a profile hides the
    // application (also during an unlock that shows it); a change that did
    // not take effect is no success.
    bool changed = false;
    std::exception_ptr failure;
    try {
        changed = co_await shared->parts->coordinator.setPolicy(policy);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return Refusal::fromFailure(failure);
    co_return changed ? Refusal::done() : Refusal::because(Refusal::settingManaged);
}

} // namespace

void FilterXPCService::Session::status(const Call& call, ArgumentOf<Op::status>, AnswerTo<Op::status> answer) {
    const bool administrator = shared_->isAdministrator(call);
    const bool appConnected = shared_->parts->prompter.isConnected();
    spawn(shared_, std::move(answer), statusTask(shared_, appConnected, administrator));
}

void FilterXPCService::Session::setMode(const Call&, FilterMode mode, AnswerTo<Op::setMode> answer) {
    spawn(shared_, std::move(answer), setModeTask(shared_, std::move(mode)));
}

void FilterXPCService::Session::setPolicy(const Call&, PromptPolicy policy, AnswerTo<Op::setPolicy> answer) {
    spawn(shared_, std::move(answer), setPolicyTask(shared_, policy));
}

} // namespace tervanquil

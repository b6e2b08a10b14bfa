// The helpdesk unlock: the request code, redeeming an unlock code, ending
// an unlock.

#include "XPCSession/Session.hpp"

namespace tervanquil {

namespace {

// The request code, or the reason no code could unlock now: the client
// tells the two apart by the code's form.
asio::awaitable<std::string> unlockChallengeTask(SharedPtr shared) {
    std::string answer;
    try {
        answer = co_await shared->parts->coordinator.unlockChallenge();
    } catch (const UnlockUnavailable& unavailable) {
        answer = unavailable.what();
    }
    co_return answer;
}

asio::awaitable<ResultOf<Op::unlock>> unlockTask(SharedPtr shared, std::string code) {
    auto result = co_await shared->parts->coordinator.redeemUnlock(std::move(code));
    ResultOf<Op::unlock> answer;
    if (result.kind == FilterCoordinator::UnlockResult::Kind::refused) {
        answer.text = result.message;
    } else {
        answer.ok = true;
        answer.text = FilterXPCService::unlockedText(result.until, result.key, result.showUI);
    }
    co_return answer;
}

asio::awaitable<bool> endUnlockTask(SharedPtr shared) {
    co_await shared->parts->coordinator.endUnlock();
    co_return true;
}

} // namespace

void FilterXPCService::Session::unlockChallenge(const Call&, ArgumentOf<Op::unlockChallenge>,
                                                AnswerTo<Op::unlockChallenge> answer) {
    spawn(shared_, std::move(answer), unlockChallengeTask(shared_));
}

void FilterXPCService::Session::unlock(const Call&, std::string code, AnswerTo<Op::unlock> answer) {
    spawn(shared_, std::move(answer), unlockTask(shared_, std::move(code)));
}

void FilterXPCService::Session::endUnlock(const Call&, ArgumentOf<Op::endUnlock>, AnswerTo<Op::endUnlock> answer) {
    spawn(shared_, std::move(answer), endUnlockTask(shared_));
}

} // namespace tervanquil

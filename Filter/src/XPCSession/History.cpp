// The connection history and the per-application tallies; the session lets
// only administrators ask.

#include "XPCSession/Session.hpp"

namespace tervanquil {

namespace {

asio::awaitable<platformkit::SharedBytes> recentHistoryTask(SharedPtr shared, std::int64_t limit) {
    co_return co_await shared->parts->coordinator.encodedHistory(limit);
}

asio::awaitable<XPCWire::FlagAndReason::Type> clearHistoryTask(SharedPtr shared) {
    auto& coordinator = shared->parts->coordinator;
    const bool locked = co_await coordinator.userRulesLocked();
    if (locked) co_return Refusal::because(Refusal::historyManaged);
    co_await coordinator.clearHistory();
    co_return Refusal::done();
}

asio::awaitable<ResultOf<Op::appCounts>> appCountsTask(SharedPtr shared) {
    auto counts = co_await shared->parts->coordinator.appCounts();
    co_return counts;
}

asio::awaitable<XPCWire::FlagAndReason::Type> setRetentionTask(SharedPtr shared, std::int64_t days) {
    auto& coordinator = shared->parts->coordinator;
    const bool locked = co_await coordinator.userRulesLocked();
    if (locked) co_return Refusal::because(Refusal::historyManaged);
    co_await coordinator.setHistoryRetention(days);
    co_return Refusal::done();
}

} // namespace

// The list goes as its descriptor puts it (its JSON as bytes), encoded as
// the history is read: at its cap, records and a document of them beside
// the text were half a gigabyte for one reply.
void FilterXPCService::Session::recentHistory(const Call& call, std::int64_t limit,
                                              AnswerTo<Op::recentHistory> answer) {
    const std::vector<ConnectionRecord> none;
    if (limit <= 0) return answer(none);
    spawnWhole<OperationOf<Op::recentHistory>, platformkit::SharedBytes>(
        shared_, call.peer.uid, std::move(answer), [shared = shared_, limit] { return recentHistoryTask(shared, limit); });
}

void FilterXPCService::Session::clearHistory(const Call&, ArgumentOf<Op::clearHistory>,
                                             AnswerTo<Op::clearHistory> answer) {
    spawn(shared_, std::move(answer), clearHistoryTask(shared_));
}

void FilterXPCService::Session::appCounts(const Call& call, ArgumentOf<Op::appCounts>,
                                          AnswerTo<Op::appCounts> answer) {
    spawnWhole<OperationOf<Op::appCounts>>(shared_, call.peer.uid, std::move(answer),
                                            [shared = shared_] { return appCountsTask(shared); });
}

void FilterXPCService::Session::setHistoryRetention(const Call&, std::int64_t days,
                                                    AnswerTo<Op::setHistoryRetention> answer) {
    spawn(shared_, std::move(answer), setRetentionTask(shared_, days));
}

} // namespace tervanquil

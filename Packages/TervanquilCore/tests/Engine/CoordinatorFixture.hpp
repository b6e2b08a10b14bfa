#pragma once

#include "TervanquilCore/Engine/FilterCoordinator.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include "OrvCore/FileIO.hpp"

#include "../Support/Await.hpp"
#include "../Support/ModelFixtures.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <list>
#include <memory>

// The coordinator under test runs on a single-threaded io_context that the
// test drives by hand; time moves only when the test advances it.
namespace tervanquil {

inline void PrintTo(const FilterCoordinator::UnlockResult& r, std::ostream* out) {
    if (r.kind == FilterCoordinator::UnlockResult::Kind::refused) {
        *out << "refused(" << r.message << ")";
    } else {
        *out << "granted(" << formatISODate(r.until) << ", " << r.showUI << ", " << r.key << ")";
    }
}

} // namespace tervanquil

namespace tervanquil::testing {

// Holds every question until the test answers it; a question the
// coordinator gave up on is cancelled and its later answer goes nowhere.
class FakePrompter final : public UserPrompter {
public:
    struct Question {
        explicit Question(asio::any_io_executor executor)
            : timer(std::move(executor), asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;
        std::optional<PromptReply> reply;
        bool open = true;
    };

    std::vector<PromptRequest> requests;
    std::vector<std::shared_ptr<Question>> questions;
    std::optional<PromptReply> immediate; // answer every question at once with this

    asio::awaitable<PromptReply> ask(PromptRequest request) override {
        requests.push_back(request);
        if (immediate) co_return *immediate;
        auto question = std::make_shared<Question>(co_await asio::this_coro::executor);
        questions.push_back(question);
        co_await question->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        question->open = false;
        co_return question->reply.value_or(PromptReply{});
    }

    void answer(size_t index, PromptReply reply) {
        auto& question = *questions.at(index);
        if (!question.open) return;
        question.reply = std::move(reply);
        question.timer.cancel();
    }
};

inline PromptReply answered(Verdict verdict, PromptAnswer::Lifetime lifetime = PromptAnswer::Lifetime::once,
                            PromptAnswer::Scope scope = PromptAnswer::Scope::hostAndPort) {
    return PromptReply{PromptAnswer{verdict, lifetime, scope}, false};
}

// A configured profile with nothing else set.
inline ManagedPolicy profile() {
    ManagedPolicy policy;
    policy.isConfigured = true;
    return policy;
}

struct CoordinatorTest : ::testing::Test {
    asio::io_context io;
    TempDir dir;
    // Time stands still until a test advances it.
    std::shared_ptr<orv::SimulatedTime> time = std::make_shared<orv::SimulatedTime>(kNow, 5000);
    std::shared_ptr<FakePrompter> prompter = std::make_shared<FakePrompter>();
    std::shared_ptr<FilterRuntime> runtime = std::make_shared<FilterRuntime>(time);
    std::shared_ptr<RuleStore> rules;
    std::shared_ptr<HistoryStore> history;
    std::unique_ptr<FilterCoordinator> coordinator;

    std::vector<AuditEvent> audits;
    std::vector<BlockNotice> notices;
    std::vector<std::int32_t> sessionPids;

    std::filesystem::path settingsURL = dir.path / "data" / "settings.json";
    std::filesystem::path unlockURL = dir.path / "data" / "unlock.json";
    std::filesystem::path countersURL = dir.path / "data" / "app-counts.json";

    ~CoordinatorTest() override {
        // Strands and timers go before the io_context they belong to.
        coordinator.reset();
        rules.reset();
        history.reset();
    }

    // A new coordinator over the same files, as after a restart of the filter.
    FilterCoordinator& start(std::string bootID = "boot-1") {
        coordinator.reset();
        if (!rules) rules = std::make_shared<RuleStore>(io.get_executor(), dir.path / "data" / "rules.json");
        if (!history) {
            history = std::make_shared<HistoryStore>(io.get_executor(), dir.path / "data" / "history.jsonl",
                                                     HistoryStore::Limits::withRetentionDays(30, 200000, 100000000),
                                                     time);
        }
        coordinator = std::make_unique<FilterCoordinator>(
            io.get_executor(), runtime, rules, history, prompter,
            FilterCoordinator::Files{settingsURL, unlockURL, countersURL}, "DEV1", time, std::move(bootID));
        run(coordinator->setAuditHandler([this](const AuditEvent& e) { audits.push_back(e); }));
        run(coordinator->setNoticeHandler([this](const BlockNotice& n) { notices.push_back(n); }));
        run(coordinator->setSessionRuleHandler([this](std::int32_t pid) { sessionPids.push_back(pid); }));
        return *coordinator;
    }

    // Runs every handler that is ready, without waiting for time to pass.
    void settle() {
        io.restart();
        io.poll();
    }

    template <class T>
    std::future<T> begin(asio::awaitable<T> operation) {
        auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
        settle();
        return future;
    }

    template <class T>
    static bool ready(const std::future<T>& future) {
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    // Runs one operation to its end; one that waits for the user or for time
    // fails the test instead of hanging it.
    template <class T>
    T run(asio::awaitable<T> operation) {
        auto future = begin(std::move(operation));
        if (!ready(future)) throw std::runtime_error("the operation waits for something the test did not give");
        return future.get();
    }

    std::vector<std::string> auditMessages() const {
        std::vector<std::string> out;
        for (const auto& e : audits) out.push_back(e.message);
        return out;
    }

    std::vector<Rule> userRules() {
        std::vector<Rule> out;
        for (auto& r : run(coordinator->allRules())) {
            if (r.origin == RuleOrigin::user) out.push_back(r);
        }
        return out;
    }
};

} // namespace tervanquil::testing

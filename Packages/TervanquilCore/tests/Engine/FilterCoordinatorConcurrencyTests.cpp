/*
 * Spawns a burst of coordinator coroutines on a shared io_context and blocks on their futures from
 * the test thread, then checks that the totals match exactly. The prompter answers every question
 * at once with deny, so no question stays open and the final counts do not depend on timing. A
 * work guard keeps the four run loops alive until every check is done; then it is released, the
 * threads are joined and the coordinator is destroyed last.
 */
#include "CoordinatorFixture.hpp"

#include <asio/executor_work_guard.hpp>

#include <thread>

// The coordinator on an io_context that four threads run, as in the filter:
// bookings, questions, flushes and status requests arrive from everywhere at
// once. Meant to be run under ThreadSanitizer as well.
namespace tervanquil {
namespace {

using namespace tervanquil::testing;

TEST(FilterCoordinatorConcurrency, OperationsFromManyThreadsRunOneAtATime) {
    asio::io_context io;
    TempDir dir;
    auto runtime = std::make_shared<FilterRuntime>();
    auto rules = std::make_shared<RuleStore>(io.get_executor(), dir.path / "rules.json");
    auto history = std::make_shared<HistoryStore>(io.get_executor(), dir.path / "history.jsonl",
                                                  HistoryStore::Limits::withRetentionDays(30, 200000, 100000000));
    auto prompter = std::make_shared<FakePrompter>();
    prompter->immediate = answered(Verdict::deny);
    auto coordinator = std::make_unique<FilterCoordinator>(
        io.get_executor(), runtime, rules, history, prompter,
        FilterCoordinator::Files{dir.path / "settings.json", dir.path / "unlock.json", dir.path / "app-counts.json"},
        "DEV1", nullptr, "boot-1");
    // Without the guard, io.run() on a thread could return as soon as the queue drained between
    // two spawns, and later futures would have no thread left to complete them.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

    // Ask mode is set and waited for before anything else is spawned, so the resolves below reach
    // the prompter and get its immediate deny.
    asio::co_spawn(io, coordinator->setMode(FilterMode::ask()), asio::use_future).get();
    // 300 bookings plus 40 questions make the expected total of 340 history entries and decided
    // flows.
    constexpr int kBookings = 300, kQuestions = 40;
    std::vector<std::future<void>> bookings;
    std::vector<std::future<FilterCoordinator::Resolution>> questions;
    std::vector<std::future<void>> flushes;
    std::vector<std::future<FilterStatus>> statuses;
    for (int i = 0; i < kBookings; ++i) {
        bookings.push_back(asio::co_spawn(
            io, coordinator->record(flowTo("h" + std::to_string(i % 7) + ".example"), Verdict::allow,
                                    Reason::mode(FilterMode::Kind::ask), std::nullopt),
            asio::use_future));
        // With i from 0 to 299, i % 50 == 0 holds at 0, 50, ..., 250, giving six flushes, and i %
        // 60 == 0 holds at 0, 60, ..., 240, giving five status requests, all mixed in with the
        // bookings.
        if (i % 50 == 0) flushes.push_back(asio::co_spawn(io, coordinator->flush(), asio::use_future));
        if (i % 60 == 0) statuses.push_back(asio::co_spawn(io, coordinator->status(true, "1"), asio::use_future));
        if (i < kQuestions) {
            questions.push_back(asio::co_spawn(
                io, coordinator->resolve(flowTo("q" + std::to_string(i % 5) + ".example"), std::nullopt),
                asio::use_future));
        }
    }
    for (auto& b : bookings) b.get();
    // Every question gets the prompter's immediate deny, whichever thread runs it.
    for (auto& q : questions) EXPECT_EQ(q.get().verdict, Verdict::deny);
    // A flush still writing its batch is not waited for by the one that
    // recentHistory runs.
    for (auto& f : flushes) f.get();
    // A status may be taken before all bookings have landed, so only the upper bound of 340 holds
    // for it.
    for (auto& s : statuses) EXPECT_LE(s.get().flowsDecided, kBookings + kQuestions);
    const auto recent = asio::co_spawn(io, coordinator->recentHistory(1000), asio::use_future).get();
    // Each booking and each answered question is recorded exactly once; a limit of 1000 is above
    // 340, so nothing is cut.
    EXPECT_EQ(recent.size(), static_cast<size_t>(kBookings + kQuestions));
    EXPECT_EQ(asio::co_spawn(io, coordinator->flowsDecided(), asio::use_future).get(), kBookings + kQuestions);
    // Zero shows that each question's entry was removed once its answer came, on whatever thread
    // that ran.
    EXPECT_EQ(asio::co_spawn(io, coordinator->pendingPrompts(), asio::use_future).get(), 0);

    // Releasing the guard lets run() return once the queue is empty; the coordinator is reset only
    // after the joins, so no handler still running on a thread can reach it.
    work.reset();
    for (auto& t : threads) t.join();
    coordinator.reset();
}

} // namespace
} // namespace tervanquil

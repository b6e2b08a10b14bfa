/*
 * Stress-tests that readers of FilterRuntime never see a half-applied update. Four threads decide
 * the same flow and read every accessor while the main thread stores rule lists, modes, policies,
 * unlock ends and switches two thousand times over. Any decision that is not a settled verdict
 * with a rule, unlocked or mode reason counts as wrong, and that count must stay zero.
 */
#include "TervanquilCore/Engine/FilterRuntime.hpp"

#include "../Support/ModelFixtures.hpp"

#include <atomic>
#include <thread>

// Built twice: with the engine tests, and alone under ThreadSanitizer, where
// the suite gets its own name.
#ifdef TERVANQUIL_UNDER_TSAN
#define CONCURRENCY_SUITE FilterRuntimeConcurrencyTSan
#else
#define CONCURRENCY_SUITE FilterRuntimeConcurrency
#endif

namespace tervanquil {
namespace {

using namespace tervanquil::testing;

TEST(CONCURRENCY_SUITE, ReadersSeeWholeStatesWhileOneWriterChangesThem) {
    FilterRuntime runtime(std::make_shared<orv::SimulatedTime>(kNow, 10));
    runtime.update(FilterMode::ask());

    // Every rule list the writer stores denies or allows as a whole, so a
    // decision that mixed two lists would show up as a conflict.
    const Flow target = flowTo("a.example", "1.2.3.4", 443);
    // Builds count rules for a.example that all give the same verdict.
    auto rulesAll = [&](Verdict verdict, int count) {
        std::vector<Rule> rules;
        for (int i = 0; i < count; ++i) rules.push_back(userRule(verdict, DestinationMatch::host("a.example")));
        return rules;
    };
    const std::vector<Rule> allows = rulesAll(Verdict::allow, 8), denies = rulesAll(Verdict::deny, 8);
    runtime.update(allows);

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const Decision d = runtime.decide(target, kNow);
                // Whichever lists and modes are stored, a whole state settles this flow by a rule,
                // the unlock or the mode. Needing a prompt, or any other reason, means the reader
                // saw parts of two states.
                const bool whole = d.kind == Decision::Kind::verdict &&
                                   (d.reason.kind == Reason::Kind::rule || d.reason.kind == Reason::Kind::unlocked ||
                                    d.reason.kind == Reason::Kind::mode);
                if (!whole) wrong.fetch_add(1);
                (void)runtime.rules().size();
                (void)runtime.mode();
                (void)runtime.policy();
                (void)runtime.promptsEnabled();
                (void)runtime.unlockedUntil();
            }
        });
    }

    // The writes repeat with periods of two, three and five, so the loop stores many combinations
    // of list, mode, unlock end and switches.
    for (int i = 0; i < 2000; ++i) {
        runtime.update(i % 2 ? allows : denies);
        runtime.update(i % 3 ? FilterMode::ask() : FilterMode::blockList());
        runtime.update(PromptPolicy(i, i % 2 ? Verdict::allow : Verdict::deny));
        runtime.updateUnlockedUntil(i % 5 == 0 ? std::optional<double>(20.0) : std::nullopt);
        runtime.updatePromptsEnabled(i % 2 == 0);
        runtime.updateLifeline(i % 2 == 1);
    }
    // done is set only after the last write, and the threads are joined before the check, so the
    // final count is complete.
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace tervanquil

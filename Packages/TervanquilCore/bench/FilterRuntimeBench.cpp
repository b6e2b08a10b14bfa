#include "TervanquilCore/Engine/FilterRuntime.hpp"
#include "TervanquilCore/Model/AppCounters.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include <OrvCore/TimeSource.hpp>

#include <benchmark/benchmark.h>

#include <malloc.h>

// FilterRuntime.decide sits on the path of every new connection. The rules
// are a mix as an organisation and a long-time user make them: half a
// managed block list of domains for any application, per-application user
// rules where many rules share an application, networks of both families,
// a few rules for any application, expired rules still in the list. The flow
// matches a few of them, placed last so the plain walk sees every rule first.
namespace {

using namespace tervanquil;

const Date kNow = currentDate();

Rule makeRule(RuleOrigin origin, Verdict verdict, AppMatch app, DestinationMatch destination) {
    Rule r;
    r.id = UUID::random();
    r.origin = origin;
    r.verdict = verdict;
    r.app = std::move(app);
    r.destination = std::move(destination);
    r.createdAt = kNow;
    return r;
}

AppMatch application(int n) {
    switch (n % 3) {
    case 0: return AppMatch::path("/usr/lib/app" + std::to_string(n) + "/bin/app");
    case 1: return AppMatch::identifier("org.example.app" + std::to_string(n));
    default: return AppMatch::teamID("TEAM" + std::to_string(n));
    }
}

std::vector<Rule> makeRules(int count) {
    std::vector<Rule> rules;
    rules.reserve(count);
    const int applications = std::max(1, count / 40);
    for (int i = 0; rules.size() + 3 < static_cast<size_t>(count); ++i) {
        const std::string n = std::to_string(i);
        switch (i % 10) {
        case 0: case 1: case 2: case 3: case 4:
            rules.push_back(makeRule(RuleOrigin::managed, Verdict::deny, AppMatch::any(),
                                     DestinationMatch::domain("ads" + n + ".tracker" + std::to_string(i % 97) + ".example")));
            break;
        case 5: case 6: {
            Rule r = makeRule(RuleOrigin::user, i % 3 ? Verdict::allow : Verdict::deny, application(i % applications),
                              i % 2 ? DestinationMatch::host("api" + n + ".service.example")
                                    : DestinationMatch::domain("cdn" + n + ".example.org"));
            if (i % 4 == 0) r.port = 443;
            rules.push_back(std::move(r));
            break;
        }
        case 7:
            rules.push_back(makeRule(i % 20 == 7 ? RuleOrigin::managed : RuleOrigin::user, Verdict::deny,
                                     application(i % applications),
                                     i % 2 ? DestinationMatch::network("10." + std::to_string(i % 250) + "." +
                                                                       std::to_string(i / 250 % 250) + ".0/24")
                                           : DestinationMatch::network("2001:db8:" + std::to_string(i % 9999) + "::/48")));
            break;
        case 8: {
            Rule r = makeRule(RuleOrigin::user, Verdict::allow, application(i % applications), DestinationMatch::anything());
            r.port = 1024 + i % 60000;
            rules.push_back(std::move(r));
            break;
        }
        default: {
            Rule r = makeRule(RuleOrigin::user, Verdict::allow, application(i % applications),
                              DestinationMatch::host("old" + n + ".example"));
            r.duration = RuleDuration::until(kNow - std::chrono::hours(24));
            rules.push_back(std::move(r));
            break;
        }
        }
    }
    // What the flow meets: an answer for curl to the API host, a user block
    // of its domain for every application, and a managed rule for another port.
    rules.push_back(makeRule(RuleOrigin::user, Verdict::deny, AppMatch::any(), DestinationMatch::domain("example.net")));
    rules.push_back(makeRule(RuleOrigin::user, Verdict::allow, AppMatch::path("/usr/bin/curl"),
                             DestinationMatch::host("api.example.net")));
    Rule managed = makeRule(RuleOrigin::managed, Verdict::deny, AppMatch::any(), DestinationMatch::domain("example.net"));
    managed.port = 25;
    rules.push_back(std::move(managed));
    return rules;
}

const Flow kFlow{UUID::random(), kNow,
                 ProcessIdentity{4242, "/usr/bin/curl", std::nullopt, "curl", std::nullopt, false},
                 Destination("api.example.net", "192.0.2.10", 443), Transport::tcp()};

size_t heapInUse() { return mallinfo2().uordblks; }

void BM_FilterRuntimeDecide(benchmark::State& state) {
    const size_t before = heapInUse();
    FilterRuntime runtime(std::make_shared<orv::SimulatedTime>());
    runtime.update(FilterMode::ask());
    runtime.update(makeRules(static_cast<int>(state.range(0))));
    const size_t held = heapInUse() - before;
    for (auto _ : state) benchmark::DoNotOptimize(runtime.decide(kFlow, kNow));
    state.SetItemsProcessed(state.iterations());
    state.counters["runtimeMiB"] = static_cast<double>(held) / (1024 * 1024);
}
BENCHMARK(BM_FilterRuntimeDecide)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The walk over every rule, without the index: the reference the index
// must agree with, and the cost the flow path had before it.
void BM_PlainWalkDecide(benchmark::State& state) {
    const size_t before = heapInUse();
    const auto rules = makeRules(static_cast<int>(state.range(0)));
    const size_t held = heapInUse() - before;
    for (auto _ : state) benchmark::DoNotOptimize(FilterEngine::decide(kFlow, FilterMode::ask(), rules, true, kNow));
    state.SetItemsProcessed(state.iterations());
    state.counters["rulesMiB"] = static_cast<double>(held) / (1024 * 1024);
}
BENCHMARK(BM_PlainWalkDecide)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Indexing happens on every rule change, off the flow path.
void BM_RuleIndexBuild(benchmark::State& state) {
    const auto rules = makeRules(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = rules;
        state.ResumeTiming();
        RuleIndex index(std::move(copy));
        benchmark::DoNotOptimize(index);
        state.PauseTiming();
        { auto release = std::move(index); }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RuleIndexBuild)->Arg(100000)->Unit(benchmark::kMillisecond);

// The app counters' text at each flush, when one program was booked since
// the last: a desktop that ran many programs, each new one another entry.
// kept=0 encodes the whole counters, kept=1 updates the kept text.
void BM_CountersFlushText(benchmark::State& state) {
    const auto programs = state.range(0);
    const bool kept = state.range(1) != 0;
    AppCounters counters(kNow);
    auto book = [&](std::int64_t i) {
        Flow flow;
        flow.date = kNow;
        flow.process = ProcessIdentity{1000, "/home/user/.cache/build/tool-" + std::to_string(i), std::nullopt,
                                       "tool-" + std::to_string(i), std::nullopt, false};
        counters.note(flow, Verdict::allow);
    };
    for (std::int64_t i = 0; i < programs; ++i) book(i);
    AppCountersText text;
    text.update(counters);
    std::int64_t n = 0;
    for (auto _ : state) {
        book(n++ % programs);
        if (kept) {
            benchmark::DoNotOptimize(text.update(counters).size());
        } else {
            benchmark::DoNotOptimize(TervanquilIPC::encode(counters).size());
        }
    }
}
BENCHMARK(BM_CountersFlushText)->ArgNames({"programs", "kept"})->ArgsProduct({{10, 2000}, {0, 1}});

} // namespace

BENCHMARK_MAIN();

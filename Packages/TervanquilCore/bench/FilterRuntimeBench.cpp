#include "TervanquilCore/Engine/FilterRuntime.hpp"

#include <benchmark/benchmark.h>

// FilterRuntime.decide sits on the path of every new connection. The rules
// are a realistic mix of applications and destinations; the flow matches the
// last of them only, so every rule is looked at.
namespace {

using namespace tervanquil;

std::vector<Rule> makeRules(int count) {
    std::vector<Rule> rules;
    rules.reserve(count);
    for (int i = 0; i < count; ++i) {
        Rule r;
        r.id = UUID::random();
        r.origin = i % 10 == 0 ? RuleOrigin::managed : RuleOrigin::user;
        r.verdict = i % 3 == 0 ? Verdict::deny : Verdict::allow;
        switch (i % 4) {
        case 0: r.app = AppMatch::identifier("com.example.app" + std::to_string(i)); break;
        case 1: r.app = AppMatch::path("/opt/app" + std::to_string(i) + "/bin/app"); break;
        case 2: r.app = AppMatch::teamID("TEAM" + std::to_string(i)); break;
        default: r.app = AppMatch::any(); break;
        }
        switch (i % 3) {
        case 0: r.destination = DestinationMatch::host("host" + std::to_string(i) + ".example.com"); break;
        case 1: r.destination = DestinationMatch::domain("domain" + std::to_string(i) + ".example"); break;
        default: r.destination = DestinationMatch::network("10." + std::to_string(i % 250) + ".0.0/16"); break;
        }
        if (i % 5 == 0) r.port = 443;
        rules.push_back(std::move(r));
    }
    Rule last;
    last.id = UUID::random();
    last.verdict = Verdict::allow;
    last.app = AppMatch::path("/usr/bin/curl");
    last.destination = DestinationMatch::host("api.example.net");
    rules.back() = last;
    return rules;
}

void BM_FilterRuntimeDecide(benchmark::State& state) {
    FilterRuntime runtime(std::make_shared<orv::SimulatedTime>());
    runtime.update(FilterMode::ask());
    runtime.update(makeRules(static_cast<int>(state.range(0))));
    const Flow flow{UUID::random(), currentDate(),
                    ProcessIdentity{4242, "/usr/bin/curl", std::nullopt, std::nullopt, std::nullopt, false},
                    Destination("api.example.net", "192.0.2.10", 443), Transport::tcp()};
    const Date now = currentDate();
    for (auto _ : state) benchmark::DoNotOptimize(runtime.decide(flow, now));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterRuntimeDecide)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

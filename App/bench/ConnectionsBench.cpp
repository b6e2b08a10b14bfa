// Filtering the connection table: one pass over 10,000 records with a typical
// expression, and a model taking 100 new records onto 10,000.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "Connections/Records.hpp"
#include "TervanquilApp/Connections/ConnectionsTableModel.hpp"
#include "TervanquilCore/Records/ConnectionFilter.hpp"

namespace {

using namespace tervanquil;

std::vector<ConnectionRecord> records(int count, int offset = 0) {
    static const char* apps[] = {"/usr/bin/curl", "/usr/lib/firefox/firefox", "/usr/bin/ssh", "/usr/bin/apt",
                                 "/usr/bin/dig"};
    std::vector<ConnectionRecord> made;
    made.reserve(static_cast<std::size_t>(count));
    for (int i = offset; i < offset + count; ++i) {
        const std::string address = i % 4 ? "203.0." + std::to_string(i % 250) + "." + std::to_string(i % 200)
                                           : "192.168.1." + std::to_string(i % 250);
        made.push_back(testing::connection(apps[i % 5], "host" + std::to_string(i) + ".example.org", address,
                                           i % 7 ? 443 : 8080, i % 3 ? Verdict::allow : Verdict::deny, 100'000 - i));
    }
    return made;
}

constexpr const char* typical = "!ip.private && port in {80 443} && (app contains fire || host contains example)";

void FilterTenThousand(benchmark::State& state) {
    const auto snapshot = records(10'000);
    const ConnectionFilter filter(typical);
    for (auto _ : state) {
        auto rows = ConnectionsTableModel::derive(snapshot, &filter, true, testing::fixedNow());
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(FilterTenThousand)->Unit(benchmark::kMillisecond);

// The GUI thread's share: a new expression parsed and its rows applied.
void ModelExpressionOnTenThousand(benchmark::State& state) {
    ConnectionsTableModel model;
    // The largest size as the threshold, so no snapshot here is ever larger than it.
    model.setBackgroundThreshold(SIZE_MAX);
    model.setSnapshot(records(10'000));
    bool flip = false;
    for (auto _ : state) {
        // Alternates the two expressions, so each iteration hands the model an expression
        // different from the one it already holds.
        model.setExpression(flip ? typical : "denied");
        flip = !flip;
    }
}
BENCHMARK(ModelExpressionOnTenThousand)->Unit(benchmark::kMillisecond);

// 100 arrivals onto 10,000 rows, told as insertions.
void ModelArrivalsOnTenThousand(benchmark::State& state) {
    ConnectionsTableModel model;
    model.setBackgroundThreshold(SIZE_MAX);
    model.setExpression(typical);
    auto snapshot = records(10'000);
    int next = 10'000;
    for (auto _ : state) {
        // Building the arrivals, sliding the window and copying it are left out of the timing;
        // only setSnapshot is measured.
        state.PauseTiming();
        auto arrivals = records(100, next);
        // Advancing `next` keeps record numbers from repeating: the first iteration adds 10,000 to
        // 10,099, the second 10,100 to 10,199.
        next += 100;
        // Dropping the oldest 100 before appending keeps the snapshot at 10,000 records in every
        // iteration.
        snapshot.erase(snapshot.begin(), snapshot.begin() + 100);
        snapshot.insert(snapshot.end(), arrivals.begin(), arrivals.end());
        // The model receives a copy, because `snapshot` must survive the move for the next
        // iteration's slide.
        auto copy = snapshot;
        state.ResumeTiming();
        model.setSnapshot(std::move(copy));
    }
}
BENCHMARK(ModelArrivalsOnTenThousand)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#include "TervanquilCore/Records/HistoryLine.hpp"
#include "TervanquilCore/Records/HistoryStore.hpp"

#include "../tests/Support/Await.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <vector>

using namespace tervanquil;
using tervanquil::testing::await;

namespace {

ConnectionRecord sample(int i) {
    ConnectionRecord r;
    r.flow.id = UUID::random();
    r.flow.date = currentDate();
    r.flow.process = ProcessIdentity{1000 + i % 50, "/usr/lib/firefox/firefox", std::nullopt, "firefox", std::nullopt, false};
    r.flow.destination = Destination("host-" + std::to_string(i % 997) + ".example.org", "93.184.216." + std::to_string(i % 250), 443);
    r.flow.transport = Transport::tcp();
    r.verdict = i % 7 == 0 ? Verdict::deny : Verdict::allow;
    r.reason = Reason::mode(FilterMode::Kind::ask);
    return r;
}

const auto kLimits = HistoryStore::Limits::withRetentionDays(14, 200000, 100000000);

// A history at its 200,000-record cap.
void writeFullHistory(const std::filesystem::path& url) {
    std::ofstream out(url, std::ios::binary);
    for (int i = 0; i < 200000; ++i) out << HistoryStore::encodeLine(sample(i)) << '\n';
}

// The application asks for the newest 500 records every few seconds, from a
// file that holds up to 200,000.
void BM_Recent500Of200000(benchmark::State& state) {
    TempDir scratch;
    auto url = scratch.path / "history.jsonl";
    writeFullHistory(url);
    asio::io_context io;
    HistoryStore store(io.get_executor(), url, kLimits);
    for (auto _ : state) {
        auto records = await(io, store.recent(500));
        benchmark::DoNotOptimize(records);
    }
    state.counters["fileMB"] = static_cast<double>(std::filesystem::file_size(url)) / 1e6;
}
BENCHMARK(BM_Recent500Of200000)->Unit(benchmark::kMillisecond);

// What recent(500) spends on decoding, both ways side by side: through a
// JSON document (every line before the written shape was read directly,
// and still any line of another shape) and the direct reading.
std::vector<std::string> fiveHundredLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) lines.push_back(HistoryStore::encodeLine(sample(i)));
    return lines;
}

void BM_Decode500LinesThroughJSON(benchmark::State& state) {
    const auto lines = fiveHundredLines();
    for (auto _ : state) {
        for (const auto& line : lines) {
            ConnectionRecord record;
            fromJson(parseJSON(line), record);
            benchmark::DoNotOptimize(record);
        }
    }
}
BENCHMARK(BM_Decode500LinesThroughJSON)->Unit(benchmark::kMillisecond);

void BM_Decode500WrittenLines(benchmark::State& state) {
    const auto lines = fiveHundredLines();
    for (const auto& line : lines) {
        if (!decodeWrittenHistoryLine(line)) return state.SkipWithError(("not read directly: " + line).c_str());
    }
    for (auto _ : state) {
        for (const auto& line : lines) benchmark::DoNotOptimize(decodeWrittenHistoryLine(line));
    }
}
BENCHMARK(BM_Decode500WrittenLines)->Unit(benchmark::kMillisecond);

// One append into a growing file; every 500th runs a prune over it.
void BM_Append(benchmark::State& state) {
    TempDir scratch;
    asio::io_context io;
    HistoryStore store(io.get_executor(), scratch.path / "history.jsonl", kLimits);
    int i = 0;
    for (auto _ : state) await(io, store.append(sample(i++)));
}
BENCHMARK(BM_Append)->Unit(benchmark::kMicrosecond);

// A full history: the file holds the 200,000-record cap and the filter
// appends its batches of 200; the automatic prunes that keep it at the cap
// are part of the cost, spread over the records.
void BM_AppendBatchAtTheCap(benchmark::State& state) {
    TempDir scratch;
    auto url = scratch.path / "history.jsonl";
    writeFullHistory(url);
    asio::io_context io;
    HistoryStore store(io.get_executor(), url, kLimits);
    std::vector<ConnectionRecord> batch;
    for (int i = 0; i < 200; ++i) batch.push_back(sample(i));
    for (auto _ : state) await(io, store.append(batch));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
    state.counters["fileMB"] = static_cast<double>(std::filesystem::file_size(url)) / 1e6;
}
BENCHMARK(BM_AppendBatchAtTheCap)->Unit(benchmark::kMillisecond)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();

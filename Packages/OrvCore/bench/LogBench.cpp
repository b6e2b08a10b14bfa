/*
 * Measures two logging costs with Google Benchmark: an event below the log's minimum level, and
 * turning one event into its text line.
 */
#include <benchmark/benchmark.h>

#include "OrvCore/Log.hpp"

namespace {

// Loggers from this backend report disabled and drop writes, so the timings cover the Log's own
// work, not the system log's.
struct NullBackend : orv::UnifiedLogBackend {
    struct Logger : orv::UnifiedLogger {
        bool isEnabled(orv::UnifiedLogType) const override { return false; }
        void write(orv::UnifiedLogType, std::string_view) override {}
    };
    std::shared_ptr<orv::UnifiedLogger> makeLogger(const std::string&, const std::string&) override {
        return std::make_shared<Logger>();
    }
};

// The cost a caller pays for an event below the minimum level.
void BM_LogBelowMinimum(benchmark::State& state) {
    orv::Log log(std::make_shared<NullBackend>());
    // Debug is below info, the minimum level a new Log starts with.
    for (auto _ : state) log.log(orv::LogLevel::debug, "flow", "decided");
}
BENCHMARK(BM_LogBelowMinimum);

void BM_FormatLine(benchmark::State& state) {
    orv::LogEvent event{std::chrono::system_clock::now(), orv::LogLevel::info, "flow",
                        "allowed curl to example.com:443", "tervanquil-filter"};
    // Keeps the formatted line in use so the call is not optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(event.formatted());
}
BENCHMARK(BM_FormatLine);

}  // namespace

BENCHMARK_MAIN();

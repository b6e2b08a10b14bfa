/*
 * ProcessProbe::readAll turns a /proc-like tree into Readings. Each Reading holds a RunningProcess
 * plus its CPU time in nanoseconds and its start ticks. sample and top take two listings from a
 * SampleSource and pass them to compare with the time the clock says passed. compare credits a CPU
 * percentage only to a process with the same id and start ticks whose CPU time grew. rank then
 * builds stable memory and CPU top lists cut to a limit. The helpers below feed fixed fixture
 * listings and a fake clock, so the percentages can be checked exactly.
 */
#include "SystemProbeKit/ProcessProbe.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport.hpp"

using namespace tervanquil::probe;
using namespace std::chrono_literals;
using tervanquil::probe::testing::fixture;
using tervanquil::probe::testing::run;

namespace {

// Ids in list order, so whole orderings can be compared in one check.
std::vector<std::int32_t> pids(const std::vector<RunningProcess>& processes) {
    std::vector<std::int32_t> out;
    for (const auto& p : processes) out.push_back(p.pid);
    return out;
}

// A missing id throws instead of returning a dangling reference, which fails the check clearly.
const RunningProcess& byPid(const std::vector<RunningProcess>& processes, std::int32_t pid) {
    for (const auto& p : processes) if (p.pid == pid) return p;
    throw std::runtime_error("no process " + std::to_string(pid));
}

// CPU seconds of `ticks` clock ticks, the unit of /proc.
double seconds(double ticks) { return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// The two fixture listings, handed out one after the other, and a clock that
// says `elapsed` passed between them.
ProcessProbe::SampleSource twoReadings(std::chrono::nanoseconds elapsed) {
    // The counters sit behind shared pointers because the lambdas' call operators are const and
    // copies of the source must share one count. The first listing call gets procs-first and every
    // later call gets procs-second. Likewise, the first clock call says 1000 s and every later
    // call says 1000 s plus elapsed.
    auto readings = std::make_shared<int>(0);
    auto clock = std::make_shared<int>(0);
    return {[readings] { return ProcessProbe::readAll(fixture((*readings)++ == 0 ? "procs-first" : "procs-second")); },
            [clock, elapsed] { return (*clock)++ == 0 ? 1000s : 1000s + elapsed; }};
}

} // namespace

TEST(ProcessProbe, ReadsEveryProcessInIdOrder) {
    const auto readings = ProcessProbe::readAll(fixture("procs-second"));
    std::vector<RunningProcess> processes;
    for (const auto& r : readings) processes.push_back(r.process);
    EXPECT_EQ(pids(processes), (std::vector<std::int32_t>{1, 42, 77, 300, 402}));  // 55 has no usable stat

    // Memory is a kilobyte figure scaled by 1024. A single listing carries no CPU percentage.
    EXPECT_EQ(processes[1], (RunningProcess{42, "Web Content", "/usr/lib/firefox/firefox", 12000 * 1024, std::nullopt}));
    // A kernel thread: no name file, no executable, no user memory.
    EXPECT_EQ(processes[2], (RunningProcess{77, "pid 77", std::nullopt, 0, std::nullopt}));
    // CPU time is stored in nanoseconds, so dividing by 1e9 must give the seconds of 200 clock
    // ticks.
    EXPECT_DOUBLE_EQ(static_cast<double>(readings[0].cpuNanoseconds) / 1e9, seconds(200));
    EXPECT_EQ(readings[3].startTicks, 900u);
}

TEST(ProcessProbe, DividesByTheTimeThatReallyPassed) {
    // Asked for 1 ms, but the clock says 4 s passed: 50 ticks over 4 s.
    const auto processes = run(ProcessProbe::sample(1ms, twoReadings(4s)));
    // The percentage is seconds of CPU gained over seconds elapsed, times 100. At 100 ticks a
    // second this is 0.5 s / 4 s * 100 = 12.5.
    EXPECT_DOUBLE_EQ(*byPid(processes, 1).cpuPercent, seconds(50) / 4 * 100);
    EXPECT_DOUBLE_EQ(*byPid(processes, 42).cpuPercent, seconds(50) / 4 * 100);
    // A process whose CPU time did not change gets 0.0, which is a present value and not an absent
    // one.
    EXPECT_EQ(byPid(processes, 77).cpuPercent, 0.0);
    // Id 300 now belongs to another process with more CPU time: not credited.
    EXPECT_FALSE(byPid(processes, 300).cpuPercent);
    EXPECT_EQ(byPid(processes, 300).name, "new-job");
    // Started in between: no percentage; ended in between: not listed.
    EXPECT_FALSE(byPid(processes, 402).cpuPercent);
    EXPECT_EQ(pids(processes), (std::vector<std::int32_t>{1, 42, 77, 300, 402}));
}

TEST(ProcessProbe, NoIntervalGivesNoPercentages) {
    // A zero or negative requested interval yields no percentages, even though the fake clock
    // would report 2 s.
    for (const std::chrono::nanoseconds interval : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5ms)}) {
        const auto processes = run(ProcessProbe::sample(interval, twoReadings(2s)));
        for (const auto& p : processes) EXPECT_FALSE(p.cpuPercent) << p.pid;
    }
}

TEST(ProcessProbe, OnlyTheSameProcessWithMoreCpuTimeIsCredited) {
    // Fields in order: pid, process, CPU nanoseconds, start ticks.
    ProcessProbe::Reading before{9, {9, "a", std::nullopt, 0, std::nullopt}, 5'000'000'000, 100};
    auto after = before;
    after.cpuNanoseconds = 1'000'000'000;
    // Less CPU time than before cannot be a real gain, so nothing is credited.
    EXPECT_FALSE(ProcessProbe::compare({before}, {after}, 1.0)[0].cpuPercent);
    after.cpuNanoseconds = 6'000'000'000;
    // 1e9 ns gained over 2.0 s gives 0.5 s / 2 s * 100 = 50.
    EXPECT_EQ(ProcessProbe::compare({before}, {after}, 2.0)[0].cpuPercent, 50.0);
    // With zero elapsed time, no percentage is computed.
    EXPECT_FALSE(ProcessProbe::compare({before}, {after}, 0.0)[0].cpuPercent);
    after.startTicks = 101;  // the id was reused
    // A changed start tick marks a different process under the same id.
    EXPECT_FALSE(ProcessProbe::compare({before}, {after}, 2.0)[0].cpuPercent);
}

TEST(ProcessProbe, TopListsAreStableAndCutToTheLimit) {
    const std::vector<RunningProcess> all = {
        {1, "a", std::nullopt, 100, std::nullopt}, {2, "b", std::nullopt, 300, 5.0},
        {3, "c", std::nullopt, 100, 5.0},          {4, "d", std::nullopt, 300, std::nullopt},
        {5, "e", std::nullopt, 50, 80.0},
    };
    const auto top = ProcessProbe::rank(all, 3);
    // Memory descending keeps listing order on ties: 300 (ids 2, 4), then 100 (ids 1, 3). The list
    // is cut after three.
    EXPECT_EQ(pids(top.byMemory), (std::vector<std::int32_t>{2, 4, 1}));
    // The highest percentage comes first, and ties keep listing order. Processes without a
    // percentage go last.
    EXPECT_EQ(pids(top.byCPU), (std::vector<std::int32_t>{5, 2, 3}));

    const auto everything = ProcessProbe::rank(all, 99);
    EXPECT_EQ(pids(everything.byMemory), (std::vector<std::int32_t>{2, 4, 1, 3, 5}));
    // Absent percentages rank below every present one and keep listing order: ids 1, then 4.
    EXPECT_EQ(pids(everything.byCPU), (std::vector<std::int32_t>{5, 2, 3, 1, 4}));

    // A limit of zero leaves both lists empty.
    const auto none = ProcessProbe::rank(all, 0);
    EXPECT_TRUE(none.byMemory.empty());
    EXPECT_TRUE(none.byCPU.empty());

    // Without percentages the CPU list keeps the listing order.
    const auto unsampled = run(ProcessProbe::top(2, 0ns, twoReadings(1s)));
    EXPECT_EQ(pids(unsampled.byCPU), (std::vector<std::int32_t>{1, 42}));
    EXPECT_EQ(pids(unsampled.byMemory), (std::vector<std::int32_t>{1, 42}));
}

TEST(ProcessProbe, JsonLeavesOutAbsentValues) {
    const RunningProcess kernelThread{77, "pid 77", std::nullopt, 0, std::nullopt};
    // Absent path and percentage produce no keys, and the keys come out sorted.
    EXPECT_EQ(writeJson(kernelThread.toJson(), false), R"({"memoryBytes":0,"name":"pid 77","pid":77})");
    const RunningProcess shell{12, "bash", "/usr/bin/bash", 4096, 12.5};
    EXPECT_EQ(RunningProcess::fromJson(Json::parse(writeJson(shell.toJson(), false))), shell);
    // memoryBytes is required, so leaving it out makes decoding throw.
    EXPECT_THROW(RunningProcess::fromJson(Json{{"pid", 1}, {"name", "x"}}), JsonDecodingError);
}

TEST(ProcessProbe, LiveMachineListsThisProcess) {
    const auto readings = ProcessProbe::readAll();
    const auto self = std::find_if(readings.begin(), readings.end(), [](const auto& r) { return r.pid == ::getpid(); });
    ASSERT_NE(self, readings.end());
    // The live path must match the kernel's own link for this executable.
    EXPECT_EQ(self->process.path, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_GT(self->process.memoryBytes, 0u);
}

TEST(ProcessProbe, AnExecutablePathThatIsNotUTF8IsRepaired) {
    tervanquil::probe::testing::TempTree tree;
    // A minimal stat, comm and status for one process, enough for readAll to accept it.
    tree.write("/proc/7/stat", "7 (odd) S 1 7 7 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 10 1000 30 0\n")
        .write("/proc/7/comm", "odd\n")
        .write("/proc/7/status", "Name:\todd\nVmRSS:\t  100 kB\n");
    const auto exe = tree.root().at("/proc/7/exe");
    // The link target holds a byte that is not valid UTF-8.
    ASSERT_EQ(::symlink("/tmp/bad\xff" "sleep", exe.c_str()), 0);
    const auto readings = ProcessProbe::readAll(tree.root());
    ASSERT_EQ(readings.size(), 1u);
    // The invalid byte is replaced by the three-byte replacement sequence in the read path.
    EXPECT_EQ(readings[0].process.path, "/tmp/bad\xEF\xBF\xBDsleep");
}

TEST(ProcessProbe, ANameTheKernelCutShortIsTheExecutablesFileName) {
    struct Case {
        const char* comm;
        std::optional<std::string> exe;
        std::string name;
    };
    // The kernel's name keeps at most 15 bytes. When it is a prefix of the executable's file name,
    // with " (deleted)" dropped, the full file name is used instead.
    const Case cases[] = {
        {"systemd-journal\n", "/usr/lib/systemd/systemd-journald", "systemd-journald"},
        {"unattended-upgr\n", "/usr/bin/unattended-upgrade-shutdown (deleted)", "unattended-upgrade-shutdown"},
        // A name the process chose, or one of 15 bytes that is not cut from the file name.
        {"Web Content\n", "/usr/lib/firefox/firefox", "Web Content"},
        {"kworker/u16:2-ev\n", std::nullopt, "kworker/u16:2-ev"},
        {"python3-helper1\n", "/usr/bin/python3.11", "python3-helper1"},
        {"exactly15bytes!\n", "/usr/bin/exactly15bytes!", "exactly15bytes!"},
        // The cut can fall inside a character: the file name has it whole.
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\n",
         "/opt/\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"bad\xFFname\n", "/usr/bin/badname", "bad\xEF\xBF\xBDname"},
    };
    for (const auto& c : cases) {
        tervanquil::probe::testing::TempTree tree;
        // The stat name is "x" in every case, so each expected name must come from comm or from
        // the executable link.
        tree.write("/proc/7/stat", "7 (x) S 1 7 7 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 10 1000 30 0\n").write("/proc/7/comm", c.comm);
        // Without a link, only comm can supply the name.
        if (c.exe) {
            ASSERT_EQ(::symlink(c.exe->c_str(), tree.root().at("/proc/7/exe").c_str()), 0);
        }
        const auto readings = ProcessProbe::readAll(tree.root());
        ASSERT_EQ(readings.size(), 1u);
        EXPECT_EQ(readings[0].process.name, c.name) << c.comm;
    }
}

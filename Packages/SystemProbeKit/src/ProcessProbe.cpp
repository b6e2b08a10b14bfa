#include "SystemProbeKit/ProcessProbe.hpp"

#include <algorithm>
#include <ctime>
#include <unordered_map>

#include <unistd.h>

#include <asio.hpp>

#include "JsonFields.hpp"
#include "SystemProbeKit/Sysctl.hpp"
#include "Text.hpp"

namespace tervanquil::probe {

namespace {

// The unit of the CPU times in /proc, read once per program run.
std::uint64_t ticksPerSecond() {
    static const std::uint64_t ticks = [] {
        const long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? static_cast<std::uint64_t>(value) : std::uint64_t{100};
    }();
    return ticks;
}

std::chrono::nanoseconds bootClock() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct StatFields {
    std::uint64_t userTicks = 0, systemTicks = 0, startTicks = 0;
};

// /proc/<pid>/stat: the name in parentheses may itself hold spaces and
// parentheses, so the fields are counted from the last ")".
std::optional<StatFields> parseStat(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = text::fields(stat.substr(close + 1));
    // rest[0] is field 3 (state); utime is field 14, stime 15, starttime 22.
    if (rest.size() < 20) return std::nullopt;
    const auto user = text::number<std::uint64_t>(rest[11]);
    const auto system = text::number<std::uint64_t>(rest[12]);
    const auto start = text::number<std::uint64_t>(rest[19]);
    if (!user || !system || !start) return std::nullopt;
    return StatFields{*user, *system, *start};
}

std::uint64_t residentBytes(const SystemRoot& root, const std::string& base) {
    const auto status = root.read(base + "status", 65536);
    const auto field = status ? text::colonField(*status, "VmRSS") : std::nullopt;
    if (!field) return 0;  // kernel threads own no user memory
    const auto parts = text::fields(*field);
    const auto amount = parts.empty() ? std::nullopt : text::number<std::uint64_t>(parts[0]);
    return amount ? *amount * 1024 : 0;
}

// The kernel keeps 15 bytes of a name (TASK_COMM_LEN less its zero byte).
constexpr std::size_t commLength = 15;

// The kernel's name, unless the kernel cut it: a 15-byte name that begins
// the executable's longer file name is that file name cut short. A name
// that the process gave itself ("Web Content") stays as it is.
std::string processName(const std::optional<std::string>& comm, const std::optional<std::string>& exe,
                        std::int32_t pid) {
    std::string_view name = comm ? std::string_view(*comm) : std::string_view();
    name = name.substr(0, name.find('\0'));
    while (!name.empty() && name.back() == '\n') name.remove_suffix(1);
    if (name.size() == commLength && exe) {
        std::string_view file(*exe);
        // A replaced or removed executable reads as "<path> (deleted)".
        if (file.ends_with(" (deleted)")) file.remove_suffix(10);
        file = file.substr(file.rfind('/') + 1);
        if (file.size() > name.size() && file.starts_with(name)) return text::repaired(file);
    }
    if (!name.empty()) return text::repaired(name);
    return "pid " + std::to_string(pid);
}

} // namespace

Json RunningProcess::toJson() const {
    Json json{{"pid", pid}, {"name", name}, {"memoryBytes", memoryBytes}};
    if (path) json["path"] = *path;
    if (cpuPercent) json["cpuPercent"] = *cpuPercent;
    return json;
}

RunningProcess RunningProcess::fromJson(const Json& json) {
    RunningProcess process;
    const auto pid = fields::integer(json, "pid");
    if (pid < INT32_MIN || pid > INT32_MAX) fields::wrongType("pid", "a 32-bit process id");
    process.pid = static_cast<std::int32_t>(pid);
    process.name = fields::string(json, "name");
    process.path = fields::optional(json, "path", fields::string);
    process.memoryBytes = fields::unsignedInteger(json, "memoryBytes");
    process.cpuPercent = fields::optional(json, "cpuPercent", fields::number);
    return process;
}

ProcessProbe::SampleSource ProcessProbe::SampleSource::of(const SystemRoot& root) {
    return SampleSource{[root] { return readAll(root); }, bootClock};
}

std::vector<ProcessProbe::Reading> ProcessProbe::readAll(const SystemRoot& root) {
    std::vector<std::int32_t> pids;
    for (const auto& entry : root.list("/proc")) {
        if (const auto pid = text::number<std::int32_t>(entry); pid && *pid > 0) pids.push_back(*pid);
    }
    std::sort(pids.begin(), pids.end());

    const auto ticks = ticksPerSecond();
    std::vector<Reading> readings;
    readings.reserve(pids.size());
    for (const auto pid : pids) {
        const auto base = "/proc/" + std::to_string(pid) + "/";
        const auto statText = root.read(base + "stat", 4096);
        const auto stat = statText ? parseStat(*statText) : std::nullopt;
        if (!stat) continue;

        Reading reading;
        reading.pid = pid;
        reading.startTicks = stat->startTicks;
        // In 128 bits: no real process comes near overflowing, and a corrupt
        // file must not wrap round into a small number.
        const auto nanos = (static_cast<unsigned __int128>(stat->userTicks) + stat->systemTicks) * 1'000'000'000u / ticks;
        reading.cpuNanoseconds = nanos > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(nanos);
        reading.process.pid = pid;
        const auto link = root.readLink(base + "exe");
        reading.process.name = processName(root.read(base + "comm", 64), link, pid);
        if (link) reading.process.path = text::repaired(*link);
        reading.process.memoryBytes = residentBytes(root, base);
        readings.push_back(std::move(reading));
    }
    return readings;
}

std::vector<RunningProcess> ProcessProbe::compare(const std::vector<Reading>& first, const std::vector<Reading>& second,
                                                  double elapsedSeconds) {
    std::unordered_map<std::int32_t, const Reading*> before;
    for (const auto& reading : first) before.emplace(reading.pid, &reading);  // a repeated id keeps its first reading

    std::vector<RunningProcess> processes;
    processes.reserve(second.size());
    for (const auto& reading : second) {
        auto process = reading.process;
        process.cpuPercent.reset();
        const auto it = before.find(reading.pid);
        if (it != before.end() && it->second->startTicks == reading.startTicks &&
            reading.cpuNanoseconds >= it->second->cpuNanoseconds && elapsedSeconds > 0) {
            const double used = static_cast<double>(reading.cpuNanoseconds - it->second->cpuNanoseconds) / 1e9;
            process.cpuPercent = used / elapsedSeconds * 100.0;
        }
        processes.push_back(std::move(process));
    }
    return processes;
}

asio::awaitable<std::vector<RunningProcess>> ProcessProbe::sample(std::chrono::nanoseconds interval, SampleSource source) {
    const auto first = source.read();
    const auto started = source.now();
    if (interval > std::chrono::nanoseconds::zero()) {
        asio::steady_timer timer(co_await asio::this_coro::executor, interval);
        std::error_code cancelled;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
    const auto second = source.read();
    // Divided by the time that really passed, so a late wake-up or a
    // cancelled wait does not inflate or shrink the percentages.
    const double elapsed = std::chrono::duration<double>(source.now() - started).count();
    co_return compare(first, second, interval > std::chrono::nanoseconds::zero() ? elapsed : 0.0);
}

TopProcesses ProcessProbe::rank(const std::vector<RunningProcess>& all, std::int64_t limit) {
    const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, static_cast<std::int64_t>(all.size())));
    TopProcesses top;
    top.byMemory = all;
    std::stable_sort(top.byMemory.begin(), top.byMemory.end(),
                     [](const RunningProcess& a, const RunningProcess& b) { return a.memoryBytes > b.memoryBytes; });
    top.byMemory.resize(count);
    top.byCPU = all;
    std::stable_sort(top.byCPU.begin(), top.byCPU.end(), [](const RunningProcess& a, const RunningProcess& b) {
        return a.cpuPercent.value_or(0) > b.cpuPercent.value_or(0);
    });
    top.byCPU.resize(count);
    return top;
}

asio::awaitable<TopProcesses> ProcessProbe::top(std::int64_t limit, std::chrono::nanoseconds interval, SampleSource source) {
    co_return rank(co_await sample(interval, std::move(source)), limit);
}

} // namespace tervanquil::probe

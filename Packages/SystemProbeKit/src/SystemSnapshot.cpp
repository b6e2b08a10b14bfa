/*
 * Captures the whole machine state into one SystemSnapshot and round-trips it through JSON.
 * capture awaits ProcessProbe::top first, and only then stamps capturedAt and reads the other
 * probes from root, so those readings follow the process sampling. fromJsonData parses the text,
 * and fromJson rebuilds each part through that part's own fromJson. Malformed text and an unknown
 * thermal state are reported as JsonDecodingError.
 */
#include "SystemProbeKit/SystemSnapshot.hpp"

#include "JsonFields.hpp"

namespace tervanquil::probe {

asio::awaitable<SystemSnapshot> SystemSnapshot::capture(std::int64_t topProcessCount,
                                                        std::chrono::nanoseconds processSampleInterval,
                                                        SystemRoot root, ProcessProbe::SampleSource processes) {
    // root is a by-value coroutine parameter, so it lives in the coroutine frame across the
    // suspension.
    auto top = co_await ProcessProbe::top(topProcessCount, processSampleInterval, std::move(processes));
    SystemSnapshot snapshot;
    snapshot.capturedAt = std::chrono::system_clock::now();
    snapshot.system = SystemIdentity::current(root);
    snapshot.cpu = CPUInfo::current(root);
    snapshot.memory = MemoryInfo::current(root);
    snapshot.thermal = currentThermalState(root);
    snapshot.power = PowerInfo::current(root);
    // Disk usage is read for "/" of the running system, whatever root was given.
    snapshot.disk = DiskInfo::current("/");
    snapshot.network = NetworkSnapshot::current(root);
    snapshot.topByMemory = std::move(top.byMemory);
    snapshot.topByCPU = std::move(top.byCPU);
    co_return snapshot;
}

Json SystemSnapshot::toJson() const {
    // Each process serialises itself, and an empty list becomes an empty JSON array.
    const auto list = [](const std::vector<RunningProcess>& processes) {
        Json array = Json::array();
        for (const auto& process : processes) array.push_back(process.toJson());
        return array;
    };
    return Json{{"capturedAt", iso8601(capturedAt)},
                {"system", system.toJson()},
                {"cpu", cpu.toJson()},
                {"memory", memory.toJson()},
                {"thermal", toText(thermal)},
                {"power", power.toJson()},
                {"disk", disk.toJson()},
                {"network", network.toJson()},
                {"topByMemory", list(topByMemory)},
                {"topByCPU", list(topByCPU)}};
}

std::string SystemSnapshot::jsonData(bool prettyPrinted) const { return writeJson(toJson(), prettyPrinted); }

SystemSnapshot SystemSnapshot::fromJson(const Json& json) {
    const auto list = [&](const char* key) {
        const auto& array = fields::member(json, key);
        // A missing key is left to fields::member, and a present value that is not an array goes
        // to fields::wrongType.
        if (!array.is_array()) fields::wrongType(key, "a list");
        std::vector<RunningProcess> processes;
        for (const auto& element : array) processes.push_back(RunningProcess::fromJson(element));
        return processes;
    };
    SystemSnapshot snapshot;
    snapshot.capturedAt = fields::date(json, "capturedAt");
    snapshot.system = SystemIdentity::fromJson(fields::member(json, "system"));
    snapshot.cpu = CPUInfo::fromJson(fields::member(json, "cpu"));
    snapshot.memory = MemoryInfo::fromJson(fields::member(json, "memory"));
    const auto thermal = thermalStateFromText(fields::string(json, "thermal"));
    // The text must name a thermal state exactly as toText writes it.
    if (!thermal) throw JsonDecodingError("The value of \"thermal\" is not a thermal state.");
    snapshot.thermal = *thermal;
    snapshot.power = PowerInfo::fromJson(fields::member(json, "power"));
    snapshot.disk = DiskInfo::fromJson(fields::member(json, "disk"));
    snapshot.network = NetworkSnapshot::fromJson(fields::member(json, "network"));
    snapshot.topByMemory = list("topByMemory");
    snapshot.topByCPU = list("topByCPU");
    return snapshot;
}

SystemSnapshot SystemSnapshot::fromJsonData(const std::string& data) {
    Json json;
    try {
        json = Json::parse(data);
    } catch (const Json::parse_error& error) {
        // Parse errors are rewrapped so callers need to catch only JsonDecodingError; errors
        // raised by fromJson pass through unchanged.
        throw JsonDecodingError(std::string("The snapshot is not valid JSON: ") + error.what());
    }
    return fromJson(json);
}

} // namespace tervanquil::probe

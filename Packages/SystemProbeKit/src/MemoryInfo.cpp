/*
 * Gathers a memory snapshot on Linux and converts it to and from JSON. Page counts from
 * /proc/vmstat are turned into bytes, and other values are read through the Sysctl layer. current
 * fills each group of fields on its own, so a missing source leaves its fields at their defaults
 * instead of failing the whole call. Memory pressure travels as text in JSON and as a numeric
 * level from Sysctl, and toText is the one table both directions rely on.
 */
#include "SystemProbeKit/MemoryInfo.hpp"

#include <map>

#include "JsonFields.hpp"
#include "SystemProbeKit/Sysctl.hpp"
#include "Text.hpp"

namespace tervanquil::probe {

namespace {

// Counts are in pages, not bytes; current multiplies them by the page size.
struct PageCounts {
    std::uint64_t free = 0, active = 0, inactive = 0, wired = 0, compressed = 0;
};

// The virtual-memory page counts from /proc/vmstat. Wired memory is what the
// kernel will not page out: unevictable (mlocked) pages, unreclaimable slab
// and page tables. Compressed memory is the pages zsmalloc holds for zram and
// zswap. Absent when the file or its basic counters are missing.
std::optional<PageCounts> readPageCounts(const SystemRoot& root) {
    const auto vmstat = root.read("/proc/vmstat");
    if (!vmstat) return std::nullopt;
    // The keys are views into the file text, and vmstat keeps that text alive for as long as the
    // map is used.
    std::map<std::string_view, std::uint64_t> counters;
    for (auto line : text::lines(*vmstat)) {
        const auto parts = text::fields(line);
        // Lines must be "name value". Other lines, and values that are not unsigned integers, are
        // skipped.
        if (parts.size() != 2) continue;
        if (const auto value = text::number<std::uint64_t>(parts[1])) counters[parts[0]] = *value;
    }
    // A counter the kernel does not report counts as 0, so a system without zswap gets a
    // compressed count of 0.
    const auto get = [&](std::string_view key) {
        const auto it = counters.find(key);
        return it == counters.end() ? std::uint64_t{0} : it->second;
    };
    // Only nr_free_pages is required; without it the whole file counts as unusable.
    if (!counters.count("nr_free_pages")) return std::nullopt;
    PageCounts pages;
    pages.free = get("nr_free_pages");
    pages.active = get("nr_active_anon") + get("nr_active_file");
    pages.inactive = get("nr_inactive_anon") + get("nr_inactive_file");
    pages.wired = get("nr_unevictable") + get("nr_slab_unreclaimable") + get("nr_page_table_pages");
    pages.compressed = get("nr_zspages");
    return pages;
}

} // namespace

// unknown breaks out to the return after the switch, so an out-of-range enum value also reads
// "unknown".
std::string_view toText(MemoryPressure pressure) {
    switch (pressure) {
    case MemoryPressure::normal: return "normal";
    case MemoryPressure::warning: return "warning";
    case MemoryPressure::critical: return "critical";
    case MemoryPressure::unknown: break;
    }
    return "unknown";
}

// Inverts toText by trying every value, so the two cannot disagree. "unknown" reads back; any
// other unmatched text gives an empty result.
std::optional<MemoryPressure> memoryPressureFromText(std::string_view text) {
    for (auto p : {MemoryPressure::normal, MemoryPressure::warning, MemoryPressure::critical, MemoryPressure::unknown}) {
        if (toText(p) == text) return p;
    }
    return std::nullopt;
}

// Levels 1, 2 and 4 map to normal, warning and critical. A level of 3, 0, a negative value or an
// absent one gives unknown.
MemoryPressure memoryPressureFromLevel(std::optional<std::int64_t> level) {
    if (level == 1) return MemoryPressure::normal;
    if (level == 2) return MemoryPressure::warning;
    if (level == 4) return MemoryPressure::critical;
    return MemoryPressure::unknown;
}

MemoryInfo MemoryInfo::current(const SystemRoot& root) {
    const auto sysctl = Sysctl::linuxSource(root);
    MemoryInfo info;
    const auto pageSizeValue = Sysctl::integer("hw.pagesize", sysctl);
    // A page size that is missing, zero or negative falls back to 16384. For example, 1000 free
    // pages at 4096 bytes give 4096000 freeBytes.
    const std::uint64_t pageSize = pageSizeValue && *pageSizeValue > 0 ? static_cast<std::uint64_t>(*pageSizeValue) : 16384;
    // Without usable vmstat data, the five page-derived fields stay at their defaults.
    if (const auto pages = readPageCounts(root)) {
        info.freeBytes = pages->free * pageSize;
        info.activeBytes = pages->active * pageSize;
        info.inactiveBytes = pages->inactive * pageSize;
        info.wiredBytes = pages->wired * pageSize;
        info.compressedBytes = pages->compressed * pageSize;
    }
    if (const auto swap = Sysctl::value<XswUsage>("vm.swapusage", sysctl)) {
        info.swapTotalBytes = swap->total;
        info.swapUsedBytes = swap->used;
    }
    // A total that cannot be read becomes 0.
    info.totalBytes = Sysctl::value<std::uint64_t>("hw.memsize", sysctl).value_or(0);
    info.pressure = memoryPressureFromLevel(Sysctl::integer("kern.memorystatus_vm_pressure_level", sysctl));
    return info;
}

Json MemoryInfo::toJson() const {
    return Json{{"totalBytes", totalBytes},       {"freeBytes", freeBytes},
                {"activeBytes", activeBytes},     {"inactiveBytes", inactiveBytes},
                {"wiredBytes", wiredBytes},       {"compressedBytes", compressedBytes},
                {"swapUsedBytes", swapUsedBytes}, {"swapTotalBytes", swapTotalBytes},
                {"pressure", toText(pressure)}};
}

// Every key is required. A pressure text that memoryPressureFromText does not know throws, while
// any pressure text written by toJson reads back.
MemoryInfo MemoryInfo::fromJson(const Json& json) {
    MemoryInfo info;
    info.totalBytes = fields::unsignedInteger(json, "totalBytes");
    info.freeBytes = fields::unsignedInteger(json, "freeBytes");
    info.activeBytes = fields::unsignedInteger(json, "activeBytes");
    info.inactiveBytes = fields::unsignedInteger(json, "inactiveBytes");
    info.wiredBytes = fields::unsignedInteger(json, "wiredBytes");
    info.compressedBytes = fields::unsignedInteger(json, "compressedBytes");
    info.swapUsedBytes = fields::unsignedInteger(json, "swapUsedBytes");
    info.swapTotalBytes = fields::unsignedInteger(json, "swapTotalBytes");
    const auto pressure = memoryPressureFromText(fields::string(json, "pressure"));
    if (!pressure) throw JsonDecodingError("The value of \"pressure\" is not a memory pressure.");
    info.pressure = *pressure;
    return info;
}

} // namespace tervanquil::probe

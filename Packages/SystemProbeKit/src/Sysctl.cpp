/*
 * Answers sysctl-style queries on Linux by mapping each supported name to files under a SystemRoot
 * and encoding the answer as raw bytes: NUL-terminated strings, 4- or 8-byte integers, or structs
 * copied whole. linuxSource wraps the dispatcher in a SysctlSource closure. Sysctl::string and
 * Sysctl::integer call any such source and decode what it returns, so a caller can supply its own
 * source or root. Unknown names and missing or unparsable files give nullopt. fromCBuffer turns a
 * byte buffer into strict UTF-8, cutting it at the first zero byte.
 */
#include "SystemProbeKit/Sysctl.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <unistd.h>

#include "Text.hpp"

namespace tervanquil::probe {

namespace {

// Copies the object representation of value, so T must be trivially copyable. The buffer is
// exactly sizeof(T) bytes, which is how Sysctl::integer tells a 4-byte answer from an 8-byte one.
template <class T>
SysctlBytes bytesOf(const T& value) {
    SysctlBytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// Appends the terminating zero that C-string readers and fromCBuffer expect. An empty view still
// yields a one-byte buffer, which Sysctl::string turns into an empty string rather than nullopt.
SysctlBytes cString(std::string_view text) {
    SysctlBytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}


// Takes the first whitespace-separated token after "key:" as the amount. It scales by 1024 only
// when the next token is exactly "kB": "MemTotal: 16303412 kB" gives 16694693888, while a bare
// number is taken as bytes.
std::optional<std::uint64_t> meminfoBytes(std::string_view meminfo, std::string_view key) {
    const auto field = text::colonField(meminfo, key);
    if (!field) return std::nullopt;
    const auto parts = text::fields(*field);
    if (parts.empty()) return std::nullopt;
    const auto amount = text::number<std::uint64_t>(parts[0]);
    if (!amount) return std::nullopt;
    const bool kilobytes = parts.size() > 1 && parts[1] == "kB";
    return kilobytes ? *amount * 1024 : *amount;
}

std::optional<SysctlBytes> brandString(const SystemRoot& root) {
    const auto cpuinfo = root.read("/proc/cpuinfo");
    if (!cpuinfo) return std::nullopt;
    // Keys are tried in this order, and an empty value moves on to the next key. colonField
    // returns the first match, so in a file with several CPUs the first processor's entry decides.
    for (const auto key : {"model name", "cpu model", "Model"}) {
        if (const auto value = text::colonField(*cpuinfo, key); value && !value->empty()) return cString(*value);
    }
    return std::nullopt;
}

// Physical cores per performance level. Intel hybrid parts name their
// performance and efficiency CPUs in sysfs; ARM parts rank CPUs by capacity;
// everything else is one level. Level 0 is the fastest, as elsewhere.
std::optional<SysctlBytes> perflevelCores(const SystemRoot& root, int level) {
    const auto online = root.read("/sys/devices/system/cpu/online");
    const auto cpus = online ? text::cpuList(*online) : std::nullopt;
    // Without a parsable online list there is nothing to classify, so both levels go unreported.
    if (!cpus || cpus->empty()) return std::nullopt;

    // CPUs found in neither hybrid list get no entry and are never counted at any level.
    std::map<int, int> levelOf;  // cpu -> level
    const auto pCores = root.read("/sys/devices/cpu_core/cpus");
    const auto eCores = root.read("/sys/devices/cpu_atom/cpus");
    // Both hybrid lists must be present; with only one, classification falls to the capacity path.
    if (pCores && eCores) {
        const auto p = text::cpuList(*pCores).value_or(std::set<int>{});
        const auto e = text::cpuList(*eCores).value_or(std::set<int>{});
        for (int cpu : *cpus) {
            if (p.count(cpu)) levelOf[cpu] = 0;
            else if (e.count(cpu)) levelOf[cpu] = 1;
        }
    } else {
        std::map<int, long> capacity;
        for (int cpu : *cpus) {
            const auto value = root.firstLine("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpu_capacity");
            if (const auto number = value ? text::number<long>(*value) : std::nullopt) capacity[cpu] = *number;
        }
        // Ranking needs a capacity for every online CPU. If any one is missing or unparsable, all
        // CPUs are put at level 0 instead.
        if (capacity.size() == cpus->size()) {
            // Distinct capacities are kept in descending order, so a CPU's level is the number of
            // larger capacities: 1024, 1024, 512, 256 give levels 0, 0, 1, 2.
            std::set<long, std::greater<>> ranks;
            for (const auto& [cpu, c] : capacity) ranks.insert(c);
            for (const auto& [cpu, c] : capacity) {
                levelOf[cpu] = static_cast<int>(std::distance(ranks.begin(), ranks.find(c)));
            }
        } else {
            for (int cpu : *cpus) levelOf[cpu] = 0;
        }
    }

    // Keyed by (package, core) so that SMT siblings sharing a core count once: CPUs 0 and 4 that
    // both report package 0, core 0 add a single entry.
    std::set<std::pair<std::string, std::string>> cores;
    bool anyAtLevel = false;
    for (const auto& [cpu, cpuLevel] : levelOf) {
        if (cpuLevel != level) continue;
        anyAtLevel = true;
        const auto base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        const auto package = root.firstLine(base + "physical_package_id");
        const auto core = root.firstLine(base + "core_id");
        // Without topology every CPU counts as its own core.
        cores.insert({package.value_or("?"), core.value_or("cpu" + std::to_string(cpu))});
    }
    // A level with no CPUs is absent rather than 0, so a machine whose CPUs all share one capacity
    // reports no level 1 value.
    if (!anyAtLevel) return std::nullopt;
    // Sent as 4 bytes, which Sysctl::integer widens.
    return bytesOf(static_cast<std::int32_t>(cores.size()));
}

// Memory pressure as the kernel's three levels (1 normal, 2 warning,
// 4 critical), from the share of the last ten seconds in which tasks stalled
// on memory. Warning from 10 % "some" stall (some tasks waited), critical
// from 10 % "full" stall (all non-idle tasks waited at once): at those shares
// the machine is visibly slowed by reclaim, while single spikes stay below.
std::optional<SysctlBytes> pressureLevel(const SystemRoot& root) {
    const auto file = root.read("/proc/pressure/memory");
    if (!file) return std::nullopt;
    std::optional<double> some, full;
    for (auto line : text::lines(*file)) {
        const auto parts = text::fields(line);
        // Only lines whose second field starts with "avg10=" count; lines with any other layout
        // are skipped.
        if (parts.size() < 2 || parts[1].substr(0, 6) != "avg10=") continue;
        const auto value = text::decimal(parts[1].substr(6));
        // An unparsable avg10 leaves the optional empty. A later line with the same first field
        // overwrites an earlier one.
        if (parts[0] == "some") some = value;
        else if (parts[0] == "full") full = value;
    }
    // Without a "some" figure nothing is reported, while a missing "full" line only rules out
    // level 4. For example, some avg10=12.5 with full avg10=3.0 gives 2.
    if (!some) return std::nullopt;
    std::int32_t level = 1;
    if (full && *full >= 10.0) level = 4;
    else if (*some >= 10.0) level = 2;
    return bytesOf(level);
}

// Dispatches on the exact name, with no prefix matching; each branch reports nullopt when its file
// is missing or does not parse.
std::optional<SysctlBytes> linuxValue(const SystemRoot& root, std::string_view name) {
    if (name == "machdep.cpu.brand_string") return brandString(root);
    if (name == "hw.perflevel0.physicalcpu") return perflevelCores(root, 0);
    if (name == "hw.perflevel1.physicalcpu") return perflevelCores(root, 1);
    if (name == "hw.pagesize") {
        // The page size comes from the running process, not from the root's files. Only a live
        // root reports it, and a test tree gives nullopt.
        if (!root.isLive()) return std::nullopt;
        const long size = ::sysconf(_SC_PAGESIZE);
        if (size <= 0) return std::nullopt;
        return bytesOf(static_cast<std::int64_t>(size));
    }
    if (name == "hw.memsize") {
        const auto meminfo = root.read("/proc/meminfo");
        const auto total = meminfo ? meminfoBytes(*meminfo, "MemTotal") : std::nullopt;
        if (!total) return std::nullopt;
        return bytesOf(*total);
    }
    if (name == "hw.model") {
        // The DMI product name is preferred; the device-tree model is tried only when that file is
        // missing or blank.
        if (auto model = root.firstLine("/sys/class/dmi/id/product_name")) return cString(*model);
        // Device-tree machines keep a NUL-terminated model string.
        if (auto model = root.read("/sys/firmware/devicetree/base/model")) {
            // Building the view from c_str() ends it at the first zero byte, which drops the
            // terminator and anything after it before trimming.
            auto trimmed = text::trim(std::string_view(model->c_str()));
            if (!trimmed.empty()) return cString(trimmed);
        }
        return std::nullopt;
    }
    if (name == "kern.osversion") {
        if (auto release = root.firstLine("/proc/sys/kernel/osrelease")) return cString(*release);
        return std::nullopt;
    }
    if (name == "kern.hostname") {
        if (auto host = root.firstLine("/proc/sys/kernel/hostname")) return cString(*host);
        return std::nullopt;
    }
    if (name == "kern.boottime") {
        const auto stat = root.read("/proc/stat");
        if (!stat) return std::nullopt;
        for (auto line : text::lines(*stat)) {
            const auto parts = text::fields(line);
            // Only a line of exactly two fields, "btime" followed by an integer count of seconds,
            // is accepted, and the first such line decides.
            if (parts.size() == 2 && parts[0] == "btime") {
                const auto seconds = text::number<std::int64_t>(parts[1]);
                if (!seconds) return std::nullopt;
                // The second member is 0, so the boot time has whole-second precision.
                return bytesOf(BootTimeval{*seconds, 0});
            }
        }
        return std::nullopt;
    }
    if (name == "vm.swapusage") {
        const auto meminfo = root.read("/proc/meminfo");
        if (!meminfo) return std::nullopt;
        const auto total = meminfoBytes(*meminfo, "SwapTotal");
        const auto free = meminfoBytes(*meminfo, "SwapFree");
        if (!total || !free) return std::nullopt;
        XswUsage usage;
        usage.total = *total;
        // Clamping free to total keeps the unsigned subtraction from wrapping: total 0 with free
        // 4096 gives available 0 and used 0.
        usage.available = std::min(*free, *total);
        usage.used = *total - usage.available;
        return bytesOf(usage);
    }
    if (name == "kern.memorystatus_vm_pressure_level") return pressureLevel(root);
    return std::nullopt;
}

} // namespace

SysctlSource Sysctl::linuxSource(const SystemRoot& root) {
    // The lambda captures root by value, so the source stays usable after the caller's SystemRoot
    // is gone.
    return [root](std::string_view name) { return linuxValue(root, name); };
}

std::optional<std::string> Sysctl::string(std::string_view name, const SysctlSource& source) {
    const auto bytes = source(name);
    // An empty buffer counts as absent. Otherwise the text ends at the first zero byte and invalid
    // UTF-8 is replaced.
    if (!bytes || bytes->empty()) return std::nullopt;
    return fromCBuffer(std::span<const unsigned char>(*bytes));
}

std::optional<std::string> Sysctl::string(std::string_view name, const SystemRoot& root) {
    return string(name, linuxSource(root));
}

std::optional<std::int64_t> Sysctl::integer(std::string_view name, const SysctlSource& source) {
    const auto bytes = source(name);
    if (!bytes) return std::nullopt;
    // The size of the answer picks the width. Any size other than 8 or 4, such as a struct, is not
    // an integer, and a 4-byte value is sign-extended to 64 bits.
    if (bytes->size() == 8) return value<std::int64_t>(name, source);
    if (bytes->size() == 4) {
        const auto narrow = value<std::int32_t>(name, source);
        if (!narrow) return std::nullopt;
        return static_cast<std::int64_t>(*narrow);
    }
    return std::nullopt;
}

std::optional<std::int64_t> Sysctl::integer(std::string_view name, const SystemRoot& root) {
    return integer(name, linuxSource(root));
}

std::string fromCBuffer(std::span<const unsigned char> buffer) {
    const auto end = std::find(buffer.begin(), buffer.end(), static_cast<unsigned char>(0));
    const std::span<const unsigned char> bytes(buffer.begin(), end);

    // Decode UTF-8 strictly: overlong forms, surrogates and values past
    // U+10FFFF are invalid, and each maximal invalid subpart becomes one U+FFFD.
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        // Valid lead bytes are C2–DF, E0–EF and F0–F4. C0, C1, F5–FF and lone continuation bytes
        // leave length at 0.
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // The narrowed second-byte range rejects overlong forms after E0 and F0, surrogates
            // after ED, and code points above U+10FFFF after F4.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t taken = 1;
        // The narrowed bounds apply to the second byte only; later bytes take 80–BF. Reaching the
        // end of the buffer also stops the loop, so a truncated sequence is invalid.
        while (taken < length && i + taken < bytes.size()) {
            const unsigned char next = bytes[i + taken];
            const unsigned char lo = taken == 1 ? low : 0x80;
            const unsigned char hi = taken == 1 ? high : 0xBF;
            if (next < lo || next > hi) break;
            ++taken;
        }
        if (taken == length) {
            out.append(reinterpret_cast<const char*>(&bytes[i]), length);
        } else {
            out += replacement;
        }
        // Advancing by taken consumes the lead and the continuations that matched, so the byte
        // that broke a sequence is decoded afresh: E2 82 41 gives one U+FFFD and then "A".
        i += taken;
    }
    return out;
}

std::string fromCBuffer(std::span<const char> buffer) {
    // The same bytes are viewed as unsigned, so comparisons against 0x80 and above work whatever
    // the signedness of char.
    return fromCBuffer(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size()));
}

} // namespace tervanquil::probe

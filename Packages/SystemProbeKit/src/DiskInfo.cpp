/*
 * Reports a volume's total and user-available bytes by asking statvfs about the given path and
 * multiplying block counts by the block size, clamped to the int64 range. toJson and fromJson
 * convert the three fields by name.
 */
#include "SystemProbeKit/HardwareProbes.hpp"

#include <limits>

#include <sys/statvfs.h>

#include "JsonFields.hpp"

namespace tervanquil::probe {

namespace {
std::int64_t clampedProduct(unsigned long long blocks, unsigned long long blockSize) {
    const auto max = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    // The overflow check comes before the multiplication so the product cannot wrap; any product
    // beyond the int64 maximum is reported as that maximum, and a zero block size gives 0.
    if (blockSize != 0 && blocks > max / blockSize) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(blocks * blockSize);
}
} // namespace

DiskInfo DiskInfo::current(const std::string& volume) {
    DiskInfo info;
    info.volumePath = volume;
    struct statvfs stats {};
    // When statvfs fails, the result keeps the path with both sizes at 0.
    if (::statvfs(volume.c_str(), &stats) != 0) return info;
    // Block counts are in units of f_frsize; f_bsize is used only when f_frsize is 0.
    const auto unit = stats.f_frsize ? stats.f_frsize : stats.f_bsize;
    info.totalBytes = clampedProduct(stats.f_blocks, unit);
    // What an ordinary user may still write: the blocks reserved for root are
    // not available for the user's important work.
    info.availableBytes = clampedProduct(stats.f_bavail, unit);
    return info;
}

Json DiskInfo::toJson() const {
    return Json{{"volumePath", volumePath}, {"totalBytes", totalBytes}, {"availableBytes", availableBytes}};
}

DiskInfo DiskInfo::fromJson(const Json& json) {
    DiskInfo info;
    info.volumePath = fields::string(json, "volumePath");
    info.totalBytes = fields::integer(json, "totalBytes");
    info.availableBytes = fields::integer(json, "availableBytes");
    return info;
}

} // namespace tervanquil::probe

/*
 * Collects the host's identity (model, OS version and build, computer name, serial number, console
 * user and boot time) from files under a SystemRoot, partly through the Linux sysctl source, and
 * converts it to and from JSON. Text taken straight from files passes through text::repaired so
 * the JSON stays valid UTF-8. Missing sources give empty strings or absent optionals. The
 * exception is the computer name, which falls back through the kernel host name to a fixed
 * default. Whatever version text is found, paddedVersion normalises it to exactly three numbers.
 */
#include "SystemProbeKit/HardwareProbes.hpp"

#include "JsonFields.hpp"
#include "SystemProbeKit/Sysctl.hpp"
#include "Text.hpp"

namespace tervanquil::probe {

namespace {


// The name hostnamectl shows: the pretty name, else the static host name.
std::optional<std::string> readComputerName(const SystemRoot& root) {
    if (const auto info = root.read("/etc/machine-info", 65536)) {
        // A non-empty PRETTY_HOSTNAME wins; an empty one falls through to /etc/hostname.
        if (auto pretty = text::assignment(*info, "PRETTY_HOSTNAME"); pretty && !pretty->empty()) return text::repaired(*pretty);
    }
    if (auto name = root.firstLine("/etc/hostname")) return text::repaired(*name);
    return std::nullopt;
}

std::string readSerialNumber(const SystemRoot& root) {
    // Readable by root only on most machines; others get the empty text.
    if (auto serial = root.firstLine("/sys/class/dmi/id/product_serial")) return text::repaired(*serial);
    // The device-tree serial is NUL-terminated, so c_str() cuts it there before trimming.
    if (const auto serial = root.read("/sys/firmware/devicetree/base/serial-number", 4096)) {
        return text::repaired(text::trim(std::string_view(serial->c_str())));
    }
    return "";
}

bool safeSessionId(std::string_view id) {
    // The id becomes part of a path, so only 1 to 64 letters, digits, '-' and '_' pass. An id such
    // as "../c1" is rejected, and the read never leaves the sessions directory.
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_')) return false;
    }
    return true;
}

// The user of the active session on the first seat. The login screen's
// session (class "greeter") is nobody logged in.
std::optional<std::string> readConsoleUser(const SystemRoot& root) {
    const auto seat = root.read("/run/systemd/seats/seat0", 65536);
    if (!seat) return std::nullopt;
    const auto active = text::assignment(*seat, "ACTIVE");
    if (!active || !safeSessionId(*active)) return std::nullopt;
    const auto session = root.read("/run/systemd/sessions/" + *active, 65536);
    if (!session) return std::nullopt;
    // A missing CLASS compares unequal to "greeter", so such a session still counts.
    if (text::assignment(*session, "CLASS") == "greeter") return std::nullopt;
    const auto user = text::assignment(*session, "USER");
    // An empty USER, or the one excluded literal name, means no one is logged in.
    if (!user || user->empty() || *user == "loginwindow") return std::nullopt;
    return text::repaired(*user);
}

// The distribution's version as precisely as it is written down. os-release
// often names the major release alone (Debian's VERSION_ID is "12" on 12.11);
// Debian keeps the point release in /etc/debian_version, and others write it
// at the start of VERSION ("22.04.4 LTS (Jammy Jellyfish)"). A finer text
// counts only when it continues VERSION_ID, so a testing release's
// "trixie/sid" or an unrelated number never replaces it.
std::string readVersion(const SystemRoot& root) {
    auto osRelease = root.read("/etc/os-release", 65536);
    // The copy under /etc takes precedence over the one under /usr/lib.
    if (!osRelease) osRelease = root.read("/usr/lib/os-release", 65536);
    const std::string versionId = osRelease ? text::assignment(*osRelease, "VERSION_ID").value_or("") : "";
    // Takes the leading run of digits and dots. It must be longer than VERSION_ID plus a dot,
    // start with VERSION_ID and have a dot right after it: "12.11" continues "12", but "12.",
    // "11.9" and, against "1", "12.4" do not.
    const auto continues = [&versionId](std::string_view finer) {
        std::size_t digits = 0;
        while (digits < finer.size() && ((finer[digits] >= '0' && finer[digits] <= '9') || finer[digits] == '.')) ++digits;
        finer = finer.substr(0, digits);
        if (versionId.empty() || finer.size() <= versionId.size() + 1) return false;
        return finer.substr(0, versionId.size()) == versionId && finer[versionId.size()] == '.';
    };
    if (const auto debian = root.firstLine("/etc/debian_version"); debian && continues(*debian)) return *debian;
    // The whole VERSION text is returned, suffix included; paddedVersion later stops at the first
    // character that is neither a digit nor a dot.
    if (const auto version = osRelease ? text::assignment(*osRelease, "VERSION") : std::nullopt;
        version && continues(*version)) {
        return *version;
    }
    return versionId;
}

} // namespace

std::string SystemIdentity::paddedVersion(std::string_view versionId) {
    long long parts[3] = {0, 0, 0};
    std::size_t i = 0;
    for (int index = 0; index < 3; ++index) {
        const auto start = i;
        long long value = 0;
        while (i < versionId.size() && versionId[i] >= '0' && versionId[i] <= '9' && i - start < 9) {
            value = value * 10 + (versionId[i] - '0');
            ++i;
        }
        if (i == start) break;
        parts[index] = value;
        if (i >= versionId.size() || versionId[i] != '.') break;
        ++i;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::optional<double> SystemIdentity::uptime(std::chrono::system_clock::time_point now) const {
    if (!bootTime) return std::nullopt;
    // The result is the seconds between boot and now, with fractions, or nullopt when no boot time
    // was read.
    return std::chrono::duration<double>(now - *bootTime).count();
}

SystemIdentity SystemIdentity::current(const SystemRoot& root) {
    SystemIdentity identity;
    identity.osVersion = paddedVersion(readVersion(root));

    const auto sysctl = Sysctl::linuxSource(root);
    identity.modelIdentifier = Sysctl::string("hw.model", sysctl).value_or("");
    identity.osBuild = Sysctl::string("kern.osversion", sysctl).value_or("");
    if (auto name = readComputerName(root)) identity.computerName = *name;
    else if (auto host = Sysctl::string("kern.hostname", sysctl); host && !host->empty()) identity.computerName = *host;
    else identity.computerName = "Mac";
    identity.serialNumber = readSerialNumber(root);
    identity.consoleUser = readConsoleUser(root);
    if (const auto boot = Sysctl::value<BootTimeval>("kern.boottime", sysctl)) {
        // The boot seconds become a time point with whole-second precision.
        identity.bootTime = std::chrono::system_clock::time_point(std::chrono::seconds(boot->seconds));
    }
    return identity;
}

Json SystemIdentity::toJson() const {
    Json json{{"modelIdentifier", modelIdentifier},
              {"osVersion", osVersion},
              {"osBuild", osBuild},
              {"computerName", computerName},
              {"serialNumber", serialNumber}};
    // Absent optionals are left out rather than written as null; fromJson reads them back through
    // fields::optional.
    if (consoleUser) json["consoleUser"] = *consoleUser;
    if (bootTime) json["bootTime"] = iso8601(*bootTime);
    return json;
}

SystemIdentity SystemIdentity::fromJson(const Json& json) {
    SystemIdentity identity;
    identity.modelIdentifier = fields::string(json, "modelIdentifier");
    identity.osVersion = fields::string(json, "osVersion");
    identity.osBuild = fields::string(json, "osBuild");
    identity.computerName = fields::string(json, "computerName");
    identity.serialNumber = fields::string(json, "serialNumber");
    identity.consoleUser = fields::optional(json, "consoleUser", fields::string);
    identity.bootTime = fields::optional(json, "bootTime", fields::date);
    return identity;
}

} // namespace tervanquil::probe

#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tervanquil {

// One installed system extension as the system-extension lister prints it.
struct SystemExtensionInfo {
    std::string category; // such as "com.apple.system_extension.network_extension"
    std::string teamID;
    std::string bundleID;
    std::string version; // empty when none is printed
    std::string name;
    std::string state; // such as "activated enabled"
    bool enabled = false;
    bool active = false;

    // `bundleID`, a space, `version`.
    std::string id() const;
    // The category without its common prefix, "_" as spaces: "network extension".
    std::string kind() const;
    // Terminated or being uninstalled (case-sensitive).
    bool isStale() const;

    bool operator==(const SystemExtensionInfo&) const = default;
};

namespace SystemExtensionList {

// The lister's list output, one record per extension row, in line order.
// Lines of any other shape are skipped.
std::vector<SystemExtensionInfo> parse(std::string_view text);

} // namespace SystemExtensionList

} // namespace tervanquil

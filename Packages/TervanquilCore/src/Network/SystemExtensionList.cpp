/*
 * Parses the tab-separated listing of system extensions into SystemExtensionInfo records and
 * derives display text from them. Each line beginning "---" sets the category for the rows below
 * it, and each row's columns fill enabled, active, team, bundle, version, name and state.
 */
#include "TervanquilCore/Network/SystemExtensionList.hpp"

#include "TextScan.hpp"

namespace tervanquil {

std::string SystemExtensionInfo::id() const { return bundleID + " " + version; }

std::string SystemExtensionInfo::kind() const {
    // For example, "com.apple.system_extension.network_extension" gives "network extension".
    return textscan::replaceAll(textscan::replaceAll(category, "com.apple.system_extension.", ""), "_", " ");
}

// Matching is by substring, so any state containing "terminated" or "uninstall" counts.
bool SystemExtensionInfo::isStale() const {
    return state.find("terminated") != std::string::npos || state.find("uninstall") != std::string::npos;
}

std::vector<SystemExtensionInfo> SystemExtensionList::parse(std::string_view text) {
    std::vector<SystemExtensionInfo> result;
    std::string category;
    for (auto line : textscan::split(text, '\n')) {
        if (line.starts_with("---")) {
            // The category is the first word after "---". A header with no words resets it to
            // empty, so rows are skipped until the next header.
            const auto words = textscan::split(textscan::trim(line.substr(3), " \t"), ' ');
            category = words.empty() ? std::string() : std::string(words.front());
            continue;
        }
        const auto columns = textscan::splitKeepingEmpty(line, '\t');
        // Skips rows with fewer than six columns, rows before any category and the column header
        // row that starts with "enabled".
        if (columns.size() < 6 || category.empty() || columns[0] == "enabled") continue;

        SystemExtensionInfo info;
        info.category = category;
        // A '*' anywhere in the column turns the flag on.
        info.enabled = columns[0].find('*') != std::string_view::npos;
        info.active = columns[1].find('*') != std::string_view::npos;
        info.teamID = columns[2];
        const auto bundle = textscan::split(columns[3], ' ');
        info.bundleID = bundle.empty() ? std::string(columns[3]) : std::string(bundle.front());
        // The version is the text after '(' with every ')' removed, e.g. "org.sample.ext (1.2/3)"
        // gives "1.2/3".
        if (const auto open = columns[3].find('('); open != std::string_view::npos) {
            info.version = textscan::replaceAll(columns[3].substr(open + 1), ")", "");
        }
        info.name = columns[4];
        // Strips brackets and spaces, e.g. "[activated enabled]" gives "activated enabled".
        info.state = textscan::trim(columns[5], "[] ");
        result.push_back(std::move(info));
    }
    return result;
}

} // namespace tervanquil

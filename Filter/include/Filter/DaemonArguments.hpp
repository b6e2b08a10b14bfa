#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tervanquil {

// What `tervanquil-filter` was asked to do on its command line.
struct DaemonArguments {
    std::filesystem::path dataDirectory = "/var/lib/tervanquil";
    std::optional<std::filesystem::path> simulate;
    std::optional<std::filesystem::path> managedPreferences;
    // Development mode: with --simulate, or with TERVANQUIL_DEV=1.
    bool devMode = false;

    bool operator==(const DaemonArguments&) const = default;

    static constexpr std::string_view usage =
        "usage: tervanquil-filter [--data-dir DIR] [--simulate FILE [--managed-preferences FILE]]";

    // `words` are the arguments after the program's name; `devEnvironment`
    // says whether TERVANQUIL_DEV is "1". Absent for arguments that do not
    // parse: an unknown option, an option without its value or with an
    // empty one, or --managed-preferences outside development mode.
    static std::optional<DaemonArguments> parse(std::span<const std::string> words, bool devEnvironment);
};

} // namespace tervanquil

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

    // What --help prints after the usage line.
    static constexpr std::string_view help =
        "       tervanquil-filter --help | --version\n"
        "\n"
        "Decides every new outbound connection of this machine (as root, started by\n"
        "tervanquil-filter.service), or with --simulate the connections of a flow file.\n"
        "\n"
        "options:\n"
        "  --data-dir DIR                the rules, history and settings (default /var/lib/tervanquil)\n"
        "  --simulate FILE               decide the connections of a flow file, one JSON object a line, and\n"
        "                                print each decision; needs no root and turns on development mode\n"
        "  --managed-preferences FILE    the managed profile to read instead of\n"
        "                                /etc/tervanquil/managed/com.kestrelmoor.tervanquil.plist;\n"
        "                                development mode only\n"
        "  --help                        print this text\n"
        "  --version                     print the version and build\n"
        "\n"
        "environment:\n"
        "  TERVANQUIL_DEV=1              development mode: clients running as the filter's own user may\n"
        "                                connect, and log lines go to standard error as well\n"
        "  TERVANQUIL_SOCKET_DIR=DIR     in development mode, the directory of the service's socket\n"
        "                                (default /run/tervanquil)\n"
        "\n"
        "exit status:\n"
        "  0                             stopped by SIGTERM or SIGINT (a simulation also by a hang-up)\n"
        "  1                             it could not start or go on; standard error says why\n"
        "  2                             arguments it does not take\n"
        "  3                             another filter serves the data folder already";

    // The status of a filter that finds another serving its data folder: the
    // two would write over each other's rules and history.
    static constexpr int dataFolderServedStatus = 3;

    // `words` are the arguments after the program's name; `devEnvironment`
    // says whether TERVANQUIL_DEV is "1". Absent for arguments that do not
    // parse: an unknown option, an option without its value or with an
    // empty one, or --managed-preferences outside development mode; then
    // `problem`, when given, says which.
    static std::optional<DaemonArguments> parse(std::span<const std::string> words, bool devEnvironment,
                                                std::string* problem = nullptr);
};

} // namespace tervanquil

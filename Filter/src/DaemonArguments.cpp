/*
 * Parses the filter's command line into data directory, simulation file and managed preferences,
 * refusing unknown options, missing values and managed preferences outside development mode.
 */
#include "Filter/DaemonArguments.hpp"

namespace tervanquil {

std::optional<DaemonArguments> DaemonArguments::parse(std::span<const std::string> words, bool devEnvironment,
                                                      std::string* problem) {
    // Every refusal writes its reason to problem when one is given and yields nothing.
    auto refuse = [problem](std::string why) -> std::optional<DaemonArguments> {
        if (problem) *problem = std::move(why);
        return std::nullopt;
    };
    DaemonArguments arguments;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view option = words[i];
        if (option != "--data-dir" && option != "--simulate" && option != "--managed-preferences") {
            return refuse("unknown option " + std::string(option));
        }
        // An empty word counts as a missing value; a repeated option keeps its last value.
        if (i + 1 >= words.size() || words[i + 1].empty()) return refuse(std::string(option) + " needs a value");
        const std::filesystem::path value = words[++i];
        if (option == "--data-dir") arguments.dataDirectory = value;
        else if (option == "--simulate") arguments.simulate = value;
        else arguments.managedPreferences = value;
    }
    // Simulating always means development mode, whatever the environment says.
    arguments.devMode = arguments.simulate.has_value() || devEnvironment;
    // Another profile than the system's would let anybody who can start the
    // filter choose its policy.
    if (arguments.managedPreferences && !arguments.devMode) {
        return refuse("--managed-preferences is taken only in development mode (TERVANQUIL_DEV=1 or --simulate)");
    }
    return arguments;
}

} // namespace tervanquil

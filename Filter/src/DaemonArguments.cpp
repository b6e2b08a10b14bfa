#include "Filter/DaemonArguments.hpp"

namespace tervanquil {

std::optional<DaemonArguments> DaemonArguments::parse(std::span<const std::string> words, bool devEnvironment) {
    DaemonArguments arguments;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view option = words[i];
        if (i + 1 >= words.size() || words[i + 1].empty()) return std::nullopt;
        const std::filesystem::path value = words[++i];
        if (option == "--data-dir") arguments.dataDirectory = value;
        else if (option == "--simulate") arguments.simulate = value;
        else if (option == "--managed-preferences") arguments.managedPreferences = value;
        else return std::nullopt;
    }
    arguments.devMode = arguments.simulate.has_value() || devEnvironment;
    // Another profile than the system's would let anybody who can start the
    // filter choose its policy.
    if (arguments.managedPreferences && !arguments.devMode) return std::nullopt;
    return arguments;
}

} // namespace tervanquil

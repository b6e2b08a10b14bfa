#include "TervanquilApp/Shell/LaunchArguments.hpp"

#include <algorithm>

namespace tervanquil {

namespace {

std::optional<std::string> valueAfter(const std::vector<std::string>& arguments, const std::string& flag) {
    const auto found = std::find(arguments.begin(), arguments.end(), flag);
    if (found == arguments.end() || found + 1 == arguments.end()) return std::nullopt;
    return *(found + 1);
}

} // namespace

LaunchArguments LaunchArguments::parse(const std::vector<std::string>& arguments) {
    const auto has = [&](const char* flag) {
        return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
    };
    LaunchArguments parsed;
    parsed.light = has("--light");
    parsed.dark = has("--dark");
    parsed.show = valueAfter(arguments, "--show");
    parsed.background = has("--background");
    parsed.demoData = has("--demo-data");
    parsed.demoDetail = has("--demo-detail");
    parsed.demoMany = has("--demo-many");
    parsed.demoPrompt = has("--demo-prompt");
    parsed.demoConflict = has("--demo-conflict");
    if (parsed.demoData) parsed.snapshot = valueAfter(arguments, "--snapshot");
    parsed.selectFirst = has("--select-first");
    parsed.openPreview = has("--open-preview");
    parsed.runPreview = has("--run-preview");
    return parsed;
}

LaunchArguments LaunchArguments::parse(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return parse(arguments);
}

std::vector<LaunchArguments::DemoQuestion> LaunchArguments::demoQuestions() const {
    // Made-up hosts under the names reserved for examples.
    std::vector<DemoQuestion> questions;
    if (demoMany) {
        // Programs of the distribution's packages, named by their package.
        questions.push_back({false, "git.codeforge.example", "firefox-esr"});
        questions.push_back({false, "imap.postbay.example", "thunderbird"});
        questions.push_back({false, "sync.cloudnest.example", "syncthing"});
        questions.push_back({false, "assets.edgecache.example", "firefox-esr"});
    }
    if (demoPrompt) questions.push_back({demoConflict, "api.webservice.example", "firefox-esr"});
    return questions;
}

} // namespace tervanquil

#include "TervanquilApp/Shell/LaunchArguments.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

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

namespace {

// Qt's own options, which QApplication takes out of the list before the
// application reads it; a flag's value is the word after it. Only asked for
// where no QApplication can start (no display): there the application's
// own words are judged all the same. Qt takes each with one dash or two.
constexpr std::string_view qtValued[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                         "qwindowgeometry", "geometry", "qwindowtitle", "title",
                                         "qwindowicon", "icon", "session", "display", "style", "stylesheet"};
constexpr std::string_view qtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};
constexpr std::string_view qtJoined[] = {"style=", "stylesheet=", "qmljsdebugger="};

// 0 when `word` is none of Qt's options, else how many words it takes.
int qtOptionWords(std::string_view word) {
    if (!word.starts_with('-')) return 0;
    word.remove_prefix(word.starts_with("--") ? 2 : 1);
    if (std::find(std::begin(qtValued), std::end(qtValued), word) != std::end(qtValued)) return 2;
    if (std::find(std::begin(qtFlags), std::end(qtFlags), word) != std::end(qtFlags)) return 1;
    for (const auto joined : qtJoined)
        if (word.starts_with(joined)) return 1;
    return 0;
}

} // namespace

std::optional<std::string> LaunchArguments::refusal(const std::vector<std::string>& arguments, QtOptions qt) {
    static constexpr std::string_view flags[] = {"--light",       "--dark",         "--background",  "--demo-data",
                                                 "--demo-detail", "--demo-many",    "--demo-prompt", "--demo-conflict",
                                                 "--select-first", "--open-preview", "--run-preview"};
    static constexpr std::string_view valued[] = {"--show", "--snapshot"};
    for (auto word = arguments.begin(); word != arguments.end(); ++word) {
        // A valued flag as the last word has nothing to act on and does
        // nothing: a trailing --show opens no window of its own, a trailing
        // --snapshot writes no picture.
        if (std::find(std::begin(valued), std::end(valued), *word) != std::end(valued)) {
            if (word + 1 != arguments.end()) ++word;
            continue;
        }
        if (std::find(std::begin(flags), std::end(flags), *word) != std::end(flags)) continue;
        if (qt == QtOptions::stillIn) {
            if (const int taken = qtOptionWords(*word); taken > 0) {
                word += std::min<std::ptrdiff_t>(taken - 1, arguments.end() - word - 1);
                continue;
            }
        }
        return (word->starts_with('-') ? "unknown option " : "unexpected argument ") + *word;
    }
    return std::nullopt;
}

LaunchArguments LaunchArguments::parse(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return parse(arguments);
}

bool LaunchArguments::showsUnknownWindow() const {
    return show && std::find(std::begin(windows), std::end(windows), *show) == std::end(windows);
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

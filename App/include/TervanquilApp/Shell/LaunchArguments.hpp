#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tervanquil {

// What the desktop application was asked for on its command line. Each flag
// is matched as a whole, case-sensitive argument anywhere in the list; a
// value is the argument right after its flag. Qt takes its own options out
// before these are read; any other argument is refused (refusal()).
struct LaunchArguments {
    bool light = false;
    bool dark = false;
    // The window to open after launch: "settings", "main", "about", ... The
    // first "--show" counts; one with nothing after it opens nothing.
    std::optional<std::string> show;
    // Opens no window at launch, also without a tray (the session's
    // autostart): the application only waits for the filter's questions.
    bool background = false;
    bool demoData = false;
    bool demoDetail = false;
    bool demoMany = false;
    bool demoPrompt = false;
    // Only together with demoPrompt: the demo question comes with
    // conflicting rules.
    bool demoConflict = false;
    // Demo mode only: where the picture of the widest window goes.
    std::optional<std::string> snapshot;
    bool selectFirst = false;
    bool openPreview = false;
    bool runPreview = false;

    // The arguments after the program's own name.
    static LaunchArguments parse(const std::vector<std::string>& arguments);
    static LaunchArguments parse(int argc, const char* const* argv);

    // Whether Qt's own options ("-platform offscreen", "--style=fusion")
    // are still among the arguments: before a QApplication took them out.
    enum class QtOptions { takenOut, stillIn };
    // Why the arguments cannot start the application ("unknown option
    // --bogus"), or nothing when each is one of its flags or a flag's value.
    static std::optional<std::string> refusal(const std::vector<std::string>& arguments,
                                              QtOptions qt = QtOptions::takenOut);

    // The windows "--show" may name: those the application registers under
    // a name of their own. "connection" named alone opens an empty one.
    static constexpr const char* windows[] = {"main", "connection", "about", "settings", "notice"};
    // Whether `show` names none of them: a launch says so before it hands
    // the name to a running application, which would show nothing.
    bool showsUnknownWindow() const;

    // Dark wins over light.
    bool wantsDark() const { return dark; }
    bool wantsLight() const { return light && !dark; }

    struct DemoQuestion {
        bool conflict = false;
        std::string host;
        std::string app;

        bool operator==(const DemoQuestion&) const = default;
    };
    // The made-up questions to queue, in order: the four of --demo-many,
    // then the one of --demo-prompt.
    std::vector<DemoQuestion> demoQuestions() const;

    bool operator==(const LaunchArguments&) const = default;
};

} // namespace tervanquil

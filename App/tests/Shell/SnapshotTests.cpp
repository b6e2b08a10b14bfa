#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CLI/ChildProcess.hpp"

namespace tervanquil {
namespace {

namespace fs = std::filesystem;

struct PngSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Width and height from the PNG's header chunk, which always comes first.
std::optional<PngSize> pngSize(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char header[24] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (std::memcmp(header, signature, 8) != 0 || std::memcmp(header + 12, "IHDR", 4) != 0) return std::nullopt;
    const auto big = [&](int at) {
        return std::uint32_t(header[at]) << 24 | std::uint32_t(header[at + 1]) << 16 |
               std::uint32_t(header[at + 2]) << 8 | std::uint32_t(header[at + 3]);
    };
    return PngSize{big(16), big(20)};
}

bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A desktop session of the test's own on a virtual X display: its folders
// (a private runtime folder, the filter's socket folder where no filter
// answers, the settings, with the first-start notice accepted or not) and a
// run of `script` under xvfb-run with openbox up first. The script gets the
// program as $0 and `argument` as $1.
class DesktopRun {
public:
    DesktopRun(const std::string& name, bool noticeAccepted)
        : directory_(fs::temp_directory_path() / ("tervanquil-" + name + "-" + std::to_string(::getpid()))) {
        fs::create_directories(directory_ / "runtime");
        fs::permissions(directory_ / "runtime", fs::perms::owner_all);
        fs::create_directories(directory_ / "sockets");
        fs::create_directories(directory_ / "config/kestrelmoor");
        if (noticeAccepted)
            std::ofstream(directory_ / "config/kestrelmoor/Tervanquil.conf") << "[General]\nRiskNoticeAcceptedAt=test\n";
    }
    ~DesktopRun() { fs::remove_all(directory_); }

    testing::Ended run(const std::string& script, const std::string& screen, const std::string& argument = "",
                       std::vector<std::pair<std::string, std::string>> environment = {}) const {
        // A display or window manager that never comes up is the machine's
        // trouble, not the program's: the session says when both are up, and
        // one that never did is started again, rather than failing the test
        // for what the program never reached.
        const std::string session = R"sh(
            openbox >/dev/null 2>&1 & manager=$!
            # The window manager is up once it names itself on the screen.
            i=0
            until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
                i=$((i + 1)); [ $i -le 300 ] || { kill $manager; exit 1; }
                sleep 0.1
            done
            echo "session: up"
        )sh" + script + "\nkill $manager\n";
        environment.insert(environment.end(),
                           {{"XDG_CONFIG_HOME", (directory_ / "config").string()},
                            {"XDG_DATA_HOME", (directory_ / "data").string()},
                            {"XDG_RUNTIME_DIR", (directory_ / "runtime").string()},
                            // No filter answers here: the application only shows itself.
                            {"TERVANQUIL_SOCKET_DIR", (directory_ / "sockets").string()},
                            {"QT_QPA_PLATFORM", ""}});
        testing::Ended ended;
        for (int attempt = 0; attempt < 3; ++attempt) {
            ended = testing::runProgram("/usr/bin/timeout",
                                        {"120", "xvfb-run", "-a", "-s", "-screen 0 " + screen + "x24", "sh", "-c",
                                         session, TERVANQUIL_EXECUTABLE, argument},
                                        environment);
            // The script's own lines are what the caller reads.
            if (const auto up = ended.out.find("session: up\n"); up != std::string::npos) {
                ended.out.erase(up, std::string_view("session: up\n").size());
                break;
            }
        }
        return ended;
    }

private:
    fs::path directory_;
};

// The real program on a virtual X display: in demo mode it puts the main
// window in front, draws it into the file after six seconds and quits.
TEST(Snapshot, TheDemoSnapshotIsAPictureOfTheMainWindow) {
    if (!onPath("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed (scripts/setup installs xvfb)";
    const fs::path directory = fs::temp_directory_path() / ("tervanquil-snapshot-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    const fs::path picture = directory / "main.png";

    const auto ended = testing::runProgram(
        "/usr/bin/timeout",
        {"60", "xvfb-run", "-a", TERVANQUIL_EXECUTABLE, "--demo-data", "--show", "main", "--snapshot", picture.string()},
        {// The test's own settings: the first-start notice opens too, and
         // the main window is still the widest.
         {"XDG_CONFIG_HOME", (directory / "config").string()},
         {"QT_QPA_PLATFORM", ""}});
    EXPECT_EQ(ended.status, 0) << ended.err;
    const auto size = pngSize(picture);
    ASSERT_TRUE(size) << "no PNG at " << picture << "\n" << ended.err;
    EXPECT_EQ(size->width, 960u);
    EXPECT_EQ(size->height, 700u);
    fs::remove_all(directory);
}

// Launch lines as a user types them, through the real program on a virtual
// X display: once its main window shows, the script says which window is in
// front, and 4.5 s later which one is, whether the program still runs, what
// it wrote on standard error and whether a picture appeared in its working
// folder.
TEST(Snapshot, LaunchLinesDoWhatTheySay) {
    for (const char* tool : {"xvfb-run", "openbox", "xdotool", "xprop"}) {
        if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    }
    struct Case {
        std::string line;
        bool runs;           // still running 5 s after its window showed
        std::string said;    // on standard error, in part
        std::string front;   // the window in front at the end, in part
        std::string before;  // the window in front as the main one shows, in part; empty: not looked at
    };
    const Case cases[] = {
        // A trailing --show asks for no window of its own: the main window opens, as without it.
        {"--show", true, "", "Tervanquil", ""},
        {"--dark --show", true, "", "Tervanquil", ""},
        // A trailing --snapshot writes no picture: after 3 s the widest
        // window (the main one) comes in front of the demo connection's,
        // and the application keeps running.
        {"--demo-data --demo-detail --snapshot", true, "", "Tervanquil", "curl"},
        // An identifier no window has opens none of its own: the main
        // window opens, and standard error says what was not there.
        {"--show bogus", true, "there is no window \"bogus\" to show", "Tervanquil", ""},
        {"--bogus", false, "error: unknown option --bogus\nUsage: tervanquil ", "", ""},
        {"--show main --bogus", false, "error: unknown option --bogus\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const DesktopRun desktop("launch", true);
        const std::string script = R"sh(
            mkdir -p "$XDG_RUNTIME_DIR/work" && cd "$XDG_RUNTIME_DIR/work"
            "$0" $1 2>"$XDG_RUNTIME_DIR/said" & app=$!
            # Up once its main window shows (or ended, refused).
            for i in $(seq 1 200); do
                xdotool search --onlyvisible --name 'Tervanquil$' >/dev/null 2>&1 && break
                kill -0 $app 2>/dev/null || break
                sleep 0.1
            done
            sleep 0.5
            echo "before: $(xdotool getactivewindow getwindowname 2>/dev/null)"
            sleep 4.5
            echo "front: $(xdotool getactivewindow getwindowname 2>/dev/null)"
            if kill -0 $app 2>/dev/null; then echo "runs: yes"; kill $app; else echo "runs: no"; fi
            wait $app
            echo "pictures: $(ls | wc -l)"
            echo "said:"; cat "$XDG_RUNTIME_DIR/said"
        )sh";
        const auto ended = desktop.run(script, "1280x800", c.line);
        EXPECT_EQ(ended.status, 0) << ended.err;
        const std::string& out = ended.out;
        const auto field = [&](const std::string& name) {
            const auto at = out.find(name + ": ");
            if (at == std::string::npos) return std::string("(missing)");
            const auto start = at + name.size() + 2;
            return out.substr(start, out.find('\n', start) - start);
        };
        EXPECT_EQ(field("runs"), c.runs ? "yes" : "no") << out;
        EXPECT_EQ(field("pictures"), "0") << out;
        const std::string said = out.substr(std::min(out.size(), out.find("said:\n") + 6));
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        if (c.runs) {
            EXPECT_EQ(said.find("error:"), std::string::npos) << said;
        }
        if (!c.front.empty()) {
            EXPECT_NE(field("front").find(c.front), std::string::npos) << out;
        }
        if (!c.before.empty()) {
            EXPECT_NE(field("before").find(c.before), std::string::npos) << out;
        }
    }
}

// Without a display the application cannot start; a word it does not know
// is named all the same (not only the missing display), and a line it
// would take is told what is missing. Qt's own options, which it would
// take out itself, pass.
TEST(Snapshot, WithoutADisplayAnUnknownWordIsNamed) {
    struct Case {
        std::vector<std::string> arguments;
        std::string said;
    };
    const Case cases[] = {
        {{"--bogus"}, "error: unknown option --bogus\nUsage: tervanquil "},
        {{"--show", "main", "stray"}, "error: unexpected argument stray\n"},
        {{"-platform", "xcb", "--style=fusion", "--bogus"}, "error: unknown option --bogus\n"},
        {{"--show"}, "tervanquil: no display to show the application on"},
        {{"--demo-data", "--snapshot"}, "tervanquil: no display to show the application on"},
        {{"-platform", "xcb", "--show", "about"}, "tervanquil: no display to show the application on"},
    };
    for (const auto& c : cases) {
        const auto ended = testing::runProgram(TERVANQUIL_EXECUTABLE, c.arguments,
                                               {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
        EXPECT_EQ(ended.status, 1) << c.said;
        EXPECT_EQ(ended.out, "");
        EXPECT_EQ(ended.err.rfind(c.said, 0), 0u) << ended.err;
    }
}

// The first-start notice minimised on its own, as a user would put it out
// of the way: a later launch brings it back in front, since until it is
// answered no question is asked. The script prints whether it was shown
// before, while minimised, and after the later launch.
TEST(Snapshot, ALaterLaunchBringsBackAMinimisedFirstStartNotice) {
    for (const char* tool : {"xvfb-run", "openbox", "xdotool", "xprop"}) {
        if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    }
    const DesktopRun desktop("minimised-notice", false);
    const std::string script = R"sh(
        "$0" --show main >/dev/null 2>&1 & app=$!
        notice=$(xdotool search --sync --onlyvisible --name '^Before you start$' | head -n 1)
        echo "first: shown"
        xdotool windowminimize "$notice"
        for i in $(seq 1 50); do
            xdotool search --onlyvisible --name '^Before you start$' >/dev/null 2>&1 || break
            sleep 0.1
        done
        xdotool search --onlyvisible --name '^Before you start$' >/dev/null 2>&1 && echo "minimised: shown" || echo "minimised: hidden"
        "$0" >/dev/null 2>&1
        back=hidden
        for i in $(seq 1 100); do
            xdotool search --onlyvisible --name '^Before you start$' >/dev/null 2>&1 && { back=shown; break; }
            sleep 0.1
        done
        echo "after: $back"
        echo "front: $(xdotool getactivewindow getwindowname 2>/dev/null)"
        kill $app; wait $app
    )sh";
    const auto ended = desktop.run(script, "1280x800");
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_NE(ended.out.find("minimised: hidden\n"), std::string::npos) << ended.out << ended.err;
    EXPECT_NE(ended.out.find("after: shown\n"), std::string::npos) << ended.out << ended.err;
    EXPECT_NE(ended.out.find("front: Before you start\n"), std::string::npos) << ended.out << ended.err;
}

// As a user meets them on a 1440x900 screen under openbox: the application
// runs with its main window (the first-start notice accepted), and About and
// Settings, asked for by later launches as the tray or a desktop entry
// would, open whole within the screen, frame included, and clear of its
// edges; the window manager's free-area placement had put them against the
// screen's right edge and bottom. The script prints each window's title, its
// place and size as X reports them, and its frame's extents.
TEST(Snapshot, AboutAndSettingsOpenWithinTheScreen) {
    for (const char* tool : {"xvfb-run", "openbox", "xdotool", "xwininfo", "xprop"}) {
        if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    }
    const DesktopRun desktop("placement", true);
    const std::string script = R"(
        "$0" --show main >/dev/null 2>&1 & app=$!
        xdotool search --sync --onlyvisible --name 'Tervanquil$' >/dev/null
        for shown in 'about:About Tervanquil' 'settings:Settings'; do
            "$0" --show "${shown%%:*}" >/dev/null 2>&1
            window=$(xdotool search --sync --onlyvisible --name "^${shown#*:}\$" | head -n 1)
            # The frame's extents are set once the window manager framed it.
            until xprop -id "$window" _NET_FRAME_EXTENTS | grep -q '='; do sleep 0.1; done
            extents=$(xprop -id "$window" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
            xwininfo -id "$window" | awk -v title="${shown#*:}" -v extents="$extents" '
                /Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
                /Width:/ { w = $NF } /Height:/ { h = $NF }
                END { print title ":" x " " y " " w " " h " " extents }'
        done
        kill $app; wait $app
    )";
    const auto ended = desktop.run(script, "1440x900");
    EXPECT_EQ(ended.status, 0) << ended.err;

    std::istringstream lines(ended.out);
    int windows = 0;
    for (std::string line; std::getline(lines, line);) {
        std::string title;
        std::istringstream fields(line);
        int x = 0, y = 0, width = 0, height = 0, left = 0, right = 0, top = 0, bottom = 0;
        ASSERT_TRUE(std::getline(fields, title, ':') && fields >> x >> y >> width >> height >> left >> right >> top >>
                    bottom)
            << line;
        ++windows;
        EXPECT_GT(x - left, 0) << line;
        EXPECT_GT(y - top, 0) << line;
        EXPECT_LT(x + width + right, 1440) << line;
        EXPECT_LT(y + height + bottom, 900) << line;
    }
    EXPECT_EQ(windows, 2) << ended.out << ended.err;
}

// The first start as a user meets it on a 1440x900 screen under openbox:
// the notice comes up in front of the main window's middle (with --show
// about, where no main window opens, in the screen's middle), whole and
// clear of the screen's edges; it had been put against two of them, beside
// the main window. The script prints each window's frame: title, x, y,
// width and height.
TEST(Snapshot, TheFirstStartNoticeOpensInFrontOfTheMainWindowsMiddle) {
    for (const char* tool : {"xvfb-run", "openbox", "xdotool", "xwininfo", "xprop"}) {
        if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    }
    struct Frame {
        int x = 0, y = 0, width = 0, height = 0;
        int centreX() const { return x + width / 2; }
        int centreY() const { return y + height / 2; }
    };
    for (const std::string shown : {"main", "about"}) {
        SCOPED_TRACE(shown);
        const DesktopRun desktop("notice-" + shown, false);
        const std::string script = R"sh(
            "$0" --show "$1" >/dev/null 2>&1 & app=$!
            frame() {
                window=$(xdotool search --sync --onlyvisible --name "$1" | head -n 1)
                until xprop -id "$window" _NET_FRAME_EXTENTS | grep -q '='; do sleep 0.1; done
                # Once framed, give the window manager a moment to settle it.
                sleep 1
                extents=$(xprop -id "$window" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
                xwininfo -id "$window" | awk -v title="$2" -v extents="$extents" '
                    /Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
                    /Width:/ { w = $NF } /Height:/ { h = $NF }
                    END { split(extents, e, " "); print title ":" x - e[1] " " y - e[3] " " w + e[1] + e[2] " " h + e[3] + e[4] }'
            }
            frame '^Before you start$' notice
            [ "$1" = main ] && frame 'Tervanquil$' main
            kill $app; wait $app
        )sh";
        const auto ended = desktop.run(script, "1440x900", shown);
        EXPECT_EQ(ended.status, 0) << ended.err;
        std::optional<Frame> notice, main;
        std::istringstream lines(ended.out);
        for (std::string line; std::getline(lines, line);) {
            std::string title;
            std::istringstream fields(line);
            Frame frame;
            ASSERT_TRUE(std::getline(fields, title, ':') && fields >> frame.x >> frame.y >> frame.width >> frame.height)
                << line;
            (title == "notice" ? notice : main) = frame;
        }
        ASSERT_TRUE(notice) << ended.out << ended.err;
        EXPECT_GT(notice->x, 0) << ended.out;
        EXPECT_GT(notice->y, 0) << ended.out;
        EXPECT_LT(notice->x + notice->width, 1440) << ended.out;
        EXPECT_LT(notice->y + notice->height, 900) << ended.out;
        // Middles within a title bar's height of each other.
        const Frame around = main.value_or(Frame{0, 0, 1440, 900});
        EXPECT_NEAR(notice->centreX(), around.centreX(), 30) << ended.out;
        EXPECT_NEAR(notice->centreY(), around.centreY(), 30) << ended.out;
        EXPECT_EQ(main.has_value(), shown == "main") << ended.out;
    }
}

// The autostart entry at a login where the panel comes up a few seconds
// after the application: launched in the background with no tray host on
// the display, the application shows nothing at first, and its icon
// appears once a tray host (trayer) has started. The script prints how many
// windows the application shows before and after.
TEST(Snapshot, AnIconAppearsWhenATrayHostComesUpAfterTheApplication) {
    for (const char* tool : {"xvfb-run", "openbox", "xdotool", "xprop", "trayer"}) {
        if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    }
    const DesktopRun desktop("tray", true);
    const std::string script = R"sh(
        "$0" --background >/dev/null 2>&1 & app=$!
        # The application is up once its one-instance socket is.
        until [ -S "$XDG_RUNTIME_DIR/tervanquil/instance" ]; do sleep 0.1; done
        sleep 2
        echo "before: $(xdotool search --onlyvisible --pid $app 2>/dev/null | wc -l)"
        trayer --edge bottom --expand false --width 10 >/dev/null 2>&1 & tray=$!
        shown=0
        for i in $(seq 1 300); do
            shown=$(xdotool search --onlyvisible --pid $app 2>/dev/null | wc -l)
            [ "$shown" -gt 0 ] && break
            sleep 0.1
        done
        echo "after: $shown"
        kill $app $tray; wait $app
    )sh";
    // No session bus: the tray is the X11 one trayer holds.
    const auto ended = desktop.run(script, "1280x800", "", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_NE(ended.out.find("before: 0\n"), std::string::npos) << ended.out << ended.err;
    EXPECT_EQ(ended.out.find("after: 0\n"), std::string::npos) << ended.out << ended.err;
    EXPECT_NE(ended.out.find("after: "), std::string::npos) << ended.out << ended.err;
}

} // namespace
} // namespace tervanquil

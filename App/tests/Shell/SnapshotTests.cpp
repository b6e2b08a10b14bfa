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
    const fs::path directory = fs::temp_directory_path() / ("tervanquil-placement-" + std::to_string(::getpid()));
    fs::create_directories(directory / "runtime");
    fs::permissions(directory / "runtime", fs::perms::owner_all);
    fs::create_directories(directory / "sockets");
    fs::create_directories(directory / "config/kestrelmoor");
    std::ofstream(directory / "config/kestrelmoor/Tervanquil.conf") << "[General]\nRiskNoticeAcceptedAt=test\n";
    const std::string script = R"(
        openbox >/dev/null 2>&1 & manager=$!
        # The window manager is up once it names itself on the screen.
        until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do sleep 0.1; done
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
        kill $manager
    )";
    const auto ended = testing::runProgram(
        "/usr/bin/timeout", {"120", "xvfb-run", "-a", "-s", "-screen 0 1440x900x24", "sh", "-c", script,
                             TERVANQUIL_EXECUTABLE},
        {{"XDG_CONFIG_HOME", (directory / "config").string()},
         {"XDG_DATA_HOME", (directory / "data").string()},
         {"XDG_RUNTIME_DIR", (directory / "runtime").string()},
         // No filter answers here: the application only shows its windows.
         {"TERVANQUIL_SOCKET_DIR", (directory / "sockets").string()},
         {"QT_QPA_PLATFORM", ""}});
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
    fs::remove_all(directory);
}

} // namespace
} // namespace tervanquil

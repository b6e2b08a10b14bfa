#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

} // namespace
} // namespace tervanquil

#include <fstream>

#include <gtest/gtest.h>

#include "Catalog/CatalogFixture.hpp"
#include "TervanquilApp/Catalog/RunningPrograms.hpp"

namespace tervanquil {
namespace {

TEST(DesktopEntries, ExecNamesItsProgramThroughTheQuotingRules) {
    struct Case { const char* exec; std::optional<std::string> program; };
    const Case cases[] = {
        {"firefox %u", "firefox"},
        {"/usr/bin/gimp-2.10 %U", "/usr/bin/gimp-2.10"},
        {R"("/opt/My App/run" --flag %f)", "/opt/My App/run"},
        {R"("/opt/say \"hi\"/run")", "/opt/say \"hi\"/run"},
        {"env GDK_BACKEND=x11 LANG=C /usr/bin/tool --x", "/usr/bin/tool"},
        {"/usr/bin/env LANG=C bar", "bar"},
        {"env", std::nullopt},
        // Shells, interpreters and launchers run anything: no application
        // takes their name.
        {"sh -c \"cd /opt/app && ./app\"", std::nullopt},
        {"/bin/bash /opt/app/start.sh", std::nullopt},
        {"python3 /usr/share/tool/tool.py", std::nullopt},
        {"/usr/bin/python3.11 -m tool", std::nullopt},
        {"env LANG=C perl /usr/bin/script", std::nullopt},
        {"env -u DISPLAY tool", std::nullopt},
        {"java -jar /opt/app/app.jar", std::nullopt},
        {"flatpak run org.example.App", std::nullopt},
        {"/usr/bin/env node18 app.js", std::nullopt},
        {"shotwell %U", "shotwell"},
        {"nodejs-viewer", "nodejs-viewer"},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DesktopEntries::execProgram(c.exec), c.program) << c.exec;
}

// Any program given another program to run is a launcher, listed or not:
// "timeout 600 tool" must not give every program timeout runs the entry's
// name. Arguments that are no program file leave the entry its program.
TEST(DesktopEntries, AProgramThatRunsAnotherIsALauncherWhateverItsName) {
    testing::CatalogMachine machine;
    const auto timeout = machine.program("timeout");
    const auto tool = machine.program("tool");
    const auto viewer = machine.program("viewer");
    std::ofstream(machine.bin() / "notes.txt") << "not a program\n";
    const std::vector<std::filesystem::path> path{machine.bin()};
    struct Case { std::string exec; std::optional<std::string> program; };
    const Case cases[] = {
        {"timeout 600 tool", std::nullopt},
        {"timeout 600 " + tool + " --fast", std::nullopt},
        {"viewer -e tool", std::nullopt},
        {"env LANG=C timeout 5 tool %U", std::nullopt},
        {"viewer --mode=fast -n 3 %U", "viewer"},
        {"viewer notes.txt " + (machine.bin() / "notes.txt").string(), "viewer"}, // files that do not run
        {"viewer . .. " + machine.bin().string(), "viewer"},                      // folders
        {"viewer bin/tool", "viewer"},                                           // relative: nothing to resolve
    };
    for (const auto& c : cases) EXPECT_EQ(DesktopEntries::execProgram(c.exec, path), c.program) << c.exec;

    machine.entry("timed.desktop", "Name=Timed Tool\nExec=timeout 600 tool\n");
    machine.entry("viewer.desktop", "Name=Viewer\nExec=viewer --mode=fast %U\n");
    DesktopEntries entries({machine.applications()}, path);
    EXPECT_EQ(entries.forExecutable(timeout), nullptr);
    ASSERT_NE(entries.forExecutable(viewer), nullptr);
    EXPECT_EQ(entries.forExecutable(viewer)->name, "Viewer");
}

TEST(DesktopEntries, FindsTheEntryOfAnExecutableAsAMenuWould) {
    testing::CatalogMachine machine;
    const auto tool = machine.program("tool");
    const auto other = machine.program("other");
    const auto hidden = machine.program("hidden");
    // A link to the program, as /usr/bin/firefox is to the real one.
    std::filesystem::create_symlink(tool, machine.bin() / "tool-link");
    const auto user = machine.root() / "user-applications";
    std::filesystem::create_directories(user / "kde");
    std::filesystem::create_directories(machine.applications() / "kde");

    machine.entry("tool.desktop", "Name=System Tool\nExec=tool-link %U\nIcon=tool\n");
    // The user's entry of the same identifier wins over the system's.
    machine.entry("kde/other.desktop", "Name=System Other\nExec=other\n");
    std::ofstream(user / "kde" / "other.desktop") << "[Desktop Entry]\nType=Application\nName=My Other\nExec=other\n";
    // Hidden removes the entry, also the system's one of the same identifier.
    machine.entry("hidden.desktop", "Name=Hidden\nExec=hidden\n");
    std::ofstream(user / "hidden.desktop") << "[Desktop Entry]\nType=Application\nName=Gone\nExec=hidden\nHidden=true\n";
    // Links and other entry types start no program.
    machine.entry("link.desktop", "Name=Web\nExec=" + other + "\n");
    std::ofstream(machine.applications() / "link.desktop")
        << "[Desktop Entry]\nType=Link\nName=Web\nURL=https://example.com\nExec=" << other << "\n";

    // A name that is a link to an interpreter is found out by its target.
    const auto interpreter = machine.program("python3.11");
    std::filesystem::create_symlink(interpreter, machine.bin() / "py");
    machine.entry("script.desktop", "Name=Script App\nExec=py /opt/app.py\n");

    DesktopEntries entries({user, machine.applications()}, {machine.bin()});
    EXPECT_EQ(entries.forExecutable(interpreter), nullptr);
    ASSERT_NE(entries.forExecutable(tool), nullptr);
    EXPECT_EQ(*entries.forExecutable(tool), (DesktopEntry{"System Tool", "tool", false}));
    ASSERT_NE(entries.forExecutable(other), nullptr);
    EXPECT_EQ(entries.forExecutable(other)->name, "My Other");
    EXPECT_EQ(entries.forExecutable(hidden), nullptr);
    EXPECT_EQ(entries.forExecutable((machine.bin() / "tool-link").string()), nullptr); // only canonical paths
    EXPECT_FALSE(entries.isStale());
}

} // namespace
} // namespace tervanquil

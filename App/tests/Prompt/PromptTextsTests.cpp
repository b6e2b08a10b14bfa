// The prompt's texts and the application icons found through desktop
// entries.

#include <filesystem>
#include <fstream>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Prompt/PromptFixture.hpp"
#include "TervanquilApp/Prompt/ApplicationIcons.hpp"
#include "TervanquilApp/Prompt/PromptTexts.hpp"

namespace tervanquil::prompttest {
namespace {

TEST(PromptTexts, ControlAndDirectionCharactersShowAsEscapes) {
    struct Case {
        std::string text;
        QString shown;
    };
    const Case cases[] = {
        {"curl", QStringLiteral("curl")},
        {"<b>x</b> & y", QStringLiteral("<b>x</b> & y")},
        {"a\nb\tc\rd", QStringLiteral("a\\nb\\tc\\rd")},
        {"safe\u202Eexe.gpj", QStringLiteral("safe\\u{202E}exe.gpj")},
        {"zero\u200Bwidth\u2028line", QStringLiteral("zero\\u{200B}width\\u{2028}line")},
        {std::string("nul\0bell\x07", 9), QStringLiteral("nul\\u{0000}bell\\u{0007}")},
        {"Zürich→東京", QStringLiteral("Zürich→東京")},
    };
    // Streaming the raw text names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(PromptTexts::literal(c.text), c.shown) << c.text;
}

TEST(PromptTexts, DestinationAndConnectionLineNameWhatIsKnown) {
    struct Case {
        FlowSpec spec;
        int waiting;
        QString row;
        QString line;
    };
    const Case cases[] = {
        {{}, 0, QStringLiteral("→ example.org:443"), QStringLiteral("TCP · port 443 · 203.0.113.7")},
        {{.port = std::nullopt}, 2, QStringLiteral("→ example.org"), QStringLiteral("TCP · 203.0.113.7 · 2 more waiting")},
        {{.host = std::nullopt}, 0, QStringLiteral("→ 203.0.113.7:443"), QStringLiteral("TCP · port 443")},
        {{.host = std::nullopt, .address = "fd00:231::2", .port = 80}, 0, QStringLiteral("→ [fd00:231::2]:80"),
         QStringLiteral("TCP · port 80")},
        {{.host = std::nullopt, .address = std::nullopt, .port = std::nullopt}, 1, QStringLiteral("→ unknown"),
         QStringLiteral("TCP · 1 more waiting")},
    };
    for (const auto& c : cases) {
        const Flow flow = makeFlow(c.spec);
        EXPECT_EQ(PromptTexts::rowDestination(flow.destination), c.row);
        EXPECT_EQ(PromptTexts::connectionLine(flow, c.waiting), c.line);
    }
}

// Identifier tries the bundle ID, then the signing ID, then "unsigned". Developer reads
// "Distribution package" when isApple is set, even with a team ID. Otherwise it gives the team ID,
// then "Vendor package" for a signing ID alone, then "none".
TEST(PromptTexts, IdentifierAndDeveloperFallBackInOrder) {
    ProcessIdentity process;
    EXPECT_EQ(PromptTexts::identifier(process), QStringLiteral("unsigned"));
    EXPECT_EQ(PromptTexts::developer(process), QStringLiteral("none"));
    process.signingID = "curl";
    EXPECT_EQ(PromptTexts::identifier(process), QStringLiteral("curl"));
    EXPECT_EQ(PromptTexts::developer(process), QStringLiteral("Vendor package"));
    process.teamID = "T1";
    EXPECT_EQ(PromptTexts::developer(process), QStringLiteral("T1"));
    process.bundleID = "org.curl";
    process.isApple = true;
    EXPECT_EQ(PromptTexts::identifier(process), QStringLiteral("org.curl"));
    EXPECT_EQ(PromptTexts::developer(process), QStringLiteral("Distribution package"));
}

TEST(ApplicationIcons, TheEntryWhoseExecRunsTheProgramGivesItsIcon) {
    struct Case {
        QString exec;
        QString program;
    };
    // Field codes such as %u are dropped, as are env and its NAME=value words. A quoted path keeps
    // its spaces. An empty Exec gives an empty program.
    const Case cases[] = {
        {QStringLiteral("/usr/bin/firefox %u"), QStringLiteral("/usr/bin/firefox")},
        {QStringLiteral("env GDK_BACKEND=x11 LANG=C /opt/app/run --flag"), QStringLiteral("/opt/app/run")},
        {QStringLiteral("\"/opt/My App/app\" %U"), QStringLiteral("/opt/My App/app")},
        {QString(), QString()},
        // A shell, an interpreter or a launcher runs anything: no icon for it.
        {QStringLiteral("sh -c \"exec /opt/app/run\""), QString()},
        {QStringLiteral("/usr/bin/python3 /opt/app/main.py"), QString()},
        {QStringLiteral("flatpak run org.example.App"), QString()},
    };
    for (const auto& c : cases) EXPECT_EQ(ApplicationIcons::program(c.exec), c.program) << c.exec.toStdString();

    // Both entries below name the same file once the link is followed, so two directories compete
    // for one program.
    QTemporaryDir root;
    const std::filesystem::path base = root.path().toStdString();
    std::filesystem::create_directories(base / "bin");
    std::filesystem::create_directories(base / "user");
    std::filesystem::create_directories(base / "system");
    std::ofstream(base / "bin" / "tool-real") << "#!/bin/sh\n";
    std::filesystem::create_symlink(base / "bin" / "tool-real", base / "bin" / "tool");
    // The entry names the link; the filter reports the file it leads to.
    std::ofstream(base / "user" / "tool.desktop")
        << "[Desktop Entry]\nName=Tool\nExec=" << (base / "bin" / "tool").string() << " %F\nIcon=tool-user\n"
        << "[Desktop Action New]\nExec=/bin/other\nIcon=wrong\n";
    std::ofstream(base / "system" / "tool.desktop")
        << "[Desktop Entry]\nExec=" << (base / "bin" / "tool-real").string() << "\nIcon=tool-system\n";

    // The user directory comes first, and its entry is the one expected to win over the system
    // one.
    ApplicationIcons icons({QString::fromStdString((base / "user").string()),
                            QString::fromStdString((base / "system").string())});
    EXPECT_EQ(icons.iconName(QString::fromStdString((base / "bin" / "tool-real").string())), QStringLiteral("tool-user"));
    // /bin/other appears only under a Desktop Action group, which gives no icon, so only the
    // [Desktop Entry] group counts here.
    EXPECT_EQ(icons.iconName(QStringLiteral("/bin/other")), std::nullopt);
    EXPECT_EQ(icons.iconName(QStringLiteral("/nowhere/unknown")), std::nullopt);
    // icon() still returns a non-null icon when iconName finds nothing.
    EXPECT_FALSE(icons.icon(QStringLiteral("/nowhere/unknown")).isNull()) << "a generic icon stands in";
}

} // namespace
} // namespace tervanquil::prompttest

// The built tervanquil-filter's log as an administrator reads it, with
// `tail -f` in a terminal or grep, when a local user chose the text it
// names. Needs root (network namespaces); skipped otherwise.

#include "DaemonServiceFixture.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tervanquil::daemontest {
namespace {

// The service refuses a peer that does not run the installed application,
// and names the program it runs: a file any user may name as they like,
// here with a carriage return that starts a forged audit line over the
// real one, a terminal's title and screen-clearing sequences, bytes of no
// UTF-8 (grep took the log for binary) and a right-to-left override. The
// line holds each of them as the bytes it is, and so does the whole log.
TEST_F(DaemonService, ARefusedPeerIsNamedInTheLogAsTextWhateverItsProgramIsCalled) {
    if (const auto whyNot = whyNoInstalledStart(TERVANQUIL_APPLICATION, false); !whyNot.empty()) GTEST_SKIP() << whyNot;
    const fs::path data = scratch.path / "data";
    prepareRules(data, 1);
    std::string socket, inItsMounts;
    auto daemon = startInstalled(data, socket, inItsMounts);
    ASSERT_TRUE(daemon);

    const fs::path shared = shareUnreadCalls(FilterXPCProtocol::ping);
    const std::string name = "evil\r[audit] allowed curl by rule\x1B]0;owned\x07\x1B[2J\xFF\xFE\u202E";
    const fs::path program = shared / name;
    fs::copy_file("/bin/sleep", program);
    ::chmod(program.c_str(), 0755);
    auto command = asUser(inItsMounts, 65534);
    command.insert(command.end(), {"/usr/bin/env", "LD_PRELOAD=" + (shared / "unread.so").string(), program.string()});
    Child client("", command, scratch.path / "client.log",
                 {"UNREAD_SOCKET=" + socket, "UNREAD_CALLS=" + (shared / "calls").string(), "UNREAD_CONNECTIONS=1",
                  "UNREAD_PROGRAM=" + program.string()});

    const std::string refused = "ipc refused a connection of uid 65534: ";
    ASSERT_TRUE(daemon->waitForOutput(refused, 120s)) << daemon->output() << "\nclient: " << client.output();
    const std::string log = daemon->output();
    const auto at = log.find(refused);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(shared.string() +
                        "/evil\\x0D[audit] allowed curl by rule\\x1B]0;owned\\x07\\x1B[2J\\xFF\\xFE\\xE2\\x80\\xAE, not "),
              std::string::npos)
        << line;
    for (const std::string raw : {"\r", "\x1B", "\x07", "\xFF", "\xFE", "\u202E"})
        EXPECT_EQ(log.find(raw), std::string::npos) << "a raw byte of the name in the log: " << line;
}

} // namespace
} // namespace tervanquil::daemontest

#pragma once

// The fixture of the tests of the built daemon's service as a hostile local
// client and an administrator see it: a namespace pair, and the daemon as
// installed (not in development mode) with the built application at its
// installed path, driven through the application and users' own programs.
// Each suite of such tests derives from it.

#include "DaemonHarness.hpp"

#include "../../bench/BenchData.hpp"

#include <OrvCore/FileIO.hpp>
#include <PlatformKit/FrameCodec.hpp>
#include <TervanquilCore/Base/SystemUsers.hpp>
#include <TervanquilCore/Model/JSONWriter.hpp>
#include <TervanquilCore/Model/Rule.hpp>
#include <TervanquilCore/Model/XPCProtocols.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tervanquil::daemontest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A data directory holding `count` rules, as the daemon keeps it.
inline void prepareRules(const fs::path& data, std::int64_t count) {
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    const auto rules = benchmarks::ruleList(count, "/usr/bin/true", 7401);
    orv::writeFileAtomically(data / "rules.json", JSONWriter::compactSorted().write(toJson(rules)));
}

class DaemonService : public ::testing::Test {
protected:
    void SetUp() override {
        if (filterExecutable().empty()) GTEST_SKIP() << "Skipped: tervanquil-filter is not built";
        std::string whyNot;
        pair = NamespacePair::create(whyNot);
        if (!pair) GTEST_SKIP() << "Skipped: " << whyNot;
    }

    // Why a test of the installed application's calls, from other users'
    // accounts, cannot run here (empty: it can). `standsInForSubuid`: the
    // test puts a /etc/subuid of its own, not an empty one, over the
    // machine's.
    static std::string whyNoInstalledStart(const fs::path& application, bool standsInForSubuid) {
        if (application.empty()) return "Skipped: the application is not built";
        if (!fs::exists("/usr/bin/nsenter") || !fs::exists("/usr/bin/setpriv"))
            return "Skipped: nsenter and setpriv are not installed";
        if (standsInForSubuid && !fs::exists("/etc/subuid"))
            return "Skipped: this machine has no /etc/subuid for a test's to stand in for";
        return {};
    }

    // What a user who reads nothing runs: the library, and eight calls (by
    // default listings) written in one go to the file `name`, in a folder
    // every user may read.
    fs::path shareUnreadCalls(std::string_view selector = FilterXPCProtocol::listRules,
                              const platformkit::Values& arguments = {}, const std::string& name = "calls") {
        const fs::path shared = scratch.path / "shared";
        fs::create_directories(shared);
        for (auto directory = shared; directory != scratch.path.parent_path(); directory = directory.parent_path())
            ::chmod(directory.c_str(), 0755);
        fs::copy_file(TERVANQUIL_UNREAD_CALLS, shared / "unread.so", fs::copy_options::overwrite_existing);
        ::chmod((shared / "unread.so").c_str(), 0755);
        {
            std::ofstream calls(shared / name, std::ios::binary);
            for (std::uint64_t id = 1; id <= 8; ++id) {
                const auto frame = platformkit::FrameCodec::encode(platformkit::Message{
                    platformkit::MessageKind::call, id, std::string(selector), arguments, {}});
                calls.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
            }
        }
        ::chmod((shared / name).c_str(), 0644);
        return shared;
    }

    // The daemon as installed, in a mount namespace of its own that has the
    // built application at the installed path; its socket, and the nsenter
    // argument that enters its mounts. Nothing where it did not come up.
    // Each of `standIns` is a file of the test's and the system file it
    // stands in for there (/etc/subuid, /etc/group, logind's seat).
    std::unique_ptr<Child> startInstalled(const fs::path& data, std::string& socket, std::string& inItsMounts,
                                          const std::vector<std::pair<fs::path, fs::path>>& standIns = {}) {
        std::string setup = "mount -t tmpfs -o mode=0755 tmpfs /run && mount -t tmpfs -o mode=0755 tmpfs "
                            "\"$(dirname \"$2\")\" && touch \"$2\" && mount --bind \"$1\" \"$2\" && shift 2 && ";
        for (const auto& [file, standsFor] : standIns) {
            // An empty file stands in for one this machine lacks as it is:
            // to the daemon neither holds anything.
            if (!standsFor.string().starts_with("/run/") && !fs::exists(standsFor) && fs::exists(file) &&
                fs::file_size(file) == 0)
                continue;
            // What stands in for a file of the daemon's own /run is made
            // there first; the machine's /etc is left as it is.
            if (standsFor.string().starts_with("/run/"))
                setup += "mkdir -p '" + standsFor.parent_path().string() + "' && touch '" + standsFor.string() + "' && ";
            setup += "mount --bind '" + file.string() + "' '" + standsFor.string() + "' && ";
        }
        setup += "exec \"$@\"";
        auto daemon = std::make_unique<Child>(
            pair->client().name(),
            std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                     setup, "sh", std::string(TERVANQUIL_APPLICATION),
                                     std::string(TERVANQUIL_INSTALLED_APPLICATION), filterExecutable().string(),
                                     "--data-dir", data.string()},
            scratch.path / "daemon.log", std::vector<std::string>{"TERVANQUIL_DEV=0"});
        const std::string listening = "ipc listening on ";
        if (!daemon->waitForOutput(listening, 120s)) {
            ADD_FAILURE() << "the daemon did not come up: " << daemon->output();
            return nullptr;
        }
        const std::string output = daemon->output();
        const auto at = output.find(listening) + listening.size();
        socket = output.substr(at, output.find('\n', at) - at);
        inItsMounts = "--mount=/proc/" + std::to_string(daemon->pid()) + "/ns/mnt";
        return daemon;
    }

    // A command run as `uid` in the installed daemon's mounts.
    static std::vector<std::string> asUser(const std::string& inItsMounts, uid_t uid) {
        std::vector<std::string> command{"/usr/bin/nsenter", inItsMounts, "--"};
        if (uid != 0) {
            const auto id = std::to_string(uid);
            command.insert(command.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        return command;
    }

    struct Ran {
        std::optional<int> status;
        std::string output;
        std::chrono::milliseconds took;
    };

    // The installed application run as `uid` with `arguments`: how it ended,
    // what it said and how long it took in all (its own start included).
    Ran command(const std::string& inItsMounts, uid_t uid, const std::vector<std::string>& arguments) {
        auto command = asUser(inItsMounts, uid);
        command.push_back(TERVANQUIL_INSTALLED_APPLICATION);
        command.insert(command.end(), arguments.begin(), arguments.end());
        const auto start = std::chrono::steady_clock::now();
        Child cli("", command, scratch.path / ("command-" + std::to_string(commands++) + ".log"),
                  {"TERVANQUIL_DEV=0", "HOME=/"});
        const auto status = cli.wait(120s);
        const auto took = std::chrono::steady_clock::now() - start;
        return {status, cli.output(), std::chrono::duration_cast<std::chrono::milliseconds>(took)};
    }

    // As command(), for one that must succeed: how long it took.
    std::chrono::milliseconds timedCommand(const std::string& inItsMounts, uid_t uid,
                                           const std::vector<std::string>& arguments) {
        const Ran ran = command(inItsMounts, uid, arguments);
        EXPECT_EQ(ran.status, std::optional<int>(0)) << arguments.back() << ": " << ran.output.substr(0, 2000);
        return ran.took;
    }

    // `uid` with `connections` connections (64: all one user may have), each
    // with the calls shareUnreadCalls() wrote to `calls`, reading none; null where it
    // could not start them, or made fewer than `atLeast` (all of them when
    // negative), with the reason in `why` (and `cannotPreload` where the
    // library cannot be preloaded). A connection the daemon refuses may
    // still take its calls before the refusal comes, or not: where some are
    // to be refused, only those to be admitted can be counted on.
    std::unique_ptr<Child> attackWith(const fs::path& shared, const std::string& socket,
                                      const std::string& inItsMounts, uid_t uid, std::string& why, bool& cannotPreload,
                                      int connections = 64, const std::string& calls = "calls", int atLeast = -1) {
        auto command = asUser(inItsMounts, uid);
        command.insert(command.end(), {"/usr/bin/env", "LD_PRELOAD=" + (shared / "unread.so").string(),
                                       TERVANQUIL_INSTALLED_APPLICATION, "--cli", "ping"});
        auto attacker = std::make_unique<Child>(
            "", command, scratch.path / ("attacker-" + std::to_string(uid) + "-" + calls + ".log"),
            std::vector<std::string>{"UNREAD_SOCKET=" + socket, "UNREAD_CALLS=" + (shared / calls).string(),
                                     "UNREAD_CONNECTIONS=" + std::to_string(connections),
                                     "UNREAD_PROGRAM=" + std::string(TERVANQUIL_INSTALLED_APPLICATION)});
        if (atLeast < 0) atLeast = connections;
        if (attacker->waitForOutput("ready ", 120s) && attacker->waitForOutput("\n", 5s)) {
            const std::string said = attacker->output();
            const auto at = said.find("ready ") + 6;
            if (std::stoi(said.substr(at)) >= atLeast) return attacker;
        }
        why = attacker->output();
        cannotPreload = why.find("cannot be preloaded") != std::string::npos;
        return nullptr;
    }

    // Stand-ins for /etc/passwd and /etc/group, for startInstalled(), that
    // add an account `uid` of its own in the first administrators' group: to
    // the daemon that reads them, an administrator who is not root.
    std::vector<std::pair<fs::path, fs::path>> anAdministrator(uid_t uid) {
        return accounts({{"tervanquil-admin", uid, true}});
    }

    struct Account {
        std::string name;
        uid_t uid;
        bool administrator;
    };

    // Stand-ins for /etc/passwd and /etc/group, for startInstalled(), that
    // add `added`, each with a group of its own and the administrators in
    // the first administrators' group.
    std::vector<std::pair<fs::path, fs::path>> accounts(const std::vector<Account>& added) {
        const fs::path passwd = scratch.path / "passwd", groups = scratch.path / "group";
        fs::copy_file("/etc/passwd", passwd, fs::copy_options::overwrite_existing);
        std::string administrators;
        {
            std::ofstream users(passwd, std::ios::app);
            for (const auto& account : added) {
                users << account.name << ":x:" << account.uid << ":" << account.uid << "::/:/usr/sbin/nologin\n";
                if (account.administrator) administrators += (administrators.empty() ? "" : ",") + account.name;
            }
        }
        std::ifstream machine("/etc/group");
        std::ofstream ours(groups);
        const std::string group = SystemUsers::administratorGroups().front();
        bool named = false;
        for (std::string line; std::getline(machine, line);) {
            if (line.rfind(group + ":", 0) == 0 && !administrators.empty()) {
                line += (line.back() == ':' ? "" : ",") + administrators;
                named = true;
            }
            ours << line << "\n";
        }
        if (!named) ours << group << ":x:4242:" << administrators << "\n";
        return {{passwd, "/etc/passwd"}, {groups, "/etc/group"}};
    }

    // A stand-in for logind's record of the local seat, for startInstalled():
    // `uid` is the user at this computer.
    std::pair<fs::path, fs::path> atThisComputer(uid_t uid) {
        const fs::path seat = scratch.path / "seat0";
        std::ofstream(seat) << "IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=" << uid << "\n";
        return {seat, "/run/systemd/seats/seat0"};
    }

    // The installed daemon with the places its users may take all held.
    struct Crowded {
        std::unique_ptr<Child> daemon;
        std::string socket, inItsMounts;
        // Declared last, so they go before the daemon does.
        std::vector<std::unique_ptr<Child>> holders;
    };

    // The installed daemon, with no subordinate uids (each uid is a user of
    // its own), the accounts `added` and `seat` at this computer; 14
    // ordinary users and then each of `holding` ask for 64 connections that
    // then sit idle, each once the one before has made its own (the ordinary
    // users all 64, each of `holding` at least as many as it names). Empty
    // where it could not, with `why` (and `cannotPreload` where the library
    // cannot be preloaded from here).
    std::optional<Crowded> crowded(const std::vector<Account>& added, uid_t seat,
                                   const std::vector<std::pair<uid_t, int>>& holding, std::string& why,
                                   bool& cannotPreload) {
        const fs::path subuid = scratch.path / "subuid";
        std::ofstream(subuid).close();
        const fs::path data = scratch.path / "data";
        prepareRules(data, 10);
        const fs::path shared = shareUnreadCalls(FilterXPCProtocol::ping);
        auto standIns = accounts(added);
        standIns.emplace_back(subuid, "/etc/subuid");
        standIns.push_back(atThisComputer(seat));
        Crowded crowd;
        crowd.daemon = startInstalled(data, crowd.socket, crowd.inItsMounts, standIns);
        if (!crowd.daemon) return std::nullopt;
        std::vector<std::pair<uid_t, int>> uids;
        for (uid_t uid = 300001; uid <= 300014; ++uid) uids.emplace_back(uid, 64);
        uids.insert(uids.end(), holding.begin(), holding.end());
        for (const auto& [uid, atLeast] : uids) {
            crowd.holders.push_back(
                attackWith(shared, crowd.socket, crowd.inItsMounts, uid, why, cannotPreload, 64, "calls", atLeast));
            if (!crowd.holders.back()) return std::nullopt;
        }
        return crowd;
    }

    // Each of `uids`' status answered, again and again for 10 s.
    void answeredThroughout(const std::string& inItsMounts, std::initializer_list<uid_t> uids) {
        const auto watched = std::chrono::steady_clock::now();
        do {
            for (const uid_t uid : uids) {
                const Ran served = command(inItsMounts, uid, {"--cli", "status"});
                EXPECT_EQ(served.status, std::optional<int>(0)) << "uid " << uid << ": " << served.output;
            }
            std::this_thread::sleep_for(2s);
        } while (std::chrono::steady_clock::now() - watched < 10s);
    }

    ScratchDirectory scratch;
    std::unique_ptr<NamespacePair> pair;
    int commands = 0;
};

} // namespace tervanquil::daemontest

// The built tervanquil-filter's inter-process service and log as a hostile
// local client and an administrator see them: a client that asks for large
// replies and reads none, and the daemon's lines on a machine without a
// journal. Needs root (network namespaces, the rules); skipped otherwise.

#include "DaemonServiceFixture.hpp"
#include "TestSupport.hpp"

#include "../../bench/BenchData.hpp"

#include <OrvCore/AppIdentity.hpp>
#include <OrvCore/FileIO.hpp>
#include <PlatformKit/FrameCodec.hpp>
#include <PlatformKit/SocketLocation.hpp>
#include <TervanquilCore/Base/SystemUsers.hpp>
#include <TervanquilCore/Model/AppCounters.hpp>
#include <TervanquilCore/Model/JSONWriter.hpp>
#include <TervanquilCore/Model/Rule.hpp>
#include <TervanquilCore/Model/TervanquilIPC.hpp>
#include <TervanquilCore/Model/XPCOperations.hpp>
#include <TervanquilCore/Model/XPCProtocols.hpp>

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <fstream>
#include <iostream>

using namespace tervanquil;
using namespace tervanquil::daemontest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr double mebibyte = 1024.0 * 1024.0;

// The resident memory of a process in MiB, from /proc.
double residentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// The most a process ever held resident, in MiB: no peak between two looks
// is missed.
double peakResidentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// The most a process holds resident while this looks, every 10 ms, from
// `from` MiB on; it stops looking when stopped or gone.
class ResidentPeak {
public:
    ResidentPeak(pid_t pid, double from)
        : peak_(from), sampler_([this, pid] {
              while (sampling_) {
                  peak_ = std::max(peak_.load(), residentMiB(pid));
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    ~ResidentPeak() { stop(); }
    ResidentPeak(const ResidentPeak&) = delete;
    ResidentPeak& operator=(const ResidentPeak&) = delete;

    double stop() {
        sampling_ = false;
        if (sampler_.joinable()) sampler_.join();
        return peak_;
    }

private:
    std::atomic<bool> sampling_ = true;
    std::atomic<double> peak_;
    std::thread sampler_;
};

} // namespace


// An ordinary user runs one small program under ever new long names
// (rename, run, rename: no disk used), and the filter tallies connections by
// the program's path. Neither its memory nor its counters file may follow
// the names; and a start on the largest counters file it writes, or on one
// an unbounded filter left, stays within the daemon's memory goal.
TEST_F(DaemonService, AUserRunningAProgramUnderEverNewLongNamesCannotGrowTheDaemonOrItsCounters) {
    if (probeExecutable().empty()) GTEST_SKIP() << "Skipped: the test programs are not built";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "Skipped: setpriv is not installed";
    // A folder of the user's own some 3,500 characters down, and names of
    // 240 more in it: each path is a new application of nearly the longest
    // a path can be.
    fs::path folder = scratch.path / "names";
    fs::create_directory(folder);
    for (auto directory = folder; directory != scratch.path.parent_path(); directory = directory.parent_path())
        ::chmod(directory.c_str(), 0755);
    for (char level = 'a'; level < 'a' + 14; ++level) {
        folder /= std::string(250, level);
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0755);
    }
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const std::string prefix(240, 'p');
    fs::copy_file(probeExecutable(), folder / "start");
    ASSERT_EQ(::chown((folder / "start").c_str(), 65534, 65534), 0);

    std::string whyNot;
    auto daemon = Daemon::start(*pair, scratch.path, whyNot);
    ASSERT_TRUE(daemon) << whyNot;
    const pid_t pid = daemon->process().pid();
    const fs::path counters = daemon->dataDirectory() / "app-counts.json";

    const auto runUnderNewNames = [&](int first, int count) {
        const std::string script = "cd \"$1\" && p=start && i=" + std::to_string(first) + " && while [ $i -lt " +
                                   std::to_string(first + count) + " ]; do n=" + prefix +
                                   "$i; mv -f \"$p\" \"$n\" && p=$n && ./\"$p\" tcp " +
                                   NamespacePair::serverAddress4 + " 7401 >/dev/null 2>&1; i=$((i+1)); done; "
                                   "mv -f \"$p\" start && echo done";
        Child user(pair->client().name(),
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script,
                    "sh", folder.string()},
                   scratch.path / ("user-" + std::to_string(first) + ".log"));
        ASSERT_TRUE(user.wait(600s).has_value()) << user.output();
        ASSERT_TRUE(user.output().ends_with("done\n")) << user.output();
        // Counted, and the counters written: a listing of the history
        // writes what was booked before it.
        daemon->call(daemon->client().history(1));
    };
    // Enough to have the daemon's own caches warm and its baseline honest.
    runUnderNewNames(0, 100);
    const double baseline = residentMiB(pid);
    constexpr int names = 1000;
    runUnderNewNames(100, names);
    ASSERT_TRUE(daemon->process().running()) << daemon->process().output();
    const double grown = residentMiB(pid) - baseline;
    // Unbounded, each name held some 40 KB here and 12 KB in the file.
    EXPECT_LT(grown, 20) << "the daemon grew by " << grown << " MiB for " << names << " names";
    const auto written = fs::file_size(counters);
    std::cout << "[ FIGURES  ] " << names << " names: the daemon grew by " << grown << " MiB, the counters file holds "
              << written << " bytes" << std::endl;
    EXPECT_LT(written, 4u << 20) << "the counters file holds " << written << " bytes";
    const auto counts = daemon->call(daemon->client().appCounts());
    EXPECT_LE(counts.size(), AppCounters::maxEntries);
    // The latest names are still counted.
    const std::string latest = (folder / (prefix + std::to_string(100 + names - 1))).string();
    EXPECT_TRUE(std::any_of(counts.begin(), counts.end(), [&](const AppCount& count) { return count.id == latest; }))
        << counts.size() << " applications counted";

    // Starts on the file the attack left, at the counters' bounds, and on
    // one as large as an unbounded filter wrote for the same names.
    daemon.reset();
    const std::string atItsBounds = orv::readFileNoFollow(counters);
    AppCounters unbounded = TervanquilIPC::decode<AppCounters>(atItsBounds);
    for (int i = 0; unbounded.counts.size() < 100 + names; ++i) {
        const std::string key = (folder / (prefix + std::to_string(i))).string();
        unbounded.counts.emplace(key, AppCount{key, prefix, key, std::nullopt, false, 1, 1, unbounded.since});
    }
    const struct {
        const char* what;
        std::string text;
    } files[] = {{"the largest file the filter writes", atItsBounds},
                 {"a file an unbounded filter wrote", TervanquilIPC::encode(unbounded)}};
    for (const auto& file : files) {
        SCOPED_TRACE(file.what);
        orv::writeFileAtomically(counters, file.text);
        daemon = Daemon::start(*pair, scratch.path, whyNot);
        ASSERT_TRUE(daemon) << whyNot;
        const auto read = daemon->call(daemon->client().appCounts());
        EXPECT_LE(read.size(), AppCounters::maxEntries);
        // The daemon benchmark's goal for its peak in sustained use.
        const double peak = peakResidentMiB(daemon->process().pid());
        std::cout << "[ FIGURES  ] " << file.what << ": " << file.text.size() << " bytes, the start peaked at "
                  << peak << " MiB" << std::endl;
        EXPECT_LT(peak, 64) << "a start on " << file.text.size() << " bytes of counters peaked at " << peak << " MiB";
        daemon.reset();
    }
}

// Any user may list the rules, and a listing of many rules is megabytes. A
// client that asks for it over and over and reads nothing must not make the
// root daemon hold every reply: its calls are read no further once it owes
// a few, the daemon stays within a bound while the attack goes on, and gives
// the memory back when the client leaves.
TEST_F(DaemonService, AClientThatCallsForLargeRepliesAndReadsNoneCannotGrowTheDaemon) {
    // About 2 MB of JSON per listing.
    prepareRules(scratch.path / "data", 10000);
    std::string whyNot;
    auto daemon = Daemon::start(*pair, scratch.path, whyNot);
    ASSERT_TRUE(daemon) << whyNot;
    const pid_t pid = daemon->process().pid();
    // Once answered in full, so the baseline holds what one listing costs.
    ASSERT_EQ(daemon->call(daemon->client().rules()).size(), 10000u);
    const double baseline = residentMiB(pid);

    fs::path socketDirectory;
    for (const auto& variable : daemon->environment())
        if (variable.starts_with("TERVANQUIL_SOCKET_DIR=")) socketDirectory = variable.substr(variable.find('=') + 1);
    const auto socket = platformkit::SocketLocation::path(TervanquilIPC::machService(orv::AppIdentity::appBuild()),
                                                          socketDirectory);
    const int attacker = platformkit::testing::connectRaw(socket);
    ASSERT_GE(attacker, 0) << socket;
    // 200 listings unread would be some 400 MB in the daemon; what the
    // socket takes of them goes in, the rest waits on this side.
    std::size_t sent = 0;
    for (std::uint64_t id = 1; id <= 200; ++id) {
        const auto frame = platformkit::FrameCodec::encode(platformkit::Message{
            platformkit::MessageKind::call, id, std::string(FilterXPCProtocol::listRules), {}, {}});
        if (::send(attacker, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(frame.size())) break;
        ++sent;
    }
    ASSERT_GT(sent, 50u);

    // The application is served meanwhile; its listings queue behind the
    // attacker's at the rule store, so once it has had a few, the daemon has
    // done all it would do for the attacker.
    double peak = 0;
    for (int i = 0; i < 5; ++i) {
        try {
            EXPECT_EQ(daemon->call(daemon->client().rules()).size(), 10000u);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the application was not served during the attack: " << error.what();
        }
        peak = std::max(peak, residentMiB(pid));
    }
    EXPECT_LT(peak - baseline, 120) << "the daemon grew from " << baseline << " MiB to " << peak
                                    << " MiB for a client that reads nothing";

    // The attacker leaves with everything it was owed; what the daemon held
    // for it goes back to the system.
    ::close(attacker);
    EXPECT_EQ(daemon->call(daemon->client().rules()).size(), 10000u);
    double after = residentMiB(pid);
    for (int i = 0; i < 100 && after > baseline + 30; ++i) {
        std::this_thread::sleep_for(50ms);
        after = residentMiB(pid);
    }
    EXPECT_LT(after, baseline + 30) << "after the attack the daemon still holds " << after << " MiB (before: "
                                    << baseline << " MiB)";
}

// Any local user may run the installed application with a library of their
// own preloaded, and from it call the daemon as the application would. Calls
// written together are all read before the first of their replies exists:
// an ordinary user with 64 connections of 8 listings each, reading none,
// must not make the root daemon hold every reply (that was a gigabyte), and
// root's own listing is answered all along, and so is another user's. The daemon runs as installed,
// in a mount namespace of its own that has the built application at the
// installed path.
TEST_F(DaemonService, AnOrdinaryUserWhoCallsTogetherAndReadsNothingCannotGrowTheDaemon) {
    const fs::path application = TERVANQUIL_APPLICATION;
    const fs::path installed = TERVANQUIL_INSTALLED_APPLICATION;
    if (const auto whyNot = whyNoInstalledStart(application, false); !whyNot.empty()) GTEST_SKIP() << whyNot;
    // About 2 MB of JSON per listing.
    const fs::path data = scratch.path / "data";
    prepareRules(data, 10000);

    // What the other user reads: the library and the calls it writes.
    const fs::path shared = shareUnreadCalls();
    std::string socket, inItsMounts;
    const auto started = startInstalled(data, socket, inItsMounts);
    ASSERT_TRUE(started);
    Child& daemon = *started;

    // A listing through the installed command line, by root as an
    // administrator would ask for it, or by another ordinary user.
    int runs = 0;
    const auto lists = [&](uid_t uid) {
        auto command = asUser(inItsMounts, uid);
        command.insert(command.end(), {installed.string(), "--cli", "rules"});
        Child cli("", command, scratch.path / ("rules-" + std::to_string(runs++) + ".log"),
                  {"TERVANQUIL_DEV=0", "HOME=/"});
        const auto status = cli.wait(120s);
        EXPECT_EQ(status, std::optional<int>(0)) << cli.output().substr(0, 2000);
        return status == std::optional<int>(0) && cli.output().size() > 100000;
    };
    const auto rootLists = [&] { return lists(0); };
    ASSERT_TRUE(rootLists()) << daemon.output();
    const pid_t pid = daemon.pid();
    const double baseline = residentMiB(pid);

    ResidentPeak sampled(pid, baseline);
    std::string why;
    bool cannotPreload = false;
    const auto attacker = attackWith(shared, socket, inItsMounts, 65534, why, cannotPreload);
    if (cannotPreload) {
        GTEST_SKIP() << "Skipped: the library cannot be preloaded from here: " << why;
    }
    EXPECT_TRUE(attacker) << why << daemon.output();
    // Root's listings queue behind the other user's at the rule store: once
    // they are answered, the daemon has done what it would for the others.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rootLists()) << "root was not served during the attack";
    // Nor does one ordinary user's flood take another's share.
    EXPECT_TRUE(lists(1000)) << "another user was not served during the attack";
    const double peak = sampled.stop();
    std::cout << "the daemon held " << baseline << " MiB before the attack and " << peak << " MiB at most during it\n";
    EXPECT_LT(peak - baseline, 200) << "the daemon grew from " << baseline << " MiB to " << peak
                                    << " MiB for an ordinary user who reads nothing";
    if (attacker) {
        attacker->signal(SIGKILL);
        attacker->wait(30s);
    }
    EXPECT_TRUE(rootLists());
}

// Those who may change the filter (root here, as the user at this computer
// or an administrator would be) are trusted with more of the service, not
// with all of it: root with 64 connections of 8 listings each, or of 8
// replacements of the managed rules, reading none, cannot take the daemon
// past a limit, and neither can an ordinary user with its listings; and all
// the while a third user, who may not change the filter, is answered within
// seconds. The listings share one encoding of the rules, root's calls too
// are served a few at a time, the places of calls served at once go round by
// user, and a user owed nothing always gets its reply.
TEST_F(DaemonService, NeitherRootNorAnotherUserWhoReadNothingCanGrowTheDaemonOrKeepAThirdWaiting) {
    const fs::path application = TERVANQUIL_APPLICATION;
    if (const auto whyNot = whyNoInstalledStart(application, false); !whyNot.empty()) GTEST_SKIP() << whyNot;
    // About 2 MB of JSON per listing: 512 listings built each would be a gigabyte.
    const fs::path data = scratch.path / "data";
    prepareRules(data, 10000);

    const fs::path shared = shareUnreadCalls();
    // Root's replacements of the managed rules, 1,100 each (some 240 KB),
    // decoded before they are applied: all 512 fit in what calls may bring
    // in together, so only the places of calls served at once keep them
    // from being decoded all at once.
    shareUnreadCalls(FilterXPCProtocol::setManagedRules,
                     FilterXPCOperations::setManagedRules.encodeArgument(
                         benchmarks::ruleList(1100, "/usr/bin/false", 7402)),
                     "changes");
    std::string socket, inItsMounts;
    const auto started = startInstalled(data, socket, inItsMounts);
    ASSERT_TRUE(started);
    Child& daemon = *started;

    // The third user's command, and how long it took to be answered.
    constexpr uid_t third = 54321;
    const auto thirdAsks = [&](const std::string& what) { return timedCommand(inItsMounts, third, {"--cli", what}); };
    const auto quiet = thirdAsks("status");
    thirdAsks("rules");
    const pid_t pid = daemon.pid();
    const double baseline = residentMiB(pid);

    const std::pair<uid_t, std::string> attacks[] = {{0, "calls"}, {65534, "calls"}, {0, "changes"}};
    for (const auto& [attacking, calls] : attacks) {
        SCOPED_TRACE("attacked by uid " + std::to_string(attacking) + " with " + calls);
        std::string why;
        bool cannotPreload = false;
        const auto attacker = attackWith(shared, socket, inItsMounts, attacking, why, cannotPreload, 64, calls);
        if (cannotPreload) GTEST_SKIP() << "Skipped: the library cannot be preloaded from here: " << why;
        ASSERT_TRUE(attacker) << why << daemon.output();
        // The third user is answered within a few seconds of what it takes
        // on a quiet service, while 512 calls are being answered.
        for (const std::string what : {"status", "rules", "status"}) {
            const auto took = thirdAsks(what);
            std::cout << "uid " << attacking << " attacking with " << calls << ": the third user's " << what
                      << " took " << took.count() << " ms (" << quiet.count() << " ms before)\n";
            EXPECT_LT(took, quiet + 8s) << what << " took " << took.count() << " ms (" << quiet.count()
                                        << " ms before the attack)";
        }
        attacker->signal(SIGKILL);
        attacker->wait(30s);
    }
    // The most the daemon ever held, the attacks included, against what it
    // held with the rules loaded and listed once. The replies root is owed
    // count as some 64 MiB against the backlog, but they all hold the one
    // listing: encoded each for itself they would hold all of it; and root's
    // replacements decoded all at once would hold more than their 120 MB of
    // calls.
    const double peak = peakResidentMiB(pid);
    std::cout << "the daemon held " << baseline << " MiB before the attacks and " << peak << " MiB at most\n";
    EXPECT_LT(peak - baseline, 40) << "the daemon grew from " << baseline << " MiB to " << peak
                                   << " MiB for callers who read nothing";
    EXPECT_LT(thirdAsks("status"), quiet + 8s);
}

// Only root and the administrators may read the history, and the whole of
// it, at its cap, is tens of megabytes to build and send. Trusted as they
// are, their calls are still bounded: root asking for all of it on 64
// connections, eight calls each, reading none, neither takes the daemon
// far past what it holds at rest nor keeps another user waiting, nor another
// administrator who reads the history behind all of root's calls.
TEST_F(DaemonService, RootWhoAsksForTheWholeHistoryOverAndOverAndReadsNothingCannotGrowTheDaemon) {
    const fs::path application = TERVANQUIL_APPLICATION;
    if (const auto whyNot = whyNoInstalledStart(application, false); !whyNot.empty()) GTEST_SKIP() << whyNot;
    const fs::path data = scratch.path / "data";
    prepareRules(data, 10);
    benchmarks::writeHistory(data / "history.jsonl", 200000);
    ::chmod((data / "history.jsonl").c_str(), 0600);

    const fs::path shared = shareUnreadCalls(FilterXPCProtocol::recentHistory, {std::int64_t{1000000}});
    std::string socket, inItsMounts;
    constexpr uid_t administrator = 54400;
    const auto started = startInstalled(data, socket, inItsMounts, anAdministrator(administrator));
    ASSERT_TRUE(started);
    Child& daemon = *started;
    constexpr uid_t third = 54321;
    const auto quiet = timedCommand(inItsMounts, third, {"--cli", "status"});
    // Root reads the whole history once, as the application would.
    const auto wholeRead = timedCommand(inItsMounts, 0, {"--cli", "history", "1000000"});
    // The most any command run so far held, which is this one: the reply
    // (some 70 MB), the records and the text printed (some 110 MB), each
    // once, not also a document of them all and copies of the text.
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    const double commandPeak = static_cast<double>(children.ru_maxrss) / 1024.0;
    std::cout << "root's command line read and printed the whole history in " << wholeRead.count() << " ms, at most "
              << commandPeak << " MiB\n";
    EXPECT_LT(commandPeak, 450) << "the command line held " << commandPeak << " MiB to print the whole history";
    const pid_t pid = daemon.pid();
    const double baseline = residentMiB(pid);
    const double peakOfOneRead = peakResidentMiB(pid);
    // The history's text (some 70 MB here) and little more: not the records
    // and a document of them beside it, which took half a gigabyte.
    EXPECT_LT(peakOfOneRead, 200) << "one read of the whole history took the daemon to " << peakOfOneRead << " MiB";

    std::string why;
    bool cannotPreload = false;
    // What the daemon holds while the attack goes on, apart from the one
    // read before it (whose peak the most it ever held includes).
    ResidentPeak duringAttack(pid, baseline);
    // One connection short of all root may have: the one root asks on.
    const auto attacker = attackWith(shared, socket, inItsMounts, 0, why, cannotPreload, 63);
    if (cannotPreload) GTEST_SKIP() << "Skipped: the library cannot be preloaded from here: " << why;
    ASSERT_TRUE(attacker) << why << daemon.output();
    // Nor does root wait behind its own calls that wait their turn: the
    // places of trusted calls are not theirs while they wait. Root is
    // answered: with the status, or, once the history it leaves unread
    // fills what the service keeps for all, with the refusal that says so.
    const auto rootAsks = [&] {
        auto command = asUser(inItsMounts, 0);
        command.insert(command.end(), {TERVANQUIL_INSTALLED_APPLICATION, "--cli", "status"});
        const auto start = std::chrono::steady_clock::now();
        Child cli("", command, scratch.path / ("command-" + std::to_string(commands++) + ".log"),
                  {"TERVANQUIL_DEV=0", "HOME=/"});
        const auto status = cli.wait(120s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        const bool refusedForItsOwnUnread = status == std::optional<int>(1) &&
                                            cli.output().find("this user's and other clients' replies fill that now") !=
                                                std::string::npos;
        EXPECT_TRUE(status == std::optional<int>(0) || refusedForItsOwnUnread) << cli.output().substr(0, 2000);
        return took;
    };
    for (int i = 0; i < 3; ++i) {
        for (const uid_t asking : {third, uid_t{0}}) {
            const auto took = asking == 0 ? rootAsks() : timedCommand(inItsMounts, asking, {"--cli", "status"});
            std::cout << "root asking for the history: the status of uid " << asking << " took " << took.count()
                      << " ms (" << quiet.count() << " ms before)\n";
            EXPECT_LT(took, quiet + 8s) << "uid " << asking << "'s status took " << took.count() << " ms ("
                                        << quiet.count() << " ms before the attack)";
        }
        std::this_thread::sleep_for(2s);
    }
    // Another administrator asks for the last record: the calls that copy a
    // whole store take turns by user, so it waits for the one of root's being
    // built, not for all of root's calls that came before it, which
    // together take minutes.
    for (int i = 0; i < 2; ++i) {
        const auto took = timedCommand(inItsMounts, administrator, {"--cli", "history", "1"});
        std::cout << "root asking for the history: the administrator's last record took " << took.count() << " ms ("
                  << wholeRead.count() << " ms for root's whole history before)\n";
        EXPECT_LT(took, quiet + wholeRead + 8s)
            << "the administrator's last record took " << took.count() << " ms, and root's whole history "
            << wholeRead.count() << " ms before the attack";
    }
    attacker->signal(SIGKILL);
    attacker->wait(30s);
    // One reply built at a time, and the one root is owed: about the
    // history's text twice, well below the gigabyte past which the unit has
    // the kernel reclaim from the filter (MemoryHigh), and not the gigabytes
    // that building them side by side took.
    const double peak = peakResidentMiB(pid);
    const double peakDuringAttack = duringAttack.stop();
    std::cout << "the daemon held " << baseline << " MiB before the attack, " << peakOfOneRead
              << " MiB at most for one read of the history, " << peakDuringAttack
              << " MiB at most during the attack and " << peak << " MiB at most in all\n";
    EXPECT_LT(peak, 400) << "the daemon grew from " << baseline << " MiB to " << peak
                         << " MiB for root's calls it could not send";
    EXPECT_TRUE(daemon.running()) << daemon.output();
}

// One person may run processes under the many subordinate uids /etc/subuid
// grants them: 14 of those uids, each asking for 64 connections that then
// sit idle, hold what one user may hold, not the places every other user
// needs, and another ordinary user is still answered.
class DaemonServiceOfOnePersonsUids : public DaemonService {
protected:
    void holdAsOnePerson(const std::string& ranges, uid_t firstUid) {
        const fs::path application = TERVANQUIL_APPLICATION;
        if (const auto whyNot = whyNoInstalledStart(application, true); !whyNot.empty()) GTEST_SKIP() << whyNot;
        const fs::path subuid = scratch.path / "subuid";
        std::ofstream(subuid) << ranges;
        const fs::path data = scratch.path / "data";
        prepareRules(data, 10);
        const fs::path shared = shareUnreadCalls(FilterXPCProtocol::ping);
        std::string socket, inItsMounts;
        const auto started = startInstalled(data, socket, inItsMounts, {{subuid, "/etc/subuid"}});
        ASSERT_TRUE(started);

        // Each of the 14 asks for 64 connections and makes what it can (as
        // one person, the first takes them all) before the next begins.
        std::vector<std::unique_ptr<Child>> attackers;
        for (uid_t uid = firstUid; uid < firstUid + 14; ++uid) {
            auto command = asUser(inItsMounts, uid);
            command.insert(command.end(), {"/usr/bin/env", "LD_PRELOAD=" + (shared / "unread.so").string(),
                                           TERVANQUIL_INSTALLED_APPLICATION, "--cli", "ping"});
            attackers.push_back(std::make_unique<Child>(
                "", command, scratch.path / ("attacker-" + std::to_string(uid) + ".log"),
                std::vector<std::string>{"UNREAD_SOCKET=" + socket, "UNREAD_CALLS=" + (shared / "calls").string(),
                                         "UNREAD_CONNECTIONS=64",
                                         "UNREAD_PROGRAM=" + std::string(TERVANQUIL_INSTALLED_APPLICATION)}));
            const bool ready = attackers.back()->waitForOutput("ready ", 120s);
            if (!ready && attackers.back()->output().find("cannot be preloaded") != std::string::npos)
                GTEST_SKIP() << "Skipped: the library cannot be preloaded from here: " << attackers.back()->output();
            ASSERT_TRUE(ready) << attackers.back()->output();
        }
        // Another ordinary user gets in and is answered.
        timedCommand(inItsMounts, 54321, {"--cli", "status"});
        for (auto& attacker : attackers) {
            attacker->signal(SIGKILL);
            attacker->wait(30s);
        }
    }
};

TEST_F(DaemonServiceOfOnePersonsUids, ThePlacesOfOnePersonsManyUidsAreOneUsersAndLeaveRoomForOthers) {
    holdAsOnePerson("someone:200000:65536\n", 200001);
}

// Another owner's range nested in the person's: the uids of the outer range
// past the inner one are still that person's, not accounts of their own.
TEST_F(DaemonServiceOfOnePersonsUids, TheUidsPastARangeNestedInAPersonsRangeAreStillThatPersons) {
    holdAsOnePerson("someone:200000:65536\nsomeone-else:200005:5\n", 200010);
}

// The last places are kept for those who must always get through, and an
// administrator is one of them, root or not. With every other place held
// (14 ordinary users, 64 idle connections each), another ordinary user is
// turned away, and an administrator who is not root is still served. The
// administrator is an account of the daemon's /etc/passwd that its
// /etc/group names in an administrators' group.
TEST_F(DaemonService, WithEveryOrdinaryPlaceHeldAnAdministratorWhoIsNotRootIsStillServed) {
    const fs::path application = TERVANQUIL_APPLICATION;
    if (const auto whyNot = whyNoInstalledStart(application, false); !whyNot.empty()) GTEST_SKIP() << whyNot;
    constexpr uid_t administrator = 54400;
    // No subordinate uids: each uid below is a user of its own.
    const fs::path subuid = scratch.path / "subuid";
    std::ofstream(subuid).close();
    const fs::path data = scratch.path / "data";
    prepareRules(data, 10);
    const fs::path shared = shareUnreadCalls(FilterXPCProtocol::ping);
    std::string socket, inItsMounts;
    auto standIns = anAdministrator(administrator);
    standIns.emplace_back(subuid, "/etc/subuid");
    const auto started = startInstalled(data, socket, inItsMounts, standIns);
    ASSERT_TRUE(started);

    std::vector<std::unique_ptr<Child>> holders;
    for (uid_t uid = 300001; uid <= 300014; ++uid) {
        std::string why;
        bool cannotPreload = false;
        holders.push_back(attackWith(shared, socket, inItsMounts, uid, why, cannotPreload));
        if (cannotPreload) GTEST_SKIP() << "Skipped: the library cannot be preloaded from here: " << why;
        ASSERT_TRUE(holders.back()) << why;
    }
    const Ran ordinary = command(inItsMounts, 54321, {"--cli", "status"});
    EXPECT_NE(ordinary.status, std::optional<int>(0)) << "every ordinary place is held: " << ordinary.output;
    EXPECT_NE(ordinary.output.find("kept for the users who must always get through"), std::string::npos)
        << ordinary.output;
    const Ran served = command(inItsMounts, administrator, {"--cli", "status"});
    EXPECT_EQ(served.status, std::optional<int>(0)) << served.output;
    for (auto& holder : holders) {
        holder->signal(SIGKILL);
        holder->wait(30s);
    }
}

// Administrators may take the reserved places, 64 each, and there may be
// many of them: with every ordinary place held (14 ordinary users, 64 idle
// connections each), two administrators' 64 idle connections each would
// fill the reserve. The last places stay for root and the user at this
// computer (the active session on the local seat, as logind records it):
// the second administrator is turned away, root's and that user's status
// are answered, and still are 10 s on.
TEST_F(DaemonService, WithTheReserveTakenByAdministratorsRootAndTheUserAtThisComputerAreStillServed) {
    const fs::path application = TERVANQUIL_APPLICATION;
    if (const auto whyNot = whyNoInstalledStart(application, false); !whyNot.empty()) GTEST_SKIP() << whyNot;
    constexpr uid_t firstAdministrator = 54400, secondAdministrator = 54401, atTheComputer = 54500;
    std::string why;
    bool cannotPreload = false;
    const auto crowd = crowded({{"tervanquil-admin", firstAdministrator, true},
                                {"tervanquil-admin2", secondAdministrator, true},
                                {"tervanquil-seat", atTheComputer, false}},
                               atTheComputer, {{firstAdministrator, 64}, {secondAdministrator, 0}}, why,
                               cannotPreload);
    if (cannotPreload) GTEST_SKIP() << "Skipped: the library cannot be preloaded from here: " << why;
    ASSERT_TRUE(crowd) << why;
    // The second administrator holds none of its 64: every place an
    // administrator may take is held.
    const Ran administrator = command(crowd->inItsMounts, secondAdministrator, {"--cli", "status"});
    EXPECT_NE(administrator.status, std::optional<int>(0)) << administrator.output;
    EXPECT_NE(administrator.output.find("the other 64 are kept for root and the user at this computer"),
              std::string::npos)
        << administrator.output;
    // And so they stay, as long as the others hold on.
    answeredThroughout(crowd->inItsMounts, {0, atTheComputer});
}

// The places kept for root and the user at this computer follow who is at
// the computer now. With every ordinary place held (14 ordinary users, 64
// idle connections each) and an administrator's 64 in the reserve, the user
// at this computer asks for 64 connections that then sit idle: the last
// places stay root's. Then another user comes to the computer: that user
// takes the former one's places as needed, root is answered too, and both
// still are 10 s on, while another administrator, for whom those places
// are not kept, is still turned away.
TEST_F(DaemonService, WhenAnotherUserComesToThisComputerRootAndThatUserAreServedWhateverTheFormerOneHolds) {
    const fs::path application = TERVANQUIL_APPLICATION;
    if (const auto whyNot = whyNoInstalledStart(application, false); !whyNot.empty()) GTEST_SKIP() << whyNot;
    constexpr uid_t firstAdministrator = 54400, secondAdministrator = 54401, formerSeat = 54500, newSeat = 54501;
    std::string why;
    bool cannotPreload = false;
    const auto crowd = crowded({{"tervanquil-admin", firstAdministrator, true},
                                {"tervanquil-admin2", secondAdministrator, true},
                                {"tervanquil-seat", formerSeat, false},
                                {"tervanquil-seat2", newSeat, false}},
                               formerSeat, {{firstAdministrator, 64}, {formerSeat, 56}}, why, cannotPreload);
    if (cannotPreload) GTEST_SKIP() << "Skipped: the library cannot be preloaded from here: " << why;
    ASSERT_TRUE(crowd) << why;
    // Served after the holders' connections were: the last places are root's.
    const Ran before = command(crowd->inItsMounts, secondAdministrator, {"--cli", "status"});
    EXPECT_NE(before.status, std::optional<int>(0)) << before.output;
    EXPECT_NE(before.output.find("the other 8 are kept for root"), std::string::npos) << before.output;

    atThisComputer(newSeat);
    answeredThroughout(crowd->inItsMounts, {0, newSeat});
    const Ran administrator = command(crowd->inItsMounts, secondAdministrator, {"--cli", "status"});
    EXPECT_NE(administrator.status, std::optional<int>(0)) << administrator.output;
}

// However many connections the user at this computer asks for, the last
// places are root's alone: with every ordinary place held and an
// administrator's 64 in the reserve, that user holds the rest but those,
// and root is answered throughout.
TEST_F(DaemonService, WhateverTheUserAtThisComputerHoldsTheLastPlacesAreRoots) {
    const fs::path application = TERVANQUIL_APPLICATION;
    if (const auto whyNot = whyNoInstalledStart(application, false); !whyNot.empty()) GTEST_SKIP() << whyNot;
    constexpr uid_t administrator = 54400, atTheComputer = 54500;
    std::string why;
    bool cannotPreload = false;
    const auto crowd = crowded({{"tervanquil-admin", administrator, true}, {"tervanquil-seat", atTheComputer, false}},
                               atTheComputer, {{administrator, 64}, {atTheComputer, 56}}, why, cannotPreload);
    if (cannotPreload) GTEST_SKIP() << "Skipped: the library cannot be preloaded from here: " << why;
    ASSERT_TRUE(crowd) << why;
    const Ran seat = command(crowd->inItsMounts, atTheComputer, {"--cli", "status"});
    EXPECT_NE(seat.status, std::optional<int>(0)) << seat.output;
    answeredThroughout(crowd->inItsMounts, {0});
}

// Who is an administrator is asked for every connection and every call
// only administrators may make. On a machine of 200,000 users, an ordinary
// user's 64 connections with 8 such calls each, reading none, must not
// hold root's status behind a scan of the users file per call (half a
// minute of them): root is answered within seconds, and another user too.
TEST_F(DaemonService, WithManyUsersAnotherUsersCallsForAdministratorsDoNotHoldRootsAnswers) {
    const fs::path application = TERVANQUIL_APPLICATION;
    if (const auto whyNot = whyNoInstalledStart(application, false); !whyNot.empty()) GTEST_SKIP() << whyNot;
    constexpr int users = 200000;
    constexpr uid_t firstUser = 300000, caller = firstUser + users - 1;
    const fs::path passwd = scratch.path / "passwd";
    fs::copy_file("/etc/passwd", passwd, fs::copy_options::overwrite_existing);
    {
        std::ofstream many(passwd, std::ios::app);
        for (int i = 0; i < users; ++i)
            many << "tervanquil-user" << i << ":x:" << firstUser + i << ":" << firstUser + i << ":User " << i
                 << ",,,:/home/user" << i << ":/bin/bash\n";
    }
    const fs::path data = scratch.path / "data";
    prepareRules(data, 10);
    const fs::path shared = shareUnreadCalls(FilterXPCProtocol::appCounts);
    std::string socket, inItsMounts;
    const auto started = startInstalled(data, socket, inItsMounts, {{passwd, "/etc/passwd"}});
    ASSERT_TRUE(started);
    const auto quiet = timedCommand(inItsMounts, 0, {"--cli", "status"});

    std::string why;
    bool cannotPreload = false;
    const auto attacker = attackWith(shared, socket, inItsMounts, caller, why, cannotPreload);
    if (cannotPreload) GTEST_SKIP() << "Skipped: the library cannot be preloaded from here: " << why;
    ASSERT_TRUE(attacker) << why;
    for (const uid_t uid : {uid_t{0}, uid_t{0}, caller - 1}) {
        const auto took = timedCommand(inItsMounts, uid, {"--cli", "status"});
        std::cout << "uid " << uid << "'s status took " << took.count() << " ms (quiet: " << quiet.count()
                  << " ms)\n";
        EXPECT_LT(took, 5s + 2 * quiet) << "uid " << uid << " waited behind the other user's calls";
    }
    attacker->signal(SIGKILL);
    attacker->wait(30s);
}

// One person runs processes under their own uid and the subordinate uids
// /etc/subuid grants them, and is one user to the service: 32 idle
// connections of the owner's own uid and 32 of a subordinate one are all
// the 64 that person may hold, and a third uid of theirs is turned away,
// while another user is answered.
TEST_F(DaemonService, AnOwnersOwnUidAndSubordinateUidsHoldOneUsersPlaces) {
    const fs::path application = TERVANQUIL_APPLICATION;
    if (const auto whyNot = whyNoInstalledStart(application, true); !whyNot.empty()) GTEST_SKIP() << whyNot;
    constexpr uid_t owner = 54600, subordinates = 200000;
    const fs::path subuid = scratch.path / "subuid";
    std::ofstream(subuid) << "tervanquil-someone:" << subordinates << ":65536\n";
    const fs::path data = scratch.path / "data";
    prepareRules(data, 10);
    const fs::path shared = shareUnreadCalls(FilterXPCProtocol::ping);
    std::string socket, inItsMounts;
    auto standIns = accounts({{"tervanquil-someone", owner, false}});
    standIns.emplace_back(subuid, "/etc/subuid");
    const auto started = startInstalled(data, socket, inItsMounts, standIns);
    ASSERT_TRUE(started);

    std::vector<std::unique_ptr<Child>> holders;
    for (const uid_t uid : {owner, subordinates + 1}) {
        std::string why;
        bool cannotPreload = false;
        holders.push_back(attackWith(shared, socket, inItsMounts, uid, why, cannotPreload, 32));
        if (cannotPreload) GTEST_SKIP() << "Skipped: the library cannot be preloaded from here: " << why;
        ASSERT_TRUE(holders.back()) << why;
    }
    for (const uid_t uid : {owner, subordinates + 2}) {
        const Ran refused = command(inItsMounts, uid, {"--cli", "status"});
        EXPECT_NE(refused.status, std::optional<int>(0)) << "uid " << uid << ": " << refused.output;
        EXPECT_NE(refused.output.find("already has 64 connections, the most one user may have"), std::string::npos)
            << "uid " << uid << ": " << refused.output;
    }
    timedCommand(inItsMounts, 54321, {"--cli", "status"});
    for (auto& holder : holders) {
        holder->signal(SIGKILL);
        holder->wait(30s);
    }
}

// The installed daemon (not in development mode) on a machine whose journal
// is not running, as in a container: its lines go to standard error. The
// journal's socket file is there, left behind, which a root process may
// always write to; only a journal that listens counts.
TEST_F(DaemonService, WithoutAJournalTheDaemonLogsToStandardError) {
    // A socket nobody reads any more.
    const fs::path journal = scratch.path / "journal";
    fs::create_directories(journal);
    {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, (journal / "socket").c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    const fs::path data = scratch.path / "data";
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    // A /run of its own: the left-behind journal, and the service's socket
    // directory apart from the machine's.
    const std::string setup = "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/systemd/journal && "
                              "mount --bind \"$1\" /run/systemd/journal && shift && exec \"$@\"";
    Child daemon(pair->client().name(),
                 {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", setup, "sh",
                  journal.string(), filterExecutable().string(), "--data-dir", data.string()},
                 scratch.path / "daemon.log", {"TERVANQUIL_DEV=0"});
    // The limits only find a daemon that never gets there: a loaded machine
    // may take many seconds to start or stop one.
    const std::string expected = "tervanquil-filter[" + std::to_string(daemon.pid()) + "]: [ipc] ipc listening on /run/tervanquil/";
    EXPECT_TRUE(daemon.waitForOutput(expected, 180s)) << daemon.output();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(180s), 0) << daemon.output();
    // It says when it stops, as it says when it starts.
    EXPECT_NE(daemon.output().find("tervanquil-filter[" + std::to_string(daemon.pid()) +
                                   "]: [flow] the filter stopped (SIGTERM)"),
              std::string::npos)
        << daemon.output();
}

// Any local user may knock on the service's socket as fast as they can. While
// eight processes of another user connect and close over and over, root's
// requests, each on a connection of its own as `--cli ping` makes it, are
// still answered, and none is told the filter is not running. The churn
// goes on until root's last answer. Half of them come within 2 s, which a
// loaded machine needs for a request it answers in milliseconds when idle,
// and none takes a minute: a daemon that made root wait seconds behind the
// other user fails.
TEST_F(DaemonService, ConnectAndCloseChurnOfAnotherUserDoesNotStarveRootsRequests) {
    std::string whyNot;
    auto daemon = Daemon::start(*pair, scratch.path, whyNot);
    ASSERT_TRUE(daemon) << whyNot;
    fs::path socketDirectory;
    for (const auto& variable : daemon->environment())
        if (variable.starts_with("TERVANQUIL_SOCKET_DIR=")) socketDirectory = variable.substr(variable.find('=') + 1);
    const auto socket = platformkit::SocketLocation::path(TervanquilIPC::machService(orv::AppIdentity::appBuild()),
                                                          socketDirectory);
    // The other user must reach the socket, as they reach the installed one.
    for (auto directory = socketDirectory; directory != scratch.path.parent_path(); directory = directory.parent_path())
        ::chmod(directory.c_str(), 0755);

    constexpr int churners = 8;
    constexpr int requests = 10;
    // The churners' tally and the word to stop, shared with them.
    struct Shared {
        std::atomic<long> connected{0};
        std::atomic<bool> stop{false};
    };
    void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* shared = new (memory) Shared;
    std::vector<pid_t> children;
    for (int i = 0; i < churners; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
            // Never longer than this, should the test be gone.
            const auto end = std::chrono::steady_clock::now() + 300s;
            while (!shared->stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                    shared->connected.fetch_add(1, std::memory_order_relaxed);
                ::close(fd);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    const auto stopChurn = [&] {
        shared->stop = true;
        for (const pid_t child : children) ::waitpid(child, nullptr, 0);
        children.clear();
    };

    // The churn is under way before the first request.
    const auto churnDeadline = std::chrono::steady_clock::now() + 120s;
    while (shared->connected < 1000 && std::chrono::steady_clock::now() < churnDeadline)
        std::this_thread::sleep_for(10ms);
    if (shared->connected < 1000) stopChurn();
    ASSERT_FALSE(children.empty()) << "the other user's churn did not get under way: " << shared->connected.load();
    const long churnedBefore = shared->connected;
    std::vector<double> seconds;
    std::vector<std::string> failures;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    const FilterClient::Options installed{socketDirectory, /*devMode=*/false};
    for (int i = 0; i < requests; ++i) {
        FilterClient client(io.get_executor(), nullptr, installed);
        const auto start = std::chrono::steady_clock::now();
        auto answer = asio::co_spawn(io, client.ping(), asio::use_future);
        try {
            if (answer.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no answer within 60 s");
            EXPECT_NE(answer.get().find("pong"), std::string::npos);
        } catch (const std::exception& error) {
            failures.push_back(error.what());
        }
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(50ms);
    }
    const long churnedDuring = shared->connected - churnedBefore;
    stopChurn();
    // The clients' connections may still wait to read: nothing is owed.
    io.stop();
    runner.join();
    ::munmap(memory, sizeof(Shared));

    EXPECT_GT(churnedDuring, 1000) << "the other user's churn did not go on during root's requests";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << seconds.size() << " requests failed, first: "
                                  << (failures.empty() ? "" : failures.front());
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    EXPECT_LT(median, 2.0) << "half of root's requests took " << median << " s or more during the churn";
    const double p95 = seconds[seconds.size() * 95 / 100];
    RecordProperty("rootRequests", static_cast<int>(seconds.size()));
    RecordProperty("p95Milliseconds", static_cast<int>(p95 * 1000));
    std::cout << seconds.size() << " requests of root's during the churn, 95% within " << p95 << " s (slowest "
              << seconds.back() << " s)\n";
}

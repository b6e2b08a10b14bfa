// `tervanquil --cli` against the real filter daemon, started in development
// mode with simulated flows: the whole path from the command line through
// the transport and the service to the coordinator and its files.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "FilterConnection/RunningFilter.hpp"
#include "PlatformKit/FrameCodec.hpp"
#include "TestSupport.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilCore/Base/SystemUsers.hpp"
#include "TervanquilCore/Engine/RuleSet.hpp"
#include "TervanquilCore/Model/XPCOperations.hpp"
#include "TervanquilCore/Model/RuleStore.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"
#include "TervanquilCore/Unlock/Unlock.hpp"

#include <sodium.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sched.h>

namespace tervanquil {
namespace {

using testing::Ended;
using testing::RunningFilter;

const std::string cli = TERVANQUIL_EXECUTABLE;

class CLIAgainstFilter : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(directory_.path() / "sockets");
        flows_ = directory_.path() / "flows.jsonl";
        std::ofstream(flows_)
            << R"({"pid": 4242, "executable": "/usr/bin/curl", "uid": 1000, "host": "example.com", "address": "93.184.216.34", "port": 443})"
            << "\n"
            << R"({"pid": 4243, "executable": "/usr/bin/dig", "uid": 1000, "address": "192.0.2.53", "port": 53, "transport": "udp"})"
            << "\n";
        filter_ = std::make_unique<RunningFilter>(directory_.path(), flows_);
    }

    Ended run(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "--cli");
        return testing::runProgram(cli, arguments,
                                   {{"TERVANQUIL_DEV", "1"}, {"TERVANQUIL_SOCKET_DIR", (directory_.path() / "sockets").string()}});
    }

    // The daemon needs a moment to build its context and listen; it says
    // when it is ready.
    bool waitForFilter() const { return filter_->waitReady(); }

    platformkit::testing::TempDir directory_;
    std::filesystem::path flows_;
    std::unique_ptr<RunningFilter> filter_;
};

TEST_F(CLIAgainstFilter, StatusRulesModeAndHistoryEndToEnd) {
    ASSERT_TRUE(waitForFilter()) << filter_->log();

    auto ended = run({"status"});
    ASSERT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out.rfind("{\n  \"appConnected\" : false,\n", 0), 0u) << ended.out;

    ended = run({"rules"});
    ASSERT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out.front(), '[') << ended.out;

    ended = run({"mode", "ask"});
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out, "mode set: ask\n");
    ended = run({"status"});
    EXPECT_NE(ended.out.find("\"ask\""), std::string::npos) << ended.out;

    // Removing a rule that is not there is no failure: removal is
    // idempotent, and clean-up scripts remove what may be gone already.
    ended = run({"remove-rule", UUID::random().string()});
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.out, "no such rule\n");
    EXPECT_EQ(ended.err, "");

    // History is for administrators only; anyone else is answered with an
    // empty list, which the command prints as such.
    ended = run({"history", "5"});
    ASSERT_EQ(ended.status, 0) << ended.err;
    if (SystemUsers::isAdministrator(::geteuid())) {
        // Both flows are booked by tasks of their own within the same
        // second, so their order here is not fixed; the order of the history
        // is pinned against the fake filter.
        EXPECT_NE(ended.out.find("example.com"), std::string::npos) << ended.out;
        EXPECT_NE(ended.out.find("192.0.2.53"), std::string::npos) << ended.out;
        EXPECT_NE(ended.out.find(R"(\/usr\/bin\/curl)"), std::string::npos) << "the JSON writer escapes slashes";
    } else {
        EXPECT_EQ(ended.out, "[]\n");
    }

    EXPECT_EQ(filter_->stop(), 0) << filter_->log();
}

// info with the daemon's own status: the eight lines in order, the mode the
// daemon starts in, no profile in development mode.
TEST_F(CLIAgainstFilter, InfoEndToEnd) {
    ASSERT_TRUE(waitForFilter()) << filter_->log();
    ASSERT_EQ(run({"mode", "blocklist"}).status, 0);

    const auto ended = run({"info"});
    ASSERT_EQ(ended.status, 0) << ended.err;
    std::vector<std::string> lines;
    std::istringstream text(ended.out);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 8u) << ended.out;
    EXPECT_EQ(lines[0].rfind("Tervanquil network filter, build ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Mode:            blockList");
    EXPECT_EQ(lines[2], "Policy:          none (unmanaged)");
    EXPECT_EQ(lines[3], "App visible:     yes");
    // The daemon's built-in rules count; none is managed without a profile.
    EXPECT_TRUE(lines[4].starts_with("Rules:           ") && lines[4].ends_with(" (0 managed)")) << lines[4];
    EXPECT_EQ(lines[5].rfind("Connections:     ", 0), 0u) << lines[5];
    EXPECT_EQ(lines[6].rfind("Unlock:          ", 0), 0u) << lines[6];
    EXPECT_EQ(lines[7].rfind("Filter started:  ", 0), 0u) << lines[7];

    EXPECT_EQ(filter_->stop(), 0) << filter_->log();
}

// Captures, the replay of the history and the report, with what the
// simulated flows left in the daemon's history.
TEST_F(CLIAgainstFilter, CaptureSimulateAndReportEndToEnd) {
    ASSERT_TRUE(waitForFilter()) << filter_->log();
    if (!SystemUsers::isAdministrator(::geteuid())) GTEST_SKIP() << "captures and history are for administrators";

    auto ended = run({"capture", "/usr/bin/curl", "--minutes", "1"});
    ASSERT_EQ(ended.status, 0) << ended.err;
    EXPECT_NE(ended.out.find("\nOnly connections opened from now on are recorded."), std::string::npos) << ended.out;
    ended = run({"capture-status"});
    EXPECT_EQ(ended.out.rfind("recording: 0 connections, 0 payload bytes, file ", 0), 0u) << ended.out;
    ended = run({"capture-save", (directory_.path() / "early.pcapng").string()});
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.err.find("no finished capture"), std::string::npos) << ended.err;
    ended = run({"capture-stop"});
    EXPECT_EQ(ended.out.rfind("finished", 0), 0u) << ended.out;
    const auto saved = directory_.path() / "capture.pcapng";
    ended = run({"capture-save", saved.string()});
    ASSERT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out.rfind("saved " + saved.string() + " (", 0), 0u) << ended.out;
    EXPECT_GT(std::filesystem::file_size(saved), 0u);

    // Both simulated flows are booked by now (the history answered above);
    // a rule file denying curl changes one of the two.
    const auto rules = directory_.path() / "deny-curl.csv";
    Rule denyCurl;
    denyCurl.id = UUID::random();
    denyCurl.verdict = Verdict::deny;
    denyCurl.app = AppMatch::path("/usr/bin/curl");
    std::ofstream(rules, std::ios::binary) << RuleSet::csv({denyCurl});
    bool booked = false;
    for (int attempt = 0; attempt < 50 && !booked; ++attempt) {
        ended = run({"simulate", rules.string()});
        booked = ended.out.find(", 2 recorded connections:") != std::string::npos;
        if (!booked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out.rfind("1 rules, mode blocklist, 2 recorded connections: 1 allowed, 1 denied, 0 would be "
                              "asked, 1 differ from what happened\n  curl: 1 denied of 1  example.com:443",
                              0),
              0u)
        << ended.out;

    const auto pdf = directory_.path() / "report.pdf";
    ended = run({"report", pdf.string(), "--filter", "app == curl", "--title", "Weekly"});
    ASSERT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out, "report written: " + pdf.string() + " (1 connections)\n");
    const auto info = testing::runProgram("/usr/bin/pdfinfo", {pdf.string()}, {});
    EXPECT_EQ(info.status, 0) << info.err;
    const auto text = testing::runProgram("/usr/bin/pdftotext", {pdf.string(), "-"}, {});
    EXPECT_NE(text.out.find("Weekly"), std::string::npos) << text.out;

    EXPECT_EQ(filter_->stop(), 0) << filter_->log();
}

// The daemon's resident memory in bytes, from /proc/<pid>/status; 0 when it
// cannot be read.
std::size_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// The most the daemon ever held resident, in bytes (VmHWM); 0 when it
// cannot be read.
std::size_t peakResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// A frame header announcing `size` body bytes, as the transport writes it.
std::array<unsigned char, platformkit::FrameCodec::headerSize> frameHeader(std::uint32_t size) {
    return {'P', 'K', 1, 0, static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
            static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
}

// Any local user may connect and start frames it never finishes. The daemon
// must neither size buffers from what is announced nor let the attack lock
// out a legitimate client. In development mode the daemon admits only its
// own user, and caps each user at 64 connections, so the attack stays just
// under that cap and the legitimate client takes one of the places left.
TEST_F(CLIAgainstFilter, ConnectionsAnnouncingHugeFramesNeitherBloatTheDaemonNorLockOutAPing) {
    ASSERT_TRUE(waitForFilter()) << filter_->log();
    const pid_t daemonPid = filter_->pid();
    const auto socket = FilterClient::socketPath(directory_.path() / "sockets");

    platformkit::testing::Loop loop;
    FilterClient client(loop.executor(), nullptr, FilterClient::Options{directory_.path() / "sockets", true});
    ASSERT_NE(loop.run(client.ping()).find("pong"), std::string::npos);
    const std::size_t before = residentBytes(daemonPid);
    ASSERT_GT(before, 0u);

    // Each of these could cost 256 MiB if the daemon believed the header.
    constexpr int hugeFrames = 56;
    // A header cut short, and a modest frame with only part of its body.
    struct HalfSent {
        std::size_t headerBytes;
        std::uint32_t announced;
        std::size_t bodyBytes;
    };
    constexpr HalfSent halfSent[] = {{4, 1000, 0}, {8, 1000, 10}, {8, 64 * 1024, 4096}};
    std::vector<int> attackers;
    for (int i = 0; i < hugeFrames; ++i) {
        const int fd = platformkit::testing::connectRaw(socket);
        ASSERT_GE(fd, 0);
        attackers.push_back(fd);
        const auto announced = frameHeader(platformkit::FrameCodec::maxBodySize);
        ASSERT_EQ(::send(fd, announced.data(), announced.size(), MSG_NOSIGNAL), ssize_t(announced.size()));
        // A frame past every cap is turned away once its header is read:
        // by now the filter may have closed the connection, and the byte
        // after it then finds no reader.
        const ssize_t sent = ::send(fd, "x", 1, MSG_NOSIGNAL);
        ASSERT_TRUE(sent == 1 || errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
    }
    for (const auto& half : halfSent) {
        const int fd = platformkit::testing::connectRaw(socket);
        ASSERT_GE(fd, 0);
        attackers.push_back(fd);
        const auto announced = frameHeader(half.announced);
        ASSERT_EQ(::send(fd, announced.data(), half.headerBytes, MSG_NOSIGNAL), ssize_t(half.headerBytes));
        const std::string body(half.bodyBytes, 'x');
        ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), ssize_t(body.size()));
    }

    // The legitimate client is answered while every attacker is held, on a
    // fresh connection of its own.
    FilterClient legitimate(loop.executor(), nullptr, FilterClient::Options{directory_.path() / "sockets", true});
    EXPECT_NE(loop.run(legitimate.ping()).find("pong"), std::string::npos);
    // The highest level over a second of the attack: a buffer sized from a
    // header would show within it.
    std::size_t peak = 0;
    for (int i = 0; i < 20; ++i) {
        peak = std::max(peak, residentBytes(daemonPid));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(peak, before + 16 * 1024 * 1024) << "resident while the attack goes on: " << peak << " from " << before;
    EXPECT_NE(loop.run(client.ping()).find("pong"), std::string::npos);

    for (int fd : attackers) ::close(fd);
    // Memory comes back once the attackers have gone, and the daemon still
    // serves: another ping is answered.
    std::size_t after = residentBytes(daemonPid);
    for (int i = 0; i < 100 && after > before + 4 * 1024 * 1024; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = residentBytes(daemonPid);
    }
    EXPECT_LE(after, before + 4 * 1024 * 1024) << "resident after the attack: " << after << " from " << before;
    EXPECT_NE(loop.run(legitimate.ping()).find("pong"), std::string::npos);
    EXPECT_EQ(filter_->stop(), 0) << filter_->log();
}

// Root's mounts are made in a mount namespace of the test's own, made
// before any thread starts, and seen by the daemon it starts: never by the
// rest of the machine.
class PrivateMounts : public ::testing::Environment {
public:
    void SetUp() override {
        made = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    static inline bool made = false;
};
const auto* const privateMounts = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

// The daemon's data directory on a file system of a few pages, which the
// test fills as a full disk would be.
class CLIOnAFullDisk : public CLIAgainstFilter {
protected:
    void SetUp() override {
        if (!PrivateMounts::made) GTEST_SKIP() << "Skipped: a small file system needs root and a mount namespace";
        data_ = directory_.path() / "data";
        std::filesystem::create_directories(data_);
        if (::mount("tervanquil-test", data_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
            GTEST_SKIP() << "Skipped: a small file system cannot be mounted: " << std::strerror(errno);
        }
        mounted_ = true;
        CLIAgainstFilter::SetUp();
    }
    void TearDown() override {
        if (filter_) filter_->stop();
        if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
    }

    void fill() const {
        std::ofstream filler(data_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
    }
    std::string file(const char* name) const {
        std::ifstream in(data_ / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path ruleFile(const Rule& rule, const char* name) const {
        const auto path = directory_.path() / name;
        std::ofstream(path, std::ios::binary) << TervanquilIPC::encode(rule);
        return path;
    }

    std::filesystem::path data_;
    bool mounted_ = false;
};

// Every change made while the disk is full says the same: in force, not saved
// yet, saved as soon as there is room; with a status of its own.
TEST_F(CLIOnAFullDisk, EveryChangeSaysItIsInForceButNotSavedYetAndIsSavedOnceThereIsRoom) {
    ASSERT_TRUE(waitForFilter()) << filter_->log();
    fill();
    const auto make = [](const char* host) {
        Rule rule;
        rule.id = UUID::random();
        rule.origin = RuleOrigin::user;
        rule.verdict = Verdict::deny;
        rule.app = AppMatch::any();
        rule.destination = DestinationMatch::host(host);
        rule.duration = RuleDuration::always();
        rule.createdAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        return rule;
    };
    const Rule kept = make("kept.example");
    const Rule dropped = make("dropped.example");
    const std::string notSaved = "warning: The change is in force but not saved yet. ";

    struct Case {
        std::vector<std::string> command;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"add-rule", ruleFile(kept, "kept.json").string()}, "rule added\n"},
        {{"add-rule", ruleFile(dropped, "dropped.json").string()}, "rule added\n"},
        {{"remove-rule", dropped.id.string()}, "rule removed\n"},
        {{"mode", "block"}, "mode set: block\n"},
        {{"policy", "30", "allow"}, "policy set\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.front());
        const auto ended = run(c.command);
        EXPECT_EQ(ended.status, 3) << ended.err;
        EXPECT_EQ(ended.out, c.said);
        EXPECT_TRUE(ended.err.starts_with(notSaved)) << ended.err;
        EXPECT_NE(ended.err.find("No space left on device"), std::string::npos) << ended.err;
        EXPECT_NE(ended.err.find("The filter saves it as soon as there is room"), std::string::npos) << ended.err;
    }
    // In force all the same.
    const auto rules = run({"rules"});
    EXPECT_NE(rules.out.find(kept.id.string()), std::string::npos);
    EXPECT_EQ(rules.out.find(dropped.id.string()), std::string::npos);
    EXPECT_NE(run({"status"}).out.find("blockEverything"), std::string::npos);
    EXPECT_EQ(file("rules.json").find(kept.id.string()), std::string::npos) << "no room yet";

    // With room, the filter's upkeep saves them (every few seconds); then a
    // change is a plain success again.
    std::filesystem::remove(data_ / "filler");
    const auto saved = [&] {
        return file("rules.json").find(kept.id.string()) != std::string::npos &&
               file("settings.json").find("blockEverything") != std::string::npos;
    };
    for (int attempt = 0; attempt < 600 && !saved(); ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(saved()) << filter_->log();
    EXPECT_EQ(file("rules.json").find(dropped.id.string()), std::string::npos);
    const auto ended = run({"mode", "ask"});
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.err, "");
    EXPECT_EQ(filter_->stop(), 0) << filter_->log();
}

// Room does not help a file system mounted read-only or a folder the filter
// may not write: the warning says what will let the change be saved.
TEST_F(CLIOnAFullDisk, AChangeOnAReadOnlyFileSystemSaysWhatWillLetItBeSaved) {
    ASSERT_TRUE(waitForFilter()) << filter_->log();
    ASSERT_EQ(::mount(nullptr, data_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0)
        << std::strerror(errno);
    const auto ended = run({"mode", "block"});
    EXPECT_EQ(ended.status, 3) << ended.err;
    EXPECT_EQ(ended.out, "mode set: block\n");
    EXPECT_NE(ended.err.find("Read-only file system"), std::string::npos) << ended.err;
    EXPECT_NE(ended.err.find("The filter saves it once the file system of its data folder can be written again"),
              std::string::npos)
        << ended.err;
    EXPECT_EQ(ended.err.find("there is room"), std::string::npos) << ended.err;
}

// An unlock ended on a full disk stays ended when the filter restarts:
// ending it needs no room. One granted there is in force but not saved, said
// as for every other change, and saved once there is room.
TEST_F(CLIOnAFullDisk, AnUnlockEndedOnAFullDiskDoesNotComeBackAndOneGrantedThereIsSavedLater) {
    const Unlock::PrivateKey signer(Bytes(32, 7));
    const Bytes key = signer.publicKey();
    std::string encoded(sodium_base64_encoded_len(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    const auto managed = directory_.path() / "managed";
    std::filesystem::create_directories(managed);
    std::ofstream(managed / "profile.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>UnlockPublicKey</key>"
           "<string>" << encoded << "</string></dict></plist>\n";
    const std::vector<std::string> withProfile{"--managed-preferences", (managed / "profile.plist").string()};
    // Killed, as a crash or a power cut would end it, and started again.
    const auto restart = [&](bool kill) {
        if (kill) ::kill(filter_->pid(), SIGKILL);
        filter_.reset();
        filter_ = std::make_unique<RunningFilter>(directory_.path(), flows_, withProfile);
        return waitForFilter();
    };
    const auto unlockCode = [&] {
        const auto asked = run({"unlock-challenge"});
        EXPECT_EQ(asked.status, 0) << asked.err;
        const auto at = asked.out.find("\n\n    ");
        if (at == std::string::npos) return std::string();
        const auto code = asked.out.substr(at + 6, asked.out.find('\n', at + 6) - at - 6);
        return Unlock::issue(code, 30, false, signer);
    };
    const auto info = [&] { return run({"info"}).out; };
    ASSERT_TRUE(restart(false)) << filter_->log();

    // Granted and saved, then ended on a full disk.
    ASSERT_EQ(run({"unlock", unlockCode()}).status, 0);
    ASSERT_NE(info().find("Unlock:          active until"), std::string::npos) << info();
    fill();
    const auto ended = run({"unlock-end"});
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out, "Unlock ended. The policy applies again.\n");
    ASSERT_TRUE(restart(true)) << filter_->log();
    EXPECT_NE(info().find("Unlock:          available"), std::string::npos) << "the ended unlock came back:\n" << info();

    // Granted while the disk is full: in force, not saved yet, and saved
    // once there is room.
    const auto code = unlockCode();
    const auto granted = run({"unlock", code});
    EXPECT_EQ(granted.status, 3) << granted.err;
    EXPECT_TRUE(granted.out.starts_with("Unlocked until ")) << granted.out;
    EXPECT_TRUE(granted.err.starts_with("warning: The change is in force but not saved yet. The unlock file could not "
                                        "be written: "))
        << granted.err;
    EXPECT_NE(info().find("The latest unlock change is not saved yet"), std::string::npos) << info();
    std::filesystem::remove(data_ / "filler");
    const auto saved = [&] { return info().find("The latest unlock change is not saved yet") == std::string::npos; };
    for (int attempt = 0; attempt < 600 && !saved(); ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(saved()) << filter_->log();
    ASSERT_TRUE(restart(true)) << filter_->log();
    EXPECT_NE(info().find("Unlock:          active until"), std::string::npos) << info();
}

// Where no code could unlock, no request code is handed out: the request is
// refused at once with the reason the unlock would give.
TEST_F(CLIAgainstFilter, NoRequestCodeWhereNoCodeCouldUnlock) {
    ASSERT_TRUE(waitForFilter()) << filter_->log();
    EXPECT_NE(run({"info"}).out.find("Unlock:          not available"), std::string::npos);
    const auto asked = run({"unlock-challenge"});
    EXPECT_EQ(asked.status, 1);
    EXPECT_EQ(asked.out, "");
    EXPECT_EQ(asked.err, "error: No valid unlock key is configured on this computer.\n");
}

// The rules file a change would take past the size the filter reads is
// refused with the limit, at once, however long the list: counted, not
// written out. The command adds without fetching the list first, which near
// the limit took longer than it waits.
TEST_F(CLIAgainstFilter, ARuleThatWouldTakeTheRulesFilePastItsLimitIsRefusedAtOnce) {
    ASSERT_TRUE(waitForFilter()) << filter_->log();
    ASSERT_EQ(filter_->stop(), 0) << filter_->log();
    // Short rules, as a list this long holds them, in the form the filter
    // writes: the file short of the limit by less than a rule. It is the
    // count of rules, not their bytes, that made writing them out slow.
    Rule rule;
    rule.verdict = Verdict::deny;
    rule.app = AppMatch::path("/usr/bin/curl");
    rule.createdAt = Date(std::chrono::seconds(1700000000));
    const auto element = [&](const UUID& id) {
        rule.id = id;
        std::string text = RuleStore::encoder().write(toJson(rule));
        for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 3))
            text.replace(at, 1, "\n  ");
        return text;
    };
    const std::size_t each = element(UUID::random()).size() + 4;
    const std::size_t count = (RuleStore::largestFile - 2) / each;
    {
        std::filesystem::create_directories(directory_.path() / "data");
        std::ofstream file(directory_.path() / "data" / "rules.json", std::ios::binary);
        file << "[";
        for (std::size_t i = 0; i < count; ++i) file << (i == 0 ? "\n  " : ",\n  ") << element(UUID::random());
        file << "\n]";
    }
    ASSERT_EQ(std::filesystem::file_size(directory_.path() / "data" / "rules.json"), 2 + count * each);
    filter_ = std::make_unique<RunningFilter>(directory_.path(), flows_);
    ASSERT_TRUE(waitForFilter()) << filter_->log();

    const auto added = directory_.path() / "one-more.json";
    std::ofstream(added, std::ios::binary) << TervanquilIPC::encode([&] {
        Rule more = rule;
        more.id = UUID::random();
        return more;
    }());
    // Twice: the first change after a start counts the list once. Writing
    // the list out to learn its size took most of a minute, and a document
    // of every rule besides: many times the file's size in memory.
    const std::size_t peakBefore = peakResidentBytes(filter_->pid());
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto started = std::chrono::steady_clock::now();
        const auto ended = run({"add-rule", added.string()});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(ended.status, 1) << ended.out << ended.err;
        EXPECT_NE(ended.err.find("The change was not made: the rules file would hold " +
                                 std::to_string(2 + (count + 1) * each) +
                                 " bytes, and the filter reads a rules file of at most 268435456 bytes (256 MiB)."),
                  std::string::npos)
            << ended.err;
        // Far beyond what a refusal takes on a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(30)) << attempt;
    }
    const std::size_t peakAfter = peakResidentBytes(filter_->pid());
    EXPECT_LT(peakAfter - peakBefore, RuleStore::largestFile / 4) << peakBefore << " then " << peakAfter;
    const auto status = run({"status"});
    EXPECT_NE(status.out.find("\"ruleCount\" : " + std::to_string(count)), std::string::npos) << status.out;
    EXPECT_EQ(filter_->stop(), 0) << filter_->log();
}

// A list of managed rules the filter takes in one call is one the command
// line reads: 60,000 rules in 24 MB were refused by it at 16 MiB, and taken
// by the filter through its service.
TEST_F(CLIAgainstFilter, ManagedTakesAListLargerThanSixteenMiBAsTheFilterDoes) {
    ASSERT_TRUE(waitForFilter()) << filter_->log();
    std::vector<Rule> rules(60000);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        rules[i].origin = RuleOrigin::managed;
        rules[i].verdict = Verdict::deny;
        rules[i].app = AppMatch::path("/opt/example/bin/tool-" + std::to_string(i));
        rules[i].destination = DestinationMatch::host("host-" + std::to_string(i) + ".example.com");
        rules[i].createdAt = Date(std::chrono::seconds(1700000000));
        rules[i].note = std::string(200, 'n');
        rules[i].id = UUID::random();
    }
    const auto file = directory_.path() / "managed-rules.json";
    std::ofstream(file, std::ios::binary) << TervanquilIPC::encode(rules);
    ASSERT_GT(std::filesystem::file_size(file), 16u << 20);
    ASSERT_LT(std::filesystem::file_size(file), TervanquilIPC::largestChangeCall);
    const auto ended = run({"managed", file.string()});
    EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
    EXPECT_NE(ended.out.find("managed rules set: 60000"), std::string::npos) << ended.out << ended.err;
    EXPECT_EQ(filter_->stop(), 0) << filter_->log();
}

// The command line measures the call as the filter receives it, where every
// "/" of the rules is sent as "\/": rules whose call just fits are taken by
// the real filter; one more character and they are refused before anything
// is sent, with the call named.
TEST_F(CLIAgainstFilter, ManagedRulesAreTakenUpToTheFiltersCallLimitAndRefusedUnsentBeyondIt) {
    ASSERT_TRUE(waitForFilter()) << filter_->log();
    const auto callBody = [](const std::vector<Rule>& rules) {
        const auto& operation = FilterXPCOperations::setManagedRules;
        const platformkit::Message call{platformkit::MessageKind::call, std::numeric_limits<std::uint64_t>::max(),
                                        std::string(operation.selector), operation.encodeArgument(rules), {}};
        return platformkit::FrameCodec::encode(call, SIZE_MAX).size() - platformkit::FrameCodec::headerSize;
    };
    // Rules whose notes are slashes, two bytes each in the call, at most
    // 4096 to a note as the filter allows.
    constexpr std::size_t noteLimit = 4096;
    const auto rule = [](std::size_t slashes) {
        Rule made;
        made.origin = RuleOrigin::managed;
        made.verdict = Verdict::deny;
        made.app = AppMatch::path("/opt/example/bin/tool");
        made.destination = DestinationMatch::host("host.example.com");
        made.createdAt = Date(std::chrono::seconds(1700000000));
        made.id = UUID::random();
        made.note = std::string(slashes, '/');
        return made;
    };
    std::vector<Rule> rules{rule(2000)};
    const std::size_t each = callBody({rule(2000), rule(2000)}) - callBody(rules);
    rules.resize((TervanquilIPC::largestChangeCall - callBody(rules)) / each, rule(2000));
    for (auto& made : rules) made.id = UUID::random();
    // Then brought to the limit exactly, a note at a time: the call's own
    // figures grow with it.
    for (auto& made : rules) {
        const std::size_t body = callBody(rules);
        if (body >= TervanquilIPC::largestChangeCall) break;
        std::string& note = *made.note;
        const std::size_t missing = TervanquilIPC::largestChangeCall - body, room = noteLimit - note.size();
        if (missing / 2 + missing % 2 > room) {
            note.append(room, '/');
            continue;
        }
        note.append(missing / 2, '/');
        note.append(missing % 2, 'a');
    }
    ASSERT_EQ(callBody(rules), TervanquilIPC::largestChangeCall);

    const auto file = directory_.path() / "managed-rules.json";
    std::ofstream(file, std::ios::binary) << TervanquilIPC::encode(rules);
    auto ended = run({"managed", file.string()});
    EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
    EXPECT_EQ(ended.out, "managed rules set: " + std::to_string(rules.size()) + "\n") << ended.err;

    *rules.back().note += "a";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << TervanquilIPC::encode(rules);
    ASSERT_LT(std::filesystem::file_size(file), TervanquilIPC::largestChangeCall);
    ended = run({"managed-clear"});
    ASSERT_EQ(ended.status, 0) << ended.err;
    ended = run({"managed", file.string()});
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.err.find("make a call of more than 64 MiB (67108864 bytes), the largest the filter takes"),
              std::string::npos)
        << ended.err;
    ended = run({"status"});
    EXPECT_NE(ended.out.find("\"managedRuleCount\" : 0"), std::string::npos) << "something was sent: " << ended.out;
    EXPECT_EQ(filter_->stop(), 0) << filter_->log();
}

// The organisation's profile in a folder of its own, root's (the filter's
// user's in development mode) as the managed-preferences folder is.
class CLIWithAProfile : public CLIAgainstFilter {
protected:
    void SetUp() override {
        CLIAgainstFilter::SetUp();
        ASSERT_TRUE(waitForFilter()) << filter_->log();
        ASSERT_EQ(filter_->stop(), 0) << filter_->log();
        ASSERT_EQ(::chmod(directory_.path().c_str(), 0755), 0);
        std::filesystem::create_directory(folder_);
        ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
        std::ofstream(profile_) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                << "<key>StartMode</key><string>block</string>"
                                << "<key>PromptTimeoutSeconds</key><integer>40</integer>"
                                << "<key>HistoryRetentionDays</key><integer>3</integer></dict></plist>\n";
        ASSERT_EQ(::chmod(profile_.c_str(), 0644), 0);
    }

    void restart() {
        if (filter_) filter_->stop();
        filter_ = std::make_unique<RunningFilter>(directory_.path(), flows_,
                                                  std::vector<std::string>{"--managed-preferences", profile_.string()});
    }

    std::string info() const {
        const auto ended = run({"info"});
        EXPECT_EQ(ended.status, 0) << ended.err;
        return ended.out;
    }

    std::filesystem::path folder_ = directory_.path() / "managed";
    std::filesystem::path profile_ = folder_ / "com.kestrelmoor.tervanquil.plist";
    std::filesystem::path kept_ = directory_.path() / "data" / "managed-profile.plist";
};

// A boot or an upgrade while the profile's folder can be written by others
// does not end the organisation's policy: the filter starts with the copy
// of the profile it last trusted, says so, and keeps it while an ordinary
// user plants a profile of their own there. A profile removed properly ends
// the policy, now and after the next start.
TEST_F(CLIWithAProfile, TheProfileLastTrustedOutlivesARestartUntilItIsRemovedProperly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the profile is root's";
    restart();
    ASSERT_TRUE(waitForFilter()) << filter_->log();
    auto text = info();
    EXPECT_NE(text.find("Mode:            blockEverything (set by your organisation)"), std::string::npos) << text;
    EXPECT_NE(text.find("Policy:          managed by your organisation"), std::string::npos) << text;
    struct stat kept {};
    ASSERT_EQ(::stat(kept_.c_str(), &kept), 0) << "a copy is kept";
    EXPECT_EQ(kept.st_mode & 07777, 0600u);
    EXPECT_EQ(kept.st_uid, 0u);

    ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
    restart();
    ASSERT_TRUE(waitForFilter()) << filter_->log();
    // Nobody (uid 65534) puts a profile of their own in its place.
    const auto planted = testing::inChild([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(97);
        std::filesystem::remove(profile_);
        std::ofstream(profile_) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                << "<key>StartMode</key><string>allow</string></dict></plist>\n";
        ::_exit(std::filesystem::exists(profile_) ? 0 : 96);
    });
    ASSERT_EQ(planted.status, 0) << planted.err;
    for (const bool restarted : {false, true}) {
        if (restarted) {
            restart();
            ASSERT_TRUE(waitForFilter()) << filter_->log();
        }
        text = info();
        EXPECT_NE(text.find("Mode:            blockEverything (set by your organisation)"), std::string::npos) << text;
        EXPECT_NE(text.find("Policy:          managed by your organisation"), std::string::npos) << text;
        EXPECT_NE(text.find("every user can write the folder " + folder_.string()), std::string::npos) << text;
        EXPECT_NE(text.find("The filter applies the organisation's profile as it last trusted it"), std::string::npos)
            << text;
        const auto status = run({"status"}).out;
        EXPECT_NE(status.find("\"timeout\" : 40"), std::string::npos) << status;
        EXPECT_NE(status.find("\"retentionDays\" : 3"), std::string::npos) << status;
    }

    // Removed by root from a folder only root may write: no profile, and
    // no copy for the next start.
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    std::filesystem::remove(profile_);
    bool unmanaged = false;
    for (int attempt = 0; attempt < 300 && !unmanaged; ++attempt) {
        unmanaged = info().find("Policy:          none (unmanaged)") != std::string::npos;
        if (!unmanaged) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(unmanaged) << info();
    EXPECT_FALSE(std::filesystem::exists(kept_));
    restart();
    ASSERT_TRUE(waitForFilter()) << filter_->log();
    text = info();
    EXPECT_NE(text.find("Policy:          none (unmanaged)"), std::string::npos) << text;
    EXPECT_EQ(text.find("last trusted"), std::string::npos) << text;
    EXPECT_EQ(filter_->stop(), 0) << filter_->log();
}

} // namespace
} // namespace tervanquil

// The built tervanquil-filter program, run as a developer runs it.

#include "FilterTestSupport.hpp"

#include <PlatformKit/Connection.hpp>
#include <TervanquilCore/Model/TervanquilIPC.hpp>
#include <TervanquilCore/Model/XPCProtocols.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>

namespace tervanquil {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path program = TERVANQUIL_FILTER_EXECUTABLE;

// The program in a child process with its standard output and error read
// through pipes.
class Filter {
public:
    explicit Filter(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> words{program.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            if (!entry.starts_with("TERVANQUIL_")) env.emplace_back(entry);
        }
        env.insert(env.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Filter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }

    bool started() const { return pid_ > 0; }

    // Reads standard output until it holds `lines` lines or the program
    // ends; gives what it read.
    std::string readLines(std::size_t lines) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::count(out.begin(), out.end(), '\n') < static_cast<long>(lines) &&
               std::chrono::steady_clock::now() < deadline) {
            if (!readSome(out_, out, 100)) break;
        }
        return out;
    }

    // Reads standard error until it holds `text`, within the time.
    bool waitForError(std::string_view text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (err.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (!readSome(err_, err, 100)) break;
        }
        return err.find(text) != std::string::npos;
    }

    // Sends `signal` and waits for the exit status (-1: killed by a signal).
    int stop(int signal = SIGTERM) {
        ::kill(pid_, signal);
        return wait();
    }
    // As wait(), but a program still running after `limit` is killed first.
    int waitWithin(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && (readSome(out_, out, 100) || readSome(err_, err, 0))) {
        }
        if (std::chrono::steady_clock::now() >= deadline) ::kill(pid_, SIGKILL);
        return wait();
    }
    int wait() {
        while (readSome(out_, out, 100) || readSome(err_, err, 0)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out, err;

private:
    // False at the end of the stream.
    static bool readSome(int fd, std::string& into, int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return timeoutMs == 0 ? false : true;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

// Asks the filter whose socket is in `directory` for its pong, as the
// application's client does in development mode.
std::string ping(const std::filesystem::path& directory) {
    asio::io_context io;
    auto connection = platformkit::Connection::connect(
        io.get_executor(),
        platformkit::SocketLocation::path(TervanquilIPC::machService(TERVANQUIL_BUILD_NUMBER_TEXT), directory),
        platformkit::PeerPolicy::user(::geteuid()));
    connection->resume();
    std::string answer = "no answer";
    asio::co_spawn(io, connection->call(std::string(FilterXPCProtocol::ping), {}),
                   [&](std::exception_ptr error, platformkit::Values values) {
                       const auto* text = values.empty() ? nullptr : std::get_if<std::string>(&values[0]);
                       answer = error ? "failed" : text ? *text : "not a text";
                       io.stop();
                   });
    io.run_for(10s);
    connection->invalidate();
    return answer;
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

std::filesystem::path write(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// A binary property list holding one dictionary with `key` set to the
// 16-byte integer of `high` and `low` 64 bits, as encoders write one of 2^63
// or more.
std::string binaryProfile(const std::string& key, std::uint64_t high, std::uint64_t low) {
    std::string out = "bplist00\xD1\x01\x02";
    out += "\x5F\x10";
    out += static_cast<char>(key.size());
    out += key;
    const std::size_t integer = out.size();
    out += '\x14';
    for (const std::uint64_t half : {high, low}) {
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(half >> shift);
    }
    const std::size_t table = out.size();
    out += {'\x08', '\x0B', static_cast<char>(integer)};
    std::string trailer(32, '\0');
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = 3;
    trailer[31] = static_cast<char>(table);
    return out + trailer;
}

// A profile's retention that is no number it can hold keeps the history as
// it is: one of 2^63 days or more, however it is written, counts as absent,
// and one written as no number makes the profile unreadable. Both were read
// as one day, and every record older than a day went at the filter's start,
// or within seconds of its reading the profile again.
TEST(FilterExecutable, AProfileRetentionThatIsNoUsableNumberKeepsTheHistory) {
    const auto xml = [](const std::string& days) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>HistoryRetentionDays</key>" + days + "</dict></plist>\n";
    };
    const auto integer = [&](const std::string& days) { return xml("<integer>" + days + "</integer>"); };
    struct Case {
        const char* what;
        std::string profile;
        bool kept;
    };
    const Case cases[] = {
        {"2^63 in XML", integer("9223372036854775808"), true},
        {"2^64 - 1 in XML", integer("18446744073709551615"), true},
        {"-(2^64 - 1) in XML", xml("<integer >-18446744073709551615</integer>"), true},
        {"2^63 in binary", binaryProfile("HistoryRetentionDays", 0, 9223372036854775808ull), true},
        {"2^64 + 1 in binary", binaryProfile("HistoryRetentionDays", 1, 1), true},
        {"an empty integer", xml("<integer/>"), true},
        {"letters", integer("abc"), true},
        {"a thousands separator", integer("1,000"), true},
        {"an exponent", integer("1e3"), true},
        {"digits split by a comment", integer("1<!-- -->000"), true},
        {"an empty real", xml("<real></real>"), true},
        {"one day", integer("1"), false}, // what the others were read as
    };
    const std::time_t fiveDaysAgo = std::time(nullptr) - 5 * 86400;
    std::tm utc{};
    ::gmtime_r(&fiveDaysAgo, &utc);
    char old[32];
    std::strftime(old, sizeof old, "%FT%TZ", &utc);
    const auto run = [&](const std::string& profileText, const std::function<void(Filter&, const std::filesystem::path&)>& meanwhile) {
        TempDir dir;
        const auto data = dir.path / "data";
        std::filesystem::create_directories(data);
        write(data / "history.jsonl",
              R"({"flow":{"date":")" + std::string(old) +
                  R"(","destination":{"address":"192.0.2.1","port":123},"id":"44783467-D21C-4EA3-9480-A472661062BF","process":{"isApple":false,"path":"\/usr\/bin\/ntpd","pid":77},"transport":{"udp":{}}},"reason":{"mode":{"_0":"monitorOnly"}},"verdict":"allow"})"
                  "\n");
        const auto profile = write(dir.path / "profile.plist", profileText);
        std::filesystem::permissions(profile, std::filesystem::perms(0644));
        const auto flows = write(dir.path / "flows.jsonl",
                                 R"({"pid": 78, "executable": "/usr/bin/ntpd", "uid": 0, "address": "192.0.2.2", "port": 123, "transport": "udp"})"
                                 "\n");
        Filter filter({"--simulate", flows.string(), "--data-dir", data.string(), "--managed-preferences",
                       profile.string()},
                      {"TERVANQUIL_SOCKET_DIR=" + (dir.path / "run").string()});
        EXPECT_TRUE(filter.started());
        EXPECT_NE(filter.readLines(1).find("/usr/bin/ntpd (pid 78)"), std::string::npos) << filter.err;
        EXPECT_TRUE(ping(dir.path / "run").starts_with("pong from filter pid ")) << filter.err;
        meanwhile(filter, profile);
        EXPECT_EQ(filter.stop(SIGTERM), 0) << filter.err;
        std::ifstream history(data / "history.jsonl");
        const std::string records{std::istreambuf_iterator<char>(history), {}};
        EXPECT_NE(records.find("192.0.2.2"), std::string::npos) << records;
        return records.find(old) != std::string::npos;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.profile, [](Filter&, const std::filesystem::path&) {}), c.kept);
    }

    // Made unreadable while the filter runs, the profile's retention of a
    // month stays in force.
    EXPECT_TRUE(run(integer("30"), [&](Filter& filter, const std::filesystem::path& profile) {
        write(profile, integer("1<![CDATA[]]>"));
        EXPECT_TRUE(filter.waitForError("profile file cannot be read; the policy in force stays", 20s)) << filter.err;
    }));
}

// A second filter started by mistake on the data folder another one serves
// is refused, with the folder named and a status of its own, before it
// touches anything there: it took a write the first had in progress for a
// leftover, booked its flows into the first's history, and a rule it said
// it had added went at the first's next write.
TEST(FilterExecutable, ASecondFilterOnADataFolderAnotherServesIsRefused) {
    TempDir dir;
    const auto data = dir.path / "data";
    const auto flows = [&](const std::string& name, const std::string& address) {
        return write(dir.path / name, R"({"pid": 77, "executable": "/usr/bin/ntpd", "uid": 0, "address": ")" + address +
                                          R"(", "port": 123, "transport": "udp"})" "\n");
    };
    const auto start = [&](const std::filesystem::path& file, const std::string& run) {
        return std::make_unique<Filter>(
            std::vector<std::string>{"--simulate", file.string(), "--data-dir", data.string()},
            std::vector<std::string>{"TERVANQUIL_SOCKET_DIR=" + (dir.path / run).string()});
    };
    const auto first = start(flows("first.jsonl", "192.0.2.1"), "run");
    ASSERT_TRUE(first->started());
    // Its flow decided, it serves its socket.
    ASSERT_NE(first->readLines(1).find("allow /usr/bin/ntpd"), std::string::npos) << first->err;
    ASSERT_TRUE(ping(dir.path / "run").starts_with("pong from filter pid ")) << first->err;
    const auto inProgress = write(data / ".rules.json.unfinished-Ab3dE9", std::string(4096, 'x'));

    const auto second = start(flows("second.jsonl", "192.0.2.99"), "run2");
    ASSERT_TRUE(second->started());
    EXPECT_EQ(second->waitWithin(20s), 3);
    EXPECT_NE(second->err.find("another filter serves the data folder " + data.string() + " already"),
              std::string::npos)
        << second->err;
    EXPECT_EQ(second->out, "");
    EXPECT_TRUE(std::filesystem::exists(inProgress));
    EXPECT_EQ(first->stop(SIGTERM), 0) << first->err;
    std::ifstream history(data / "history.jsonl");
    const std::string records{std::istreambuf_iterator<char>(history), {}};
    EXPECT_NE(records.find("192.0.2.1"), std::string::npos) << records;
    EXPECT_EQ(records.find("192.0.2.99"), std::string::npos) << records;
    EXPECT_TRUE(std::filesystem::exists(inProgress));

    // Once no filter serves the folder, the next to start clears it away.
    const auto third = start(flows("first.jsonl", "192.0.2.1"), "run");
    ASSERT_TRUE(third->started());
    EXPECT_NE(third->readLines(1).find("/usr/bin/ntpd"), std::string::npos) << third->err;
    EXPECT_TRUE(ping(dir.path / "run").starts_with("pong from filter pid ")) << third->err;
    EXPECT_FALSE(std::filesystem::exists(inProgress));
    EXPECT_EQ(third->stop(SIGTERM), 0) << third->err;
}

TEST(FilterExecutable, SimulatePrintsEachDecisionAndEndsCleanlyOnSigterm) {
    TempDir dir;
    const auto data = dir.path / "data";
    std::filesystem::create_directories(data);
    std::filesystem::permissions(data, std::filesystem::perms(0755));
    write(data / "settings.json", "");
    std::filesystem::permissions(data / "settings.json", std::filesystem::perms(0644));
    // What writes killed midway left: gone at start. Names of another form,
    // or of a file the filter does not write, stay.
    std::filesystem::create_directories(data / "captures");
    const std::vector<std::filesystem::path> stale{data / ".rules.json.unfinished-Ab3dE9",
                                                   data / ".history.jsonl.unfinished-Xy12Zq",
                                                   data / ".managed-profile.plist.unfinished-q1W2e3",
                                                   data / "captures" / ".capture-0123abcd.pcapng.unfinished-AbCdEf"};
    const std::vector<std::filesystem::path> kept{data / ".rules.json.backup", data / ".history.jsonl.bak001",
                                                  data / ".notes.txt.unfinished-Ab3dE9",
                                                  data / "rules.json.unfinished-Ab3dE9",
                                                  data / "captures" / "capture-0123abcd.pcapng"};
    for (const auto& path : stale) write(path, std::string(4096, 'x'));
    for (const auto& path : kept) write(path, "x");
    // The example of the README: a profile that blocks one host and asks
    // about the rest, with nobody there to answer.
    const auto flows = write(dir.path / "flows.jsonl",
                             "# three connections\n"
                             R"({"pid": 4242, "executable": "/opt/example/bin/fetch", "uid": 1000, "host": "example.com", "address": "93.184.216.34", "port": 443})"
                             "\n"
                             R"({"pid": 4242, "executable": "/opt/example/bin/fetch", "uid": 1000, "host": "ads.example.net", "port": 443})"
                             "\n"
                             R"({"pid": 77, "executable": "/usr/bin/ntpd", "uid": 0, "address": "192.0.2.1", "port": 123, "transport": "udp"})"
                             "\n");
    const auto profile = write(dir.path / "profile.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>StartMode</key><string>ask</string>
  <key>PromptFallback</key><string>deny</string>
  <key>EndUserVisibility</key><true/>
  <key>ManagedRules</key><array>
    <dict><key>Action</key><string>deny</string><key>AppType</key><string>any</string>
      <key>DestinationType</key><string>domain</string><key>DestinationValue</key><string>ads.example.net</string></dict>
    <dict><key>Action</key><string>allow</string><key>AppType</key><string>path</string>
      <key>AppValue</key><string>/usr/bin/ntpd</string></dict>
  </array>
</dict></plist>
)");
    std::filesystem::permissions(profile, std::filesystem::perms(0644));

    Filter filter({"--simulate", flows.string(), "--data-dir", data.string(), "--managed-preferences",
                   profile.string()},
                  {"TERVANQUIL_SOCKET_DIR=" + (dir.path / "run").string()});
    ASSERT_TRUE(filter.started());
    const std::string out = filter.readLines(3);
    // Decided ones at once, the question after the prompter gave up looking.
    EXPECT_NE(out.find("deny /opt/example/bin/fetch (pid 4242) to ads.example.net:443 TCP: Managed rule\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("allow /usr/bin/ntpd (pid 77) to 192.0.2.1:123 UDP: Managed rule\n"), std::string::npos) << out;
    EXPECT_NE(out.find("deny /opt/example/bin/fetch (pid 4242) to example.com:443 TCP: Tervanquil app not connected (after a "
                       "question)\n"),
              std::string::npos)
        << out;
    // Still running after its flows, and serving the application.
    EXPECT_TRUE(ping(dir.path / "run").starts_with("pong from filter pid ")) << filter.err;
    EXPECT_EQ(filter.stop(SIGTERM), 0) << filter.err;

    for (const auto& path : stale) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(data / "settings.json"), 0600u);
    EXPECT_EQ(modeOf(data / "rules.json"), 0600u);
    EXPECT_EQ(modeOf(data / "history.jsonl"), 0600u);
    std::ifstream history(data / "history.jsonl");
    std::string line;
    int records = 0;
    while (std::getline(history, line)) ++records;
    EXPECT_EQ(records, 3);
}

// A simulation belongs to the terminal it runs in: when that closes, it
// stops as on SIGTERM, with what it holds written.
TEST(FilterExecutable, ASimulationStopsInOrderWhenItsTerminalHangsUp) {
    TempDir dir;
    const auto data = dir.path / "data";
    const auto flows = write(dir.path / "flows.jsonl",
                             R"({"pid": 77, "executable": "/usr/bin/ntpd", "uid": 0, "address": "192.0.2.1", "port": 123, "transport": "udp"})"
                             "\n");
    Filter filter({"--simulate", flows.string(), "--data-dir", data.string()},
                  {"TERVANQUIL_SOCKET_DIR=" + (dir.path / "run").string()});
    ASSERT_TRUE(filter.started());
    EXPECT_NE(filter.readLines(1).find("/usr/bin/ntpd (pid 77)"), std::string::npos) << filter.err;
    EXPECT_EQ(filter.stop(SIGHUP), 0) << filter.err;
    std::ifstream history(data / "history.jsonl");
    std::string line;
    int records = 0;
    while (std::getline(history, line)) ++records;
    EXPECT_EQ(records, 1);
}

TEST(FilterExecutable, BadArgumentsSayWhyAndEndWithTwo) {
    const std::string usage = "usage: tervanquil-filter [--data-dir DIR] [--simulate FILE [--managed-preferences FILE]]\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string why;
    };
    const Case cases[] = {
        {{"--simulate"}, "--simulate needs a value"},
        {{"--data-dir"}, "--data-dir needs a value"},
        {{"--frobnicate", "x"}, "unknown option --frobnicate"},
        {{"extra"}, "unknown option extra"},
        {{"--data-dir", "/tmp/x", "--help"}, "unknown option --help"},
        // Another profile only in development mode.
        {{"--managed-preferences", "/tmp/profile.plist"},
         "--managed-preferences is taken only in development mode (TERVANQUIL_DEV=1 or --simulate)"},
    };
    for (const auto& c : cases) {
        Filter filter(c.arguments);
        ASSERT_TRUE(filter.started());
        EXPECT_EQ(filter.wait(), 2) << c.arguments[0];
        EXPECT_EQ(filter.err, "tervanquil-filter: " + c.why + "\n" + usage);
    }
}

TEST(FilterExecutable, HelpAndVersionAnswerOnStandardOutput) {
    Filter help({"--help"});
    ASSERT_TRUE(help.started());
    EXPECT_EQ(help.wait(), 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("usage: tervanquil-filter [--data-dir DIR] [--simulate FILE [--managed-preferences FILE]]\n"
                             "       tervanquil-filter --help | --version\n",
                             0),
              0u)
        << help.out;
    for (const char* named : {"--data-dir DIR", "--simulate FILE", "--managed-preferences FILE", "TERVANQUIL_DEV=1",
                              "TERVANQUIL_SOCKET_DIR=DIR"}) {
        EXPECT_NE(help.out.find(std::string("\n  ") + named + " "), std::string::npos) << named;
    }

    Filter version({"--version"});
    ASSERT_TRUE(version.started());
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.out, "tervanquil-filter " TERVANQUIL_VERSION_TEXT " (build " TERVANQUIL_BUILD_NUMBER_TEXT ")\n");
    EXPECT_EQ(version.err, "");
}

TEST(FilterExecutable, AFlowFileWithABadLineIsRefused) {
    TempDir dir;
    const auto flows = write(dir.path / "flows.jsonl", R"({"pid": 1, "executable": "/bin/x", "uid": 0, "port": 70000})"
                                                       "\n");
    Filter filter({"--simulate", flows.string(), "--data-dir", (dir.path / "data").string()});
    ASSERT_TRUE(filter.started());
    EXPECT_EQ(filter.wait(), 1);
    // The file is named once, not by the reader and again by the program.
    EXPECT_EQ(filter.err, "tervanquil-filter: " + flows.string() +
                              ", line 1: \"port\" must be a whole number from 0 to 65535.\n");
}

TEST(FilterExecutable, ADataDirectoryOthersCanWriteIsRefusedAndLeftAsItIs) {
    TempDir dir;
    const auto flows = write(dir.path / "flows.jsonl",
                             R"({"pid": 77, "executable": "/usr/bin/ntpd", "uid": 0, "address": "192.0.2.1", "port": 123})"
                             "\n");
    const auto data = dir.path / "data";
    std::filesystem::create_directory(data);
    ::chmod(data.c_str(), 0777);
    Filter filter({"--simulate", flows.string(), "--data-dir", data.string()},
                  {"TERVANQUIL_SOCKET_DIR=" + (dir.path / "run").string()});
    ASSERT_TRUE(filter.started());
    EXPECT_EQ(filter.wait(), 1);
    EXPECT_EQ(filter.err, "tervanquil-filter: The data directory " + data.string() +
                              " can be written by other users (mode 0777); make it 0700.\n");
    // Not quietly narrowed and used: whoever could write there may have planted files already.
    EXPECT_EQ(modeOf(data), 0777u);
    EXPECT_TRUE(std::filesystem::is_empty(data));
}

} // namespace
} // namespace tervanquil

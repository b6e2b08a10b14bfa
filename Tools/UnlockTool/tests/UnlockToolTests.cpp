/*
 * Tests the unlock tool by running the built binary as a child process in a fresh temporary
 * directory, and checks its exit status, the text captured from its standard output and error, and
 * the files it leaves behind. The child's environment holds only TZ, and its umask and file size
 * limit can be set per run, so key modes and interrupted writes can be checked. Printed profile
 * entries are parsed back with libplist. Key files are decoded into public keys so that issued
 * codes can be checked with Unlock::verify. One test calls expiryDate directly.
 */
#include "UnlockTool/UnlockTool.hpp"

#include "TervanquilCore/Unlock/Unlock.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

using namespace tervanquil;
namespace fs = std::filesystem;

namespace {

// status stays -1 unless the child exits normally, so a run ended by a signal (such as the
// 60-second alarm) or a failed fork or wait never looks like success or like exit code 1.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// A missing or unreadable file gives an empty string, because the stream iterator starts at end;
// tests rely on this for output files that were never made.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the contents are on disk before
// the next tool run reads them.
void writeFile(const fs::path& path, std::string_view contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

// Runs the built tool in its own temporary directory, as an administrator would.
class UnlockToolRun : public ::testing::Test {
protected:
    // mkdtemp fills in the X's in place, so every test gets its own empty directory and
    // fs::is_empty checks see only what that test's runs created.
    void SetUp() override {
        char pattern[] = "/tmp/tervanquil-unlock-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    // Owner rights are added back to the directory first so that remove_all can still clear it;
    // errors are ignored because cleanup must not fail a test.
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir, ignored);
    }

    // TZ is the only environment variable the tool sees, so a test can move local time far from
    // UTC without changing anything else.
    Result tool(const std::vector<std::string>& args, const char* timeZone = "UTC") {
        std::vector<std::string> argv{TERVANQUIL_UNLOCK_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp;
        // The char pointers point into argv's strings, which stay alive until execve because the
        // child never leaves this frame before exec or _exit.
        for (auto& a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        std::string tz = std::string("TZ=") + timeZone;
        char* envp[] = {tz.data(), nullptr};
        // Both capture files sit in dir and are removed after reading, so they never count as
        // files left by the tool.
        const std::string outPath = (dir / ".out").string(), errPath = (dir / ".err").string();

        // In the child, any setup failure exits with 127, which no test expects, so it shows up as
        // a mismatch instead of passing silently.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::umask(childUmask);
            if (childFileSizeLimit) {
                // Writes past the limit fail with EFBIG instead of ending the tool.
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{*childFileSizeLimit, *childFileSizeLimit};
                // Soft and hard limits are equal, so the tool cannot raise its own limit back.
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
            }
            // A tool that hangs is ended rather than holding the suite.
            ::alarm(60);
            // O_TRUNC makes every run start with empty capture files; they are opened before
            // chdir, and the paths do not depend on it because dir is absolute.
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // chdir makes relative paths in the arguments, such as "k", resolve inside dir.
            if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(argp[0], argp.data(), envp);
            ::_exit(127);
        }
        Result result;
        int status = 0;
        // Output is read even when no status was obtained, so a failing assertion still shows what
        // the tool printed.
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
        result.out = readFile(outPath);
        result.err = readFile(errPath);
        fs::remove(outPath);
        fs::remove(errPath);
        return result;
    }

    fs::path dir;
    // The key file must be 0600 whatever the umask allows.
    mode_t childUmask = 0;
    // Limit in bytes on any file the child writes. A 20-byte limit cuts the 44-byte key file
    // short.
    std::optional<rlim_t> childFileSizeLimit;
};

// Splits on line feeds, and a final line feed gives no empty last element, so "a\nb\n" gives {"a",
// "b"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// The printed entry read back the way a profile holds it: text values by key.
std::map<std::string, std::string> parseEntry(const std::string& entry) {
    // No XML declaration or DOCTYPE is added; the plist element alone is enough for libplist to
    // make the dict the root node.
    const std::string document = "<plist version=\"1.0\">" + entry + "</plist>";
    plist_t root = nullptr;
    plist_from_xml(document.c_str(), static_cast<uint32_t>(document.size()), &root);
    std::map<std::string, std::string> values;
    // On a parse failure or a non-dict root, the test is marked failed and an empty map is
    // returned, so callers never touch a null node.
    if (!root || plist_get_node_type(root) != PLIST_DICT) {
        ADD_FAILURE() << "not a dictionary: " << entry;
        if (root) plist_free(root);
        return values;
    }
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    // libplist hands out the key and string copies with malloc, so each is freed with std::free on
    // every pass. The loop ends when the returned key is null.
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, it, &key, &value);
        if (!key) break;
        char* text = nullptr;
        if (plist_get_node_type(value) == PLIST_STRING) plist_get_string_val(value, &text);
        // A value that is not a string still appears under its key as "<not text>", so a wrong
        // type fails as a value mismatch rather than as a missing key.
        values[key] = text ? text : "<not text>";
        std::free(text);
        std::free(key);
    }
    std::free(it);
    plist_free(root);
    return values;
}

// Trims like the tool does, so padded key files give the same public key as the ones keygen wrote.
Bytes publicKeyOf(const std::string& keyFileText) {
    Bytes raw;
    EXPECT_TRUE(Base64::decode(Unlock::trimmed(keyFileText), raw));
    return Unlock::PrivateKey(raw).publicKey();
}

// Zero days gives the UTC calendar date of the moment itself. The dereference assumes that the
// moment lies between the years 1 and 9999.
std::string utcDate(std::chrono::system_clock::time_point at) { return *UnlockTool::expiryDate(at, 0); }

// Written out, so that a change to the tool's text shows here.
const std::string usageError =
    "tervanquil-unlock keygen <file> [--name <technician>] [--valid-days <n>]\n"
    "    Creates <file> (private key, keep it secret, 0600) and prints the entry for the profile key\n"
    "    UnlockPublicKeys. One key per technician; a key with --valid-days stops working after that date.\n"
    "tervanquil-unlock issue <file> <challenge> <minutes> [--ui]\n"
    "    Signs an unlock code for the request code the user read out. --ui also shows the app on that computer.\n";

// Covers no arguments, unknown or wrongly capitalised commands, keygen without a file, and issue
// with minutes missing, zero, negative, not a plain number or too large to parse. Each must print
// only the usage and create nothing.
TEST_F(UnlockToolRun, UsageErrorsPrintTheUsageTextAndFail) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"help"},
        {"-h"},
        {"Keygen", "k"},
        {"keygen"},
        {"issue", "k", "REQ"},
        {"issue", "k", "REQ", "0"},
        {"issue", "k", "REQ", "-3"},
        {"issue", "k", "REQ", "15m"},
        {"issue", "k", "REQ", " 15"},
        {"issue", "k", "REQ", "99999999999999999999"},
    };
    for (const auto& args : cases) {
        const Result r = tool(args);
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
        EXPECT_EQ(r.err, usageError) << ::testing::PrintToString(args);
    }
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(UnlockToolRun, HelpAndVersionAnswerOnStandardOutput) {
    const Result help = tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out,
              "tervanquil-unlock keygen <file> [--name <technician>] [--valid-days <n>]\n"
              "    Creates <file> (private key, keep it secret, 0600) and prints the entry for the profile key\n"
              "    UnlockPublicKeys. One key per technician; a key with --valid-days stops working after that date.\n"
              "tervanquil-unlock issue <file> <challenge> <minutes> [--ui]\n"
              "    Signs an unlock code for the request code the user read out. --ui also shows the app on that "
              "computer.\n"
              "tervanquil-unlock --help | --version\n"
              "    Prints this text, or the version and build of the tool.\n");

    const Result version = tool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tervanquil-unlock " TERVANQUIL_VERSION_TEXT " (build " TERVANQUIL_BUILD_NUMBER_TEXT ")\n");
    EXPECT_EQ(version.err, "");
    EXPECT_TRUE(fs::is_empty(dir));
}

// Under umask 0777, open alone would create the file with mode 0, so mode 0600 here proves the
// tool's fchmod ran.
TEST_F(UnlockToolRun, KeygenWritesAPrivateKeyFileAndPrintsItsEntry) {
    // Under umask 0 the creation mode alone gives 0600; under 0777 only the
    // tool's own fchmod does.
    childUmask = 0777;
    const Result restricted = tool({"keygen", "restricted.key"});
    ASSERT_EQ(restricted.status, 0) << restricted.err;
    struct stat info {};
    ASSERT_EQ(::stat((dir / "restricted.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Base64 needs eleven four-character groups (44 characters) to encode 32 bytes, and the last
    // group carries two bytes plus one '=' of padding.
    EXPECT_EQ(fs::file_size(dir / "restricted.key"), 44u);
    childUmask = 0;

    const Result r = tool({"keygen", "alice.key"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const std::string secret = readFile(dir / "alice.key");
    EXPECT_EQ(secret.size(), 44u);
    EXPECT_EQ(secret.back(), '=');
    EXPECT_EQ(secret.find('\n'), std::string::npos);
    ASSERT_EQ(::stat((dir / "alice.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    EXPECT_EQ(r.out, "private key: alice.key   (keep it secret)\n"
                     "profile entry, add it to the array UnlockPublicKeys:\n"
                     "<dict><key>Key</key><string>" +
                         Base64::encode(publicKeyOf(secret)) + "</string></dict>\n");
    // The secret key text must never reach standard output.
    EXPECT_EQ(r.out.find(secret), std::string::npos);

    // Every run makes a new key.
    ASSERT_EQ(tool({"keygen", "bob.key"}).status, 0);
    EXPECT_NE(readFile(dir / "bob.key"), secret);
}

// A regular file, a directory, a dangling link and a link to a file all make the O_CREAT|O_EXCL
// open fail with EEXIST. The targets stay untouched, and the dangling link's target is never
// created.
TEST_F(UnlockToolRun, KeygenNeverReplacesOrFollowsWhatIsThere) {
    writeFile(dir / "taken.key", "old");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling.key");
    fs::create_symlink(dir / "taken.key", dir / "link.key");

    for (const char* path : {"taken.key", "folder", "dangling.key", "link.key"}) {
        const Result r = tool({"keygen", path});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(r.out, "") << path;
        EXPECT_EQ(r.err, std::string(path) + " exists already; not overwriting a key\n");
    }
    EXPECT_EQ(readFile(dir / "taken.key"), "old");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(fs::is_empty(dir / "folder"));

    // A key cut short by a write limit is removed, not left to be used.
    childFileSizeLimit = 20;
    // The first write stops at 20 bytes, and the next fails with EFBIG because SIGXFSZ is ignored,
    // so writeAll fails and the partial file is unlinked.
    const Result cut = tool({"keygen", "k"});
    childFileSizeLimit.reset();
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out, "");
    EXPECT_EQ(cut.err, "cannot write k\n");
    EXPECT_FALSE(fs::exists(dir / "k"));

    // A missing parent directory makes both the open and the lstat fail, which gives the generic
    // write message rather than "exists already".
    const Result missing = tool({"keygen", "no/such/folder.key"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "cannot write no/such/folder.key\n");
}

// --name appears twice, and option takes the first match, so "A&B <x>" is used and "second" is
// ignored. Zero valid days gives the UTC date of the run.
TEST_F(UnlockToolRun, PrintedEntryParsesBackWithEscapedName) {
    const auto before = std::chrono::system_clock::now();
    // Far from UTC, so a date in local time would differ for half the day.
    const Result r = tool({"keygen", "k", "--name", "A&B <x>", "--valid-days", "0", "--name", "second"},
                          "Pacific/Kiritimati");
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 3u);
    const auto entry = parseEntry(out[2]);
    ASSERT_EQ(entry.size(), 3u) << out[2];
    EXPECT_EQ(entry.at("Key"), Base64::encode(publicKeyOf(readFile(dir / "k"))));
    EXPECT_EQ(entry.at("Name"), "A&B <x>");
    // The run may cross UTC midnight, so the date taken just before it and the date taken just
    // after it are both accepted.
    EXPECT_TRUE(entry.at("NotAfter") == utcDate(before) || entry.at("NotAfter") == utcDate(after)) << out[2];

    // A name made to look like more keys stays one name.
    const std::string sneaky = "x</string><key>NotAfter</key><string>2000-01-01";
    // Because '<' and '>' are escaped, the planted tags stay inside the Name text, and the entry
    // keeps only its two keys.
    const Result injected = tool({"keygen", "k2", "--name", sneaky});
    ASSERT_EQ(injected.status, 0) << injected.err;
    const auto sneakyEntry = parseEntry(lines(injected.out)[2]);
    EXPECT_EQ(sneakyEntry.size(), 2u);
    EXPECT_EQ(sneakyEntry.at("Name"), sneaky);

    // "--name" as the last argument names nothing.
    const Result unnamed = tool({"keygen", "k3", "--name"});
    ASSERT_EQ(unnamed.status, 0) << unnamed.err;
    EXPECT_EQ(parseEntry(lines(unnamed.out)[2]).count("Name"), 0u);
}

// Covers values that do not parse, values too large to parse, values whose multiplication by 86400
// overflows, a count that lands past the year 9999, and a trailing flag with no value. The last
// case reaches the second branch in keygen, which searches for the flag itself.
TEST_F(UnlockToolRun, ValidDaysThatGiveNoDateFailBeforeAnyFileIsMade) {
    const std::vector<std::vector<std::string>> cases = {
        {"keygen", "k", "--valid-days", "x"},
        {"keygen", "k", "--valid-days", "1.5"},
        {"keygen", "k", "--valid-days", ""},
        {"keygen", "k", "--valid-days", " 30"},
        {"keygen", "k", "--valid-days", "99999999999999999999"},
        {"keygen", "k", "--valid-days", "9223372036854775807"},
        {"keygen", "k", "--valid-days", "-9223372036854775808"},
        {"keygen", "k", "--valid-days", "3000000"},
        {"keygen", "k", "--name", "n", "--valid-days"},
    };
    for (const auto& args : cases) {
        const Result r = tool(args);
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "--valid-days needs a whole number of days\n") << ::testing::PrintToString(args);
        EXPECT_FALSE(fs::exists(dir / "k"));
    }
}

TEST(UnlockToolExpiry, CountsWholeDaysFromTheMomentInUtc) {
    using namespace std::chrono;
    // From 23:30 UTC on a March 1, 30 days lands on March 31 because March has 31 days, and -1 day
    // lands on February 28 because that year is not a leap year. 2,912,383 days reaches the last
    // allowed day, and one more day leaves the range; -739,675 days reaches the first day of year
    // 1, and one day fewer falls before it.
    const auto lateOnMarch1 = sys_days{year{2026} / March / 1} + 23h + 30min;
    struct Case { std::int64_t days; std::optional<std::string> date; };
    const Case cases[] = {
        {30, "2026-03-31"}, {0, "2026-03-01"}, {-1, "2026-02-28"}, {+1, "2026-03-02"}, {365, "2027-03-01"},
        {2'912'383, "9999-12-31"}, {2'912'384, std::nullopt}, {-739'675, "0001-01-01"}, {-739'676, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(UnlockTool::expiryDate(lateOnMarch1, c.days), c.date) << c.days;
}

TEST_F(UnlockToolRun, IssuedCodeIsAcceptedWithThePrintedKey) {
    const Result made = tool({"keygen", "helpdesk.key"});
    ASSERT_EQ(made.status, 0) << made.err;
    Bytes publicKey;
    ASSERT_TRUE(Base64::decode(parseEntry(lines(made.out)[2]).at("Key"), publicKey));
    // A zero-filled 16-byte entry comes before the real key, so the code must be accepted even
    // when the list holds other entries.
    const std::vector<Bytes> keys{Bytes(16, 0), publicKey};

    struct Case { std::vector<std::string> args; Unlock::Grant grant; };
    // The first case shows the challenge being trimmed and uppercased. The second shows "+15"
    // being read as 15, extra arguments being ignored and --ui setting the UI flag. An empty
    // expected challenge marks the case that must print the usage.
    const Case cases[] = {
        {{"issue", "helpdesk.key", " \tab12-cd34x \n", "15"}, {"AB12-CD34X", 15, false, 1}},
        {{"issue", "helpdesk.key", "AB12-CD34X", "+15", "extra", "--ui"}, {"AB12-CD34X", 15, true, 1}},
        {{"--ui", "helpdesk.key", "x", "1"}, {}},  // not a command: usage
    };
    for (const auto& c : cases) {
        const Result r = tool(c.args);
        if (c.grant.challenge.empty()) {
            EXPECT_EQ(r.err, usageError);
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.out.back(), '\n');
        const std::string code = r.out.substr(0, r.out.size() - 1);
        EXPECT_EQ(Unlock::verify(code, keys, "AB12-CD34X"), c.grant) << code;
        try {
            // The code is bound to its request code, so a challenge that differs in one character
            // must be refused with wrongChallenge.
            Unlock::verify(code, keys, "AB12-CD34Y");
            ADD_FAILURE() << "accepted for another request";
        } catch (const Unlock::Failure& failure) {
            EXPECT_EQ(failure.kind(), Unlock::Failure::Kind::wrongChallenge);
        }
    }
}

TEST_F(UnlockToolRun, IssueReadsOnlyAWholeKey) {
    ASSERT_EQ(tool({"keygen", "good.key"}).status, 0);
    const std::string secret = readFile(dir / "good.key");
    const Bytes publicKey = publicKeyOf(secret);

    // Surrounding spaces and a trailing line feed are trimmed before decoding, so this key still
    // signs.
    writeFile(dir / "padded.key", "  " + secret + "\n");
    const Result padded = tool({"issue", "padded.key", "REQ", "5"});
    ASSERT_EQ(padded.status, 0) << padded.err;
    EXPECT_EQ(Unlock::verify(padded.out, {publicKey}, "REQ").minutes, 5);

    writeFile(dir / "split.key", secret.substr(0, 20) + "\n" + secret.substr(20));
    writeFile(dir / "short.key", Base64::encode(Bytes(31, 7)));
    writeFile(dir / "empty.key", "");
    fs::create_directory(dir / "folder.key");
    // Nobody writes to the FIFO: opened blocking, it would hold the tool forever.
    ASSERT_EQ(::mkfifo((dir / "fifo.key").c_str(), 0600), 0);
    // A line feed inside the text, a 31-byte key, an empty file, a directory, a missing file and a
    // FIFO all give the same message. The FIFO does not block the open because the tool opens with
    // O_NONBLOCK, and it is then rejected because it is not a regular file.
    for (const char* path : {"split.key", "short.key", "empty.key", "folder.key", "missing.key", "fifo.key"}) {
        const Result r = tool({"issue", path, "REQ", "5"});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(r.out, "") << path;
        EXPECT_EQ(r.err, std::string("cannot read the private key ") + path + "\n");
    }
}

}  // namespace

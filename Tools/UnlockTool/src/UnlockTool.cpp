#include "UnlockTool/UnlockTool.hpp"

#include "TervanquilCore/Unlock/Unlock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tervanquil::UnlockTool {

const std::string_view usage =
    "tervanquil-unlock keygen <file> [--name <technician>] [--valid-days <n>]\n"
    "    Creates <file> (private key, keep it secret, 0600) and prints the entry for the profile key\n"
    "    UnlockPublicKeys. One key per technician; a key with --valid-days stops working after that date.\n"
    "tervanquil-unlock issue <file> <challenge> <minutes> [--ui]\n"
    "    Signs an unlock code for the request code the user read out. --ui also shows the app on that computer.";

const std::string_view help =
    "\n"
    "tervanquil-unlock --help | --version\n"
    "    Prints this text, or the version and build of the tool.";

namespace {

constexpr std::size_t keyFileLimit = 64 * 1024;

// Ends a run: one message and a line feed on standard error, nothing on standard output.
struct Failed {
    std::string message;
};

[[noreturn]] void fail(std::string message) { throw Failed{std::move(message)}; }

// Holds a secret text and wipes it when it goes away.
struct SecretText {
    std::string text;
    ~SecretText() { explicit_bzero(text.data(), text.size()); }
};

std::optional<std::string> option(const std::vector<std::string>& args, std::string_view name) {
    const auto found = std::find(args.begin(), args.end(), name);
    if (found == args.end() || found + 1 == args.end()) return std::nullopt;
    return *(found + 1);
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Removes the file at path only while it is still the one behind fd, so a
// failed run never deletes something that took its place.
void removeOwnFile(const std::string& path, int fd) {
    struct stat own {}, atPath {};
    if (::fstat(fd, &own) == 0 && ::lstat(path.c_str(), &atPath) == 0 && own.st_dev == atPath.st_dev &&
        own.st_ino == atPath.st_ino)
        ::unlink(path.c_str());
}

// Creates the key file in one step that neither follows a planted link nor
// replaces anything that exists, and leaves no file behind unless it holds the
// whole key.
void createKeyFile(const std::string& path, std::string_view contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        struct stat existing {};
        if (errno == EEXIST || ::lstat(path.c_str(), &existing) == 0)
            fail(path + " exists already; not overwriting a key");
        fail("cannot write " + path);
    }
    // The umask may have taken bits away; the key is the owner's to read and write.
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, contents) && ::fsync(fd) == 0;
    if (!written) removeOwnFile(path, fd);
    if (::close(fd) != 0 && written) {
        ::unlink(path.c_str());
        fail("cannot write " + path);
    }
    if (!written) fail("cannot write " + path);
}

std::optional<std::string> readSmallFile(const std::string& path) {
    // Non-blocking, so a FIFO or a device named as the key cannot hold the
    // tool at the open; only a regular file is read at all.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string contents;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || contents.size() + static_cast<std::size_t>(got) > keyFileLimit) {
            explicit_bzero(contents.data(), contents.size());
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    explicit_bzero(buffer, sizeof buffer);
    ::close(fd);
    return contents;
}

std::string keygen(const std::vector<std::string>& args, std::chrono::system_clock::time_point now) {
    const std::string& path = args[1];

    // An administrator who asked for an expiry must never get a key without
    // one, so the days are checked before anything is made.
    std::optional<std::string> notAfter;
    if (const auto days = option(args, "--valid-days")) {
        const auto n = Unlock::wholeNumber(*days);
        if (n) notAfter = expiryDate(now, *n);
        if (!notAfter) fail("--valid-days needs a whole number of days");
    } else if (std::find(args.begin() + 2, args.end(), "--valid-days") != args.end()) {
        fail("--valid-days needs a whole number of days");
    }

    const auto key = Unlock::PrivateKey::generate();
    {
        Bytes raw = key.rawRepresentation();
        SecretText text{Base64::encode(raw)};
        explicit_bzero(raw.data(), raw.size());
        createKeyFile(path, text.text);
    }

    std::string entry = "<dict><key>Key</key><string>" + Base64::encode(key.publicKey()) + "</string>";
    // Escaped so that any name reads back as typed instead of breaking the
    // entry or adding keys to it.
    if (const auto name = option(args, "--name")) entry += "<key>Name</key><string>" + xmlEscaped(*name) + "</string>";
    if (notAfter) entry += "<key>NotAfter</key><string>" + *notAfter + "</string>";
    entry += "</dict>";

    return "private key: " + path + "   (keep it secret)\n" + "profile entry, add it to the array UnlockPublicKeys:\n" +
           entry + "\n";
}

std::string issue(const std::vector<std::string>& args, std::int64_t minutes) {
    const std::string& path = args[1];
    const auto key = [&] {
        auto contents = readSmallFile(path);
        if (!contents) fail("cannot read the private key " + path);
        SecretText text{std::move(*contents)};
        Bytes raw;
        if (!Base64::decode(Unlock::trimmed(text.text), raw) || raw.size() != Unlock::PrivateKey::rawSize) {
            explicit_bzero(raw.data(), raw.size());
            fail("cannot read the private key " + path);
        }
        Unlock::PrivateKey key(raw);
        explicit_bzero(raw.data(), raw.size());
        return key;
    }();

    std::string challenge(Unlock::trimmed(args[2]));
    for (char& c : challenge)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const bool showUI = std::find(args.begin(), args.end(), "--ui") != args.end();

    return Unlock::issue(challenge, minutes, showUI, key) + "\n";
}

}  // namespace

std::optional<std::string> expiryDate(std::chrono::system_clock::time_point now, std::int64_t days) {
    using namespace std::chrono;
    constexpr auto first = sys_days{year{1} / January / 1};
    constexpr auto end = sys_days{year{9999} / December / 31} + std::chrono::days{1};
    std::int64_t offset = 0, moment = 0;
    if (__builtin_mul_overflow(days, std::int64_t{86400}, &offset) ||
        __builtin_add_overflow(floor<seconds>(now).time_since_epoch().count(), offset, &moment))
        return std::nullopt;
    const sys_seconds at{seconds{moment}};
    if (at < first || at >= end) return std::nullopt;
    const year_month_day date{floor<std::chrono::days>(at)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

std::string xmlEscaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

int run(const std::vector<std::string>& args, std::chrono::system_clock::time_point now, std::ostream& out,
        std::ostream& err) {
    try {
        std::string output;
        if (args.empty()) fail(std::string(usage));
        // Asked for, the usage is an answer, not a failure.
        if (args[0] == "--help" || args[0] == "--version") {
            const std::string answer =
                args[0] == "--help" ? std::string(usage) + std::string(help)
                                    : "tervanquil-unlock " TERVANQUIL_VERSION_TEXT " (build " TERVANQUIL_BUILD_NUMBER_TEXT ")";
            out << answer << "\n" << std::flush;
            if (!out) fail("cannot write to standard output");
            return 0;
        }
        if (args[0] == "keygen") {
            if (args.size() < 2) fail(std::string(usage));
            output = keygen(args, now);
            out << output << std::flush;
            if (!out) {
                // Nobody saw the entry; leave nothing behind that would refuse the next try.
                ::unlink(args[1].c_str());
                fail("cannot write to standard output");
            }
            return 0;
        }
        if (args[0] == "issue") {
            const auto minutes = args.size() >= 4 ? Unlock::wholeNumber(args[3]) : std::nullopt;
            if (!minutes || *minutes < 1) fail(std::string(usage));
            output = issue(args, *minutes);
            out << output << std::flush;
            if (!out) fail("cannot write to standard output");
            return 0;
        }
        fail(std::string(usage));
    } catch (const Failed& failed) {
        err << failed.message << "\n" << std::flush;
    } catch (const Unlock::SigningError& error) {
        err << error.what() << "\n" << std::flush;
    }
    return 1;
}

}  // namespace tervanquil::UnlockTool

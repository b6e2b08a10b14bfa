#include "OrvCore/FileIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

namespace orv {

int writeAll(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return 0;
}

std::string readFileNoFollow(const std::filesystem::path& path, std::size_t limit) {
    auto fail = [&](int error) {
        throw std::system_error(error, std::generic_category(), "cannot read " + path.string());
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) fail(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail(errno);
    if (!S_ISREG(info.st_mode)) fail(EINVAL);
    std::string contents;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) fail(errno);
        if (count == 0) return contents;
        if (static_cast<std::size_t>(count) > limit - contents.size()) fail(EFBIG);
        contents.append(buffer, static_cast<std::size_t>(count));
    }
}

namespace {

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    void reset(int next) {
        if (fd >= 0) ::close(fd);
        fd = next;
    }
};

// A link counts when root or the writer made it: one that another user
// planted (in /tmp, say, where the kernel may follow it for root) could lead
// the write, or a folder made for it, anywhere.
bool trustedLink(const struct stat& link) { return link.st_uid == 0 || link.st_uid == ::geteuid(); }

// The directory `name` inside `parent`, created with `mode` when missing;
// -1 with errno set when it cannot be had.
int enterDirectory(int parent, const std::string& name, mode_t mode) {
    constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::openat(parent, name.c_str(), flags | O_NOFOLLOW);
        if (fd >= 0) return fd;
        if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) return -1;
        struct stat info {};
        if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return -1;
            // Missing: made here, in the directory already reached, never
            // through a link. Another writer may make it first.
            if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) return -1;
            continue;
        }
        if (!S_ISLNK(info.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        if (!trustedLink(info)) {
            errno = ELOOP;
            return -1;
        }
        return ::openat(parent, name.c_str(), flags);
    }
    errno = ELOOP;
    return -1;
}

constexpr std::string_view temporaryMarker = ".unfinished-";
constexpr std::string_view temporaryLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t temporaryRandom = 6;

std::string temporaryName(const std::string& target) {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, temporaryLetters.size() - 1);
    std::string name = temporaryTemplate(target);
    for (std::size_t i = name.size() - temporaryRandom; i < name.size(); ++i) name[i] = temporaryLetters[pick(generator)];
    return name;
}

} // namespace

std::string temporaryTemplate(std::string_view target) {
    return "." + std::string(target) + std::string(temporaryMarker) + std::string(temporaryRandom, 'X');
}

std::optional<std::string_view> temporaryTarget(std::string_view name) {
    const std::size_t fixed = 1 + temporaryMarker.size() + temporaryRandom;
    if (name.size() <= fixed || !name.starts_with('.')) return std::nullopt;
    const std::string_view random = name.substr(name.size() - temporaryRandom);
    const std::string_view target = name.substr(1, name.size() - fixed);
    if (name.substr(1 + target.size(), temporaryMarker.size()) != temporaryMarker) return std::nullopt;
    if (random.find_first_not_of(temporaryLetters) != std::string_view::npos) return std::nullopt;
    return target;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                         mode_t directoryMode) {
    writeFileAtomically(path, [bytes](const ByteSink& sink) { sink(bytes); }, mode, directoryMode);
}

void writeFileAtomically(const std::filesystem::path& path, const std::function<void(const ByteSink&)>& produce,
                         mode_t mode, mode_t directoryMode) {
    auto fail = [&](int error, const char* what) {
        throw std::system_error(error, std::generic_category(),
                                std::string(what) + " " + path.string());
    };
    const std::string target = path.filename().string();
    if (target.empty() || target == "." || target == "..") fail(EISDIR, "cannot write");

    // The folders are walked one at a time from the root (or the current
    // directory), each missing one created in the folder reached so far with
    // the mode asked for, so no folder is made, and no file written, through
    // a link someone else planted.
    const auto directory = path.parent_path();
    Descriptor folder(::open(directory.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) fail(errno, "cannot write");
    for (const auto& part : directory.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        const int next = enterDirectory(folder.fd, name, directoryMode);
        if (next < 0) fail(errno, "cannot create");
        folder.reset(next);
    }

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporaryName(target);
        fd = ::openat(folder.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) fail(errno, "cannot write");
    // The mode whatever the umask, and whatever the file it replaces had.
    int error = ::fchmod(fd, mode) != 0 ? errno : 0;
    if (error == 0) {
        constexpr std::size_t block = 64 * 1024;
        std::string pending;
        const auto flush = [&] {
            if (error == 0 && !pending.empty()) error = writeAll(fd, pending);
            pending.clear();
        };
        try {
            produce([&](std::string_view piece) {
                if (error != 0) return;
                if (piece.size() >= block) {
                    flush();
                    if (error == 0) error = writeAll(fd, piece);
                    return;
                }
                pending.append(piece);
                if (pending.size() >= block) flush();
            });
        } catch (...) {
            ::close(fd);
            ::unlinkat(folder.fd, temporary.c_str(), 0);
            throw;
        }
        flush();
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    // The rename replaces a link at the name itself, never what it points to.
    if (error == 0 && ::renameat(folder.fd, temporary.c_str(), folder.fd, target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlinkat(folder.fd, temporary.c_str(), 0);
        fail(error, "cannot write");
    }
    const int dirfd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
}

}  // namespace orv

#include "TervanquilCore/Base/TrustedFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace tervanquil {
namespace {

// As many links as the kernel follows in one path.
constexpr int maxLinks = 40;

std::string owned(const struct stat& status, uid_t owner) {
    return "owned by user " + std::to_string(status.st_uid) + ", not " + std::to_string(owner);
}

// Why the folder `shown` may not stand above a file of trust; empty when it may.
std::string folderFault(const struct stat& status, const std::string& shown, uid_t owner) {
    if (!S_ISDIR(status.st_mode)) return shown + " is not a folder";
    if (status.st_uid != 0 && status.st_uid != owner) return "the folder " + shown + " is " + owned(status, owner);
    // In a sticky folder no one may move or replace an entry that is not
    // theirs, and the entry below is judged on its own.
    if (status.st_mode & S_ISVTX) return {};
    if (status.st_mode & S_IWOTH) return "every user can write the folder " + shown;
    if (status.st_mode & S_IWGRP)
        return "group " + std::to_string(status.st_gid) + " can write the folder " + shown;
    return {};
}

std::string fileFault(const struct stat& status, uid_t owner) {
    if (!S_ISREG(status.st_mode)) return "it is not a regular file";
    if (status.st_uid != owner) return "it is " + owned(status, owner);
    if (status.st_mode & S_IWOTH) return "every user can write it";
    if (status.st_mode & S_IWGRP) return "group " + std::to_string(status.st_gid) + " can write it";
    return {};
}

std::deque<std::string> namesOf(const std::string& path) {
    std::deque<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The folders walked so far, from the root down, each open (O_PATH) and
// judged; closed together.
struct Walk {
    struct Folder {
        int fd;
        std::string shown;
        bool shared = false; // sticky, and others may add entries
    };
    std::vector<Folder> folders;

    ~Walk() { clear(); }
    void clear() {
        for (const auto& folder : folders) ::close(folder.fd);
        folders.clear();
    }
    const Folder& current() const { return folders.back(); }
};

} // namespace

TrustedFile TrustedFile::open(const std::filesystem::path& path, uid_t owner) {
    TrustedFile file;
    const auto untrusted = [&](std::string reason) {
        if (file.fd_ >= 0) ::close(std::exchange(file.fd_, -1));
        file.state_ = State::untrusted;
        file.reason_ = std::move(reason);
        return std::move(file);
    };
    const auto failed = [&](const std::string& what, const std::string& shown) {
        return untrusted(shown + " cannot be " + what + ": " + std::strerror(errno));
    };

    std::error_code error;
    const std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, error);
    if (error) return untrusted("its folder cannot be known: " + error.message());

    Walk walk;
    const auto enterRoot = [&]() -> std::string {
        walk.clear();
        const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::string("/ cannot be opened: ") + std::strerror(errno);
        walk.folders.push_back({fd, "/"});
        struct stat status;
        if (::fstat(fd, &status) != 0) return std::string("/ cannot be examined: ") + std::strerror(errno);
        walk.folders.back().shared = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        return folderFault(status, "/", owner);
    };
    if (auto fault = enterRoot(); !fault.empty()) return untrusted(fault);

    std::deque<std::string> names = namesOf(absolute.string());
    if (names.empty()) return untrusted("it is not a regular file");
    int links = 0;
    while (!names.empty()) {
        std::string name = std::move(names.front());
        names.pop_front();
        if (name == "..") {
            if (walk.folders.size() > 1) {
                ::close(walk.folders.back().fd);
                walk.folders.pop_back();
            }
            if (names.empty()) return untrusted("it is not a regular file");
            continue;
        }
        const auto& folder = walk.current();
        const std::string shown = joined(folder.shown, name);
        struct stat status;
        if (::fstatat(folder.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                file.state_ = State::absent;
                return file;
            }
            return failed("examined", shown);
        }
        if (S_ISLNK(status.st_mode)) {
            // The folder that holds the link was judged: the link is its
            // owner's word, and where it points is judged in turn.
            if (folder.shared && status.st_uid != 0 && status.st_uid != owner)
                return untrusted("the link " + shown + " is " + owned(status, owner));
            if (++links > maxLinks) return untrusted(shown + " has too many symbolic links on its way");
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(folder.fd, name.c_str(), target, sizeof target);
            if (length < 0) return failed("read", shown);
            if (static_cast<std::size_t>(length) >= sizeof target || length == 0)
                return untrusted(shown + " is a symbolic link that leads nowhere");
            const std::string text(target, static_cast<std::size_t>(length));
            auto more = namesOf(text);
            names.insert(names.begin(), more.begin(), more.end());
            if (text.front() == '/') {
                if (auto fault = enterRoot(); !fault.empty()) return untrusted(fault);
            }
            if (names.empty()) return untrusted("it is not a regular file");
            continue;
        }
        if (names.empty()) {
            if (!S_ISREG(status.st_mode)) return untrusted("it is not a regular file");
            const int fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT) {
                    file.state_ = State::absent;
                    return file;
                }
                return failed("opened", shown);
            }
            file.fd_ = fd;
            if (::fstat(fd, &file.status_) != 0) return failed("examined", shown);
            if (auto fault = fileFault(file.status_, owner); !fault.empty()) return untrusted(fault);
            file.state_ = State::trusted;
            return file;
        }
        if (!S_ISDIR(status.st_mode)) {
            file.state_ = State::absent;
            return file;
        }
        const int fd = ::openat(folder.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                file.state_ = State::absent;
                return file;
            }
            return failed("opened", shown);
        }
        walk.folders.push_back({fd, shown});
        if (::fstat(fd, &status) != 0) return failed("examined", shown);
        if (auto fault = folderFault(status, shown, owner); !fault.empty()) return untrusted(fault);
        walk.folders.back().shared = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    }
    return untrusted("it is not a regular file");
}

TrustedFile::TrustedFile(TrustedFile&& other) noexcept
    : state_(other.state_), fd_(std::exchange(other.fd_, -1)), status_(other.status_),
      reason_(std::move(other.reason_)) {}

TrustedFile& TrustedFile::operator=(TrustedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        state_ = other.state_;
        fd_ = std::exchange(other.fd_, -1);
        status_ = other.status_;
        reason_ = std::move(other.reason_);
    }
    return *this;
}

TrustedFile::~TrustedFile() {
    if (fd_ >= 0) ::close(fd_);
}

} // namespace tervanquil

/*
 * Opens a file only after walking its absolute path from "/" one name at a time, with each step
 * taken relative to the descriptor of a folder already judged. Each folder must be owned by root
 * or the expected owner and be writable by no one else unless sticky; the final file must be a
 * regular file owned by that owner. Symbolic links are resolved by the walk itself: their target's
 * names are spliced into the queue of names still to visit. The result is either trusted, with an
 * open read descriptor and its stat, or absent, or untrusted with a readable reason. Moving a
 * TrustedFile hands over the descriptor, so only one object ever closes it.
 */
#include "TervanquilCore/Base/TrustedFile.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace tervanquil {
namespace {

// As many links as the kernel follows in one path.
constexpr int maxLinks = 40;

// Builds the ownership part of a reason, for example "owned by user 1001, not 0".
std::string owned(const struct stat& status, uid_t owner) {
    return "owned by user " + std::to_string(status.st_uid) + ", not " + std::to_string(owner);
}

// The lookup uses one fixed buffer with no retry. A missing entry or a failed lookup falls back to
// the numeric id.
std::string userName(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return "user " + std::string(found->pw_name);
    return "user " + std::to_string(uid);
}

// Works like userName, with a larger fixed buffer, since group entries list their members.
std::string groupName(gid_t gid) {
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(65536);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->gr_name)
        return "group " + std::string(found->gr_name);
    return "group " + std::to_string(gid);
}

// Who besides the owner may write the entry open as `fd` whose group may
// write it, by name: the group; or, where an access control list stands in
// the mode's group bits (then only its mask), each user and group the list
// lets write.
std::string otherWriters(int fd, const struct stat& status) {
    // The list as the kernel keeps it: a version, then entries of a tag, the
    // permissions and an id, each little-endian.
    constexpr std::uint32_t version = 2;
    // The tag and permission constants are compared with the 16-bit fields read from each 8-byte
    // entry.
    constexpr std::uint16_t namedUser = 0x02, owningGroup = 0x04, namedGroup = 0x08, mask = 0x10;
    constexpr std::uint16_t write = 0x02;
    // Room for the 4-byte header and up to 64 entries. A longer list makes getxattr fail, and that
    // case falls back to naming the group.
    unsigned char list[4 + 8 * 64];
    // An O_PATH descriptor has no extended attributes of its own; its
    // entry in /proc does.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::getxattr(path.c_str(), "system.posix_acl_access", list, sizeof list);
    // Reads `bytes` bytes at offset `at` as a little-endian unsigned number; the bytes 0x02 0x00
    // give 2.
    const auto number = [&](std::size_t at, int bytes) {
        std::uint32_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) value = value << 8 | list[at + static_cast<std::size_t>(i)];
        return value;
    };
    // With no list, a size that is not a whole number of entries, or another version, the owning
    // group from st_gid is the only writer named.
    if (length < 4 || (length - 4) % 8 != 0 || number(0, 4) != version) return groupName(status.st_gid);
    // Without a mask entry, each entry's own write bit decides. A mask entry replaces this with
    // its permissions, which every entry is then ANDed with.
    std::uint16_t masked = write;
    for (std::size_t at = 4; at < static_cast<std::size_t>(length); at += 8)
        if (number(at, 2) == mask) masked = static_cast<std::uint16_t>(number(at + 2, 2));
    std::string writers;
    for (std::size_t at = 4; at < static_cast<std::size_t>(length); at += 8) {
        const auto tag = number(at, 2);
        // An entry is reported only when its permissions and the mask both grant write.
        if (!(number(at + 2, 2) & masked & write)) continue;
        std::string who;
        if (tag == namedUser) who = userName(static_cast<uid_t>(number(at + 4, 4)));
        else if (tag == namedGroup) who = groupName(static_cast<gid_t>(number(at + 4, 4)));
        else if (tag == owningGroup) who = groupName(status.st_gid);
        else continue;
        // Names are joined with " and ", for example "user alice and group staff".
        writers += (writers.empty() ? "" : " and ") + who;
    }
    // This phrase covers the case where the mode shows group write but no entry grants it after
    // masking.
    return writers.empty() ? "its access control list" : writers;
}

// Why the folder `shown`, open as `fd`, may not stand above a file of trust;
// empty when it may.
std::string folderFault(int fd, const struct stat& status, const std::string& shown, uid_t owner) {
    if (!S_ISDIR(status.st_mode)) return shown + " is not a folder";
    // Folders owned by root or by the expected owner are accepted; any other owner is a fault.
    if (status.st_uid != 0 && status.st_uid != owner) return "the folder " + shown + " is " + owned(status, owner);
    // In a sticky folder no one may move or replace an entry that is not
    // theirs, and the entry below is judged on its own.
    if (status.st_mode & S_ISVTX) return {};
    // Write by every user is checked before group write, so the broader fault is the one reported.
    if (status.st_mode & S_IWOTH) return "every user can write the folder " + shown;
    if (status.st_mode & S_IWGRP) return otherWriters(fd, status) + " can write the folder " + shown;
    return {};
}

// Unlike folderFault, root ownership is not enough: the file's owner must equal `owner` exactly.
std::string fileFault(int fd, const struct stat& status, uid_t owner) {
    if (!S_ISREG(status.st_mode)) return "it is not a regular file";
    if (status.st_uid != owner) return "it is " + owned(status, owner);
    if (status.st_mode & S_IWOTH) return "every user can write it";
    if (status.st_mode & S_IWGRP) return otherWriters(fd, status) + " can write it";
    return {};
}

// Splits on '/', dropping empty names and "." but keeping ".."; "/a//./b/../c" gives a, b, .., c.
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
    // Avoids a doubled slash under the root: joining "/" and "etc" gives "/etc".
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The folders walked so far, from the root down, each open (O_PATH) and
// judged; closed together.
struct Walk {
    struct Folder {
        // An O_PATH descriptor for the folder, owned by the Walk and closed by clear().
        int fd;
        // The folder's path as given in reasons.
        std::string shown;
        bool shared = false; // sticky, and others may add entries
    };
    std::vector<Folder> folders;

    ~Walk() { clear(); }
    void clear() {
        for (const auto& folder : folders) ::close(folder.fd);
        folders.clear();
    }
    // Needs at least one folder. open only calls it after enterRoot has pushed "/".
    const Folder& current() const { return folders.back(); }
};

} // namespace

TrustedFile TrustedFile::open(const std::filesystem::path& path, uid_t owner) {
    TrustedFile file;
    // Closes any file descriptor already taken, records the reason, and returns the file by move.
    // Every failing path goes through it.
    const auto untrusted = [&](std::string reason) {
        if (file.fd_ >= 0) ::close(std::exchange(file.fd_, -1));
        file.state_ = State::untrusted;
        file.reason_ = std::move(reason);
        return std::move(file);
    };
    // Must run right after the failing call, because it reads errno for the message.
    const auto failed = [&](const std::string& what, const std::string& shown) {
        return untrusted(shown + " cannot be " + what + ": " + std::strerror(errno));
    };

    std::error_code error;
    // A relative path is resolved against the working directory, and that can fail.
    const std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, error);
    if (error) return untrusted("its folder cannot be known: " + error.message());

    Walk walk;
    // Restarts the walk at "/". It is used at the start and again for every absolute link target,
    // so the root is judged each time.
    const auto enterRoot = [&]() -> std::string {
        walk.clear();
        const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::string("/ cannot be opened: ") + std::strerror(errno);
        // The root is pushed before fstat, so the Walk closes it even when the examination fails.
        walk.folders.push_back({fd, "/"});
        struct stat status;
        if (::fstat(fd, &status) != 0) return std::string("/ cannot be examined: ") + std::strerror(errno);
        // shared is set whatever folderFault decides; a fault returns at once anyway.
        walk.folders.back().shared = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        return folderFault(fd, status, "/", owner);
    };
    if (auto fault = enterRoot(); !fault.empty()) return untrusted(fault);

    // A queue of names still to visit; link targets are pushed onto its front.
    std::deque<std::string> names = namesOf(absolute.string());
    // A path of "/" alone names no file.
    if (names.empty()) return untrusted("it is not a regular file");
    int links = 0;
    while (!names.empty()) {
        std::string name = std::move(names.front());
        names.pop_front();
        if (name == "..") {
            // ".." goes back to the folder entered before the current one. At the root it stays
            // there, as the kernel does for "/..".
            if (walk.folders.size() > 1) {
                ::close(walk.folders.back().fd);
                walk.folders.pop_back();
            }
            // A path that ends in ".." names a folder, not a file.
            if (names.empty()) return untrusted("it is not a regular file");
            continue;
        }
        const auto& folder = walk.current();
        const std::string shown = joined(folder.shown, name);
        struct stat status;
        // AT_SYMLINK_NOFOLLOW examines a link itself, so the walk decides where it goes.
        if (::fstatat(folder.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // A missing name or a non-folder on the way means the file is absent, not untrusted.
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
            // The count runs over the whole walk, so the 41st link met anywhere fails.
            if (++links > maxLinks) return untrusted(shown + " has too many symbolic links on its way");
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(folder.fd, name.c_str(), target, sizeof target);
            if (length < 0) return failed("read", shown);
            // A length that fills the buffer may be cut short, so it is refused like an empty
            // target.
            if (static_cast<std::size_t>(length) >= sizeof target || length == 0)
                return untrusted(shown + " is a symbolic link that leads nowhere");
            const std::string text(target, static_cast<std::size_t>(length));
            auto more = namesOf(text);
            // The target's names go before the remaining names: a link "lib -> ../share" followed
            // by "x" gives "..", "share", "x".
            names.insert(names.begin(), more.begin(), more.end());
            // An absolute target restarts at "/"; a relative one goes on from the folder that
            // holds the link.
            if (text.front() == '/') {
                if (auto fault = enterRoot(); !fault.empty()) return untrusted(fault);
            }
            // A target such as "/" or "." adds no names, and so it leaves nothing to open as the
            // file.
            if (names.empty()) return untrusted("it is not a regular file");
            continue;
        }
        if (names.empty()) {
            if (!S_ISREG(status.st_mode)) return untrusted("it is not a regular file");
            // O_NOFOLLOW makes the open fail if the name has turned into a link since fstatat.
            // O_NONBLOCK keeps a FIFO from blocking the open.
            const int fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT) {
                    file.state_ = State::absent;
                    return file;
                }
                return failed("opened", shown);
            }
            // The descriptor is stored before it is judged, so untrusted() closes it on any fault.
            file.fd_ = fd;
            // The stat of the opened descriptor is what gets judged and kept, not the stat taken
            // by name.
            if (::fstat(fd, &file.status_) != 0) return failed("examined", shown);
            if (auto fault = fileFault(fd, file.status_, owner); !fault.empty()) return untrusted(fault);
            file.state_ = State::trusted;
            return file;
        }
        // A non-folder in the middle of the path is treated like ENOTDIR: the file is absent.
        if (!S_ISDIR(status.st_mode)) {
            file.state_ = State::absent;
            return file;
        }
        // O_NOFOLLOW together with O_DIRECTORY makes the open fail if the name is no longer a
        // plain folder.
        const int fd = ::openat(folder.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                file.state_ = State::absent;
                return file;
            }
            return failed("opened", shown);
        }
        // The folder is pushed before fstat, so the Walk closes it on any early return.
        walk.folders.push_back({fd, shown});
        if (::fstat(fd, &status) != 0) return failed("examined", shown);
        if (auto fault = folderFault(fd, status, shown, owner); !fault.empty()) return untrusted(fault);
        // A sticky folder that others may write passes folderFault and is marked shared, so the
        // link check above applies to links inside it.
        walk.folders.back().shared = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    }
    return untrusted("it is not a regular file");
}

TrustedFile::TrustedFile(TrustedFile&& other) noexcept
    : state_(other.state_), fd_(std::exchange(other.fd_, -1)), status_(other.status_),
      reason_(std::move(other.reason_)) {}

TrustedFile& TrustedFile::operator=(TrustedFile&& other) noexcept {
    if (this != &other) {
        // The current descriptor is closed before the other one is taken, so it is not leaked.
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

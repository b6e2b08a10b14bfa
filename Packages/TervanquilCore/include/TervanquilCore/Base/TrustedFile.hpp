#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tervanquil {

// A file whose contents decide what others may do (the organisation's
// profile, the distribution's archive keyrings) counts only when no one but
// its owner can have put it there: the file, and every folder on the way to
// it, from the root down, is the owner's or root's and writable by no one
// else. A folder anyone may write lets anyone move the file away or put
// another in its place, whoever owns the file itself.
//
// The path is walked one name at a time from "/", each folder judged before
// the next name is looked up in it; a symbolic link is followed only from a
// folder already judged, and its target is judged the same way. A folder
// with the sticky bit that root owns (/tmp) passes: there no one may move or
// replace another's entry, and the entry below it must itself be the
// owner's. The file is opened by that walk and judged on the open
// descriptor, so the file judged is the file read.
class TrustedFile {
public:
    enum class State {
        trusted,   // open for reading: fd()
        absent,    // no file at the path (a name on the way missing)
        untrusted, // there, but not to be trusted, or not to be read: reason()
    };

    // `owner` is who must own the file: root, or the filter's own user in
    // development mode and tests; a folder may be root's or `owner`'s.
    static TrustedFile open(const std::filesystem::path& path, uid_t owner = 0);

    TrustedFile(TrustedFile&& other) noexcept;
    TrustedFile& operator=(TrustedFile&& other) noexcept;
    TrustedFile(const TrustedFile&) = delete;
    TrustedFile& operator=(const TrustedFile&) = delete;
    ~TrustedFile();

    State state() const { return state_; }
    bool trusted() const { return state_ == State::trusted; }
    // Open for reading (O_RDONLY, O_NONBLOCK), or -1.
    int fd() const { return fd_; }
    // The file's status when trusted.
    const struct stat& status() const { return status_; }
    // Why not, for a sentence about the file: "every user can write it",
    // "the folder /etc/x is owned by user 1000, not 0", ...; empty when
    // trusted or absent.
    const std::string& reason() const { return reason_; }

private:
    TrustedFile() = default;

    State state_ = State::absent;
    int fd_ = -1;
    struct stat status_ {};
    std::string reason_;
};

} // namespace tervanquil

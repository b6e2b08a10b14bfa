/*
 * Keeps string secrets behind a keychain-style interface, with one file per service and account
 * under a private folder tree. Reads return nothing for a missing item, and writes go through an
 * atomic file replacement. OS errors are turned into a KeychainError that carries a status code.
 * Items live in one of two subfolders, chosen by useDataProtectionKeychain, and each folder must
 * belong to the effective user with mode 0700.
 */
#include "OrvCore/KeychainStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "OrvCore/AppIdentity.hpp"
#include "OrvCore/FileIO.hpp"
#include "OrvCore/UTF8.hpp"

namespace orv {
namespace {

// Two lowercase hex digits per byte turn any service or account text into a file-name-safe string:
// "ab" gives "6162".
std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// Permission errors map to authFailed and over-long names to param; every other errno becomes io.
std::int32_t statusFor(int error) {
    switch (error) {
        case EACCES:
        case EPERM: return KeychainStatus::authFailed;
        case ENAMETOOLONG: return KeychainStatus::param;
        default: return KeychainStatus::io;
    }
}

[[noreturn]] void fail(int error) { throw KeychainError::unexpectedStatus(statusFor(error)); }

// The store's folder, created 0700 on demand. A folder that is someone
// else's is refused rather than trusted with secrets.
void ensurePrivateDirectory(const std::filesystem::path& directory) {
    std::error_code error;
    // Creation errors are ignored here, because the lstat below reports whatever is actually at
    // the path.
    std::filesystem::create_directories(directory, error);
    struct stat info {};
    // lstat does not follow links, so a symbolic link in place of the folder is not a directory
    // and is refused.
    if (::lstat(directory.c_str(), &info) != 0) fail(errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) fail(EACCES);
    // A folder with other mode bits is narrowed to 0700 rather than refused.
    if ((info.st_mode & 0777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) fail(errno);
}

}  // namespace

std::string KeychainStatus::message(std::int32_t status) {
    switch (status) {
        case success: return "No error.";
        case io: return "I/O error.";
        case param: return "One or more parameters passed to a function were not valid.";
        case authFailed: return "The user name or passphrase you entered is not correct.";
        case itemNotFound: return "The specified item could not be found in the keychain.";
        default: return "unknown error";
    }
}

KeychainError KeychainError::unexpectedStatus(std::int32_t status) {
    return KeychainError(Kind::unexpectedStatus, status,
                         "Keychain error " + std::to_string(status) + ": " +
                             KeychainStatus::message(status));
}

KeychainError KeychainError::invalidData() {
    return KeychainError(Kind::invalidData, 0, "Keychain item is not valid UTF-8 data");
}

KeychainStore::KeychainStore(std::string service_, bool useDataProtectionKeychain_,
                             std::filesystem::path root_)
    : service(std::move(service_)),
      useDataProtectionKeychain(useDataProtectionKeychain_),
      root(root_.empty() ? userDataHome() / "Orrinvale" / "Keychains" : std::move(root_)) {}

std::filesystem::path KeychainStore::itemPath(const std::string& account) const {
    return root / (useDataProtectionKeychain ? "data-protection" : "login") /
           ("s" + hex(service) + "-a" + hex(account));
}

std::optional<std::string> KeychainStore::string(const std::string& account) const {
    auto path = itemPath(account);
    // With O_NOFOLLOW, a link at the item path fails with ELOOP, which is reported as an io
    // status.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(errno);
    }
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            fail(error);
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // Bytes that are not valid UTF-8 raise invalidData rather than a status error.
    if (!isValidUTF8(bytes)) throw KeychainError::invalidData();
    return bytes;
}

void KeychainStore::set(const std::string& text, const std::string& account) const {
    auto path = itemPath(account);
    auto directory = path.parent_path();
    // The root is checked before its subfolder, so both exist, owned by this user with mode 0700,
    // before anything is written.
    ensurePrivateDirectory(root);
    ensurePrivateDirectory(directory);

    try {
        writeFileAtomically(path, text, 0600, 0700);
    } catch (const std::system_error& error) {
        // The errno inside the system_error is mapped like any other, so a failed write surfaces
        // as a KeychainError.
        fail(error.code().value());
    }
}

void KeychainStore::remove(const std::string& account) const {
    auto path = itemPath(account);
    // Removing an item that does not exist is not an error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno);
}

}  // namespace orv

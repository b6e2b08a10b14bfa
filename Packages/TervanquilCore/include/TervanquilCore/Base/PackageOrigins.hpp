#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tervanquil {

// Which installed packages are this distribution's own, from apt's records
// of where packages come from: a package counts only when an archive of the
// distribution offers exactly the installed version for the installed
// architecture, in any of apt's lists (the release's own suite, its updates,
// its security archive). An archive is the distribution's when its Release
// file names the distribution of this machine as its Origin and is signed,
// as gpgv verifies it for apt, by a key of the distribution's archive
// keyring: the Origin text alone is anyone's to write. A vendor's own .deb,
// a locally built package, a package from no archive or from a repository
// that merely calls itself the distribution's, and one whose installed
// version no archive of the distribution offers do not count.
//
// A build found so stays the distribution's while it is installed, kept in
// memory and in `remembered` across restarts, when the lists move on to a
// newer one. What cannot be known is a build that was installed, and whose
// lists moved on, before the filter first read them: no record on the
// machine says where it came from.
//
// Read once and again only when the records change (isStale), never per
// flow: only the installed packages are kept, every file read is bounded,
// and gpgv runs once per Release file, again only when that file or a
// keyring changed.
class PackageOrigins {
public:
    struct Places {
        std::filesystem::path status = "/var/lib/dpkg/status";
        std::filesystem::path lists = "/var/lib/apt/lists";
        std::filesystem::path osRelease = "/etc/os-release";
        // Where the builds found in the distribution's archive are kept
        // across restarts (a file only its owner may write); none when empty.
        std::filesystem::path remembered;
        // The distribution's archive keyrings, where its keyring package
        // puts them: "<ID>-archive-keyring.gpg" in `keyrings` and
        // "<ID>-archive-*.gpg" in `trustedParts`, removed keys excepted,
        // where ID is os-release's. A keyring counts only when root alone
        // can have put it there (TrustedFile).
        std::filesystem::path keyrings = "/usr/share/keyrings";
        std::filesystem::path trustedParts = "/etc/apt/trusted.gpg.d";
    };

    // Reading stops at these bounds. A file larger than its bound counts for
    // nothing, not for the part read.
    struct Limits {
        std::size_t maxStatusBytes = 64u << 20;
        std::size_t maxIndexFiles = 500;         // package indexes of the lists directory
        std::size_t maxIndexBytes = 512u << 20;  // per package index, decompressed
        std::size_t maxReleaseBytes = 4u << 20;
    };

    // Knows no package: nothing is the distribution's.
    PackageOrigins() = default;

    // Reads dpkg's status, the distribution's name and apt's package indexes
    // (plain, .lz4 or .gz, as apt keeps them). What cannot be read counts
    // for nothing. Writes what it found to `remembered` when that changed.
    static PackageOrigins read(const Places& places, const Limits& limits);
    static PackageOrigins read(const Places& places);

    // `package` as dpkg names its file list: "coreutils", or with the
    // architecture for a package installed once per architecture
    // ("libc6:amd64").
    bool isDistributions(std::string_view package) const;

    // The distribution's name from os-release (its ID), empty when unknown.
    const std::string& distribution() const { return distribution_; }

    // dpkg's status, the lists directory or os-release changed since the read.
    bool isStale() const;
    // Read again. A package whose installed build an earlier read found in
    // the distribution's archive (this one, or one kept in `remembered`)
    // stays the distribution's while that build stays installed, though the
    // lists no longer offer it: an update that is published but not yet
    // installed does not turn the distribution's programs, among them the
    // resolver and apt itself, into strangers.
    PackageOrigins reread() const;

private:
    static PackageOrigins read(const Places& places, const Limits& limits, const PackageOrigins* earlier);
    std::vector<std::optional<std::filesystem::file_time_type>> stamps() const;

    std::optional<Places> places_;
    Limits limits_;
    std::vector<std::optional<std::filesystem::file_time_type>> readAt_;
    std::string distribution_;
    // The distribution's packages by dpkg's list name, with the architecture
    // and version found in its archive.
    std::unordered_map<std::string, std::string> packages_;
    // gpgv's word on each Release file, by the identities of that file, its
    // detached signature and the keyrings.
    std::unordered_map<std::string, bool> signatures_;
};

} // namespace tervanquil

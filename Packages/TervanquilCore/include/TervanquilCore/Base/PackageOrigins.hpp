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
// of where packages come from: a package counts only when an archive whose
// Release file names the distribution of this machine as its Origin offers
// exactly the installed version for the installed architecture. A vendor's
// own .deb, a locally built package, a package from no archive, and one whose
// installed version no archive of the distribution offers do not count.
//
// Read once and again only when the records change (isStale), never per
// flow: only the installed packages are kept, and every file read is
// bounded.
class PackageOrigins {
public:
    struct Places {
        std::filesystem::path status = "/var/lib/dpkg/status";
        std::filesystem::path lists = "/var/lib/apt/lists";
        std::filesystem::path osRelease = "/etc/os-release";
        // Where the builds found in the distribution's archive are kept
        // across restarts (a file only its owner may write); none when empty.
        std::filesystem::path remembered;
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
};

} // namespace tervanquil

#pragma once

#include "TervanquilCore/Base/PackageOrigins.hpp"

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervanquil {

// Which Debian package installed a file, read straight from dpkg's database
// (its "<package>.list" files), so that no command runs per process.
//
// The index keeps a keyed 64-bit hash of every listed path and the package
// it came from; a lookup confirms a hit against the package's list before it
// answers, so a hash collision can never name the wrong package. The hash key
// is random per index, so nobody can aim a path at a known hash.
//
// Each package also carries whether it is the distribution's own
// (PackageOrigins), decided when the index is built.
class PackageIndex {
public:
    // The package that installed a file.
    struct Owner {
        std::string package; // without an architecture suffix such as ":amd64"
        bool distribution = false;
        bool operator==(const Owner&) const = default;
    };

    // Directories reached through a compatibility link since /usr was
    // merged: dpkg may list "/bin/ls" while the kernel reports "/usr/bin/ls".
    struct Alias {
        std::string real;   // "/usr/bin"
        std::string listed; // "/bin"
    };

    // Reading stops at these bounds; what was read by then is kept.
    struct Limits {
        std::size_t maxListFiles = 20000;
        std::size_t maxListBytes = 32u << 20; // per list file; larger ones are skipped
        std::size_t maxEntries = 2000000;
    };

    // An index that knows no package.
    PackageIndex();

    // Reads every "*.list" file of `infoDirectory` (usually
    // /var/lib/dpkg/info). A directory that cannot be read gives an empty
    // index.
    static PackageIndex build(const std::filesystem::path& infoDirectory, std::vector<Alias> aliases,
                              Limits limits);
    static PackageIndex build(const std::filesystem::path& infoDirectory, std::vector<Alias> aliases);
    // The same, with which packages are the distribution's.
    static PackageIndex build(const std::filesystem::path& infoDirectory, std::vector<Alias> aliases,
                              Limits limits, PackageOrigins origins);

    // This machine's: dpkg's database, apt's records and the merged-/usr
    // aliases; `remembered` as in PackageOrigins::Places.
    static PackageIndex ofThisMachine(const std::filesystem::path& remembered = {});

    // The aliases of this machine: each of /bin, /sbin, /lib, /lib32, /lib64
    // and /libx32 that is a link to its namesake under /usr.
    static std::vector<Alias> mergedUsrAliases(const std::filesystem::path& root = "/");

    // The package that lists `path` (without an architecture suffix such as
    // ":amd64"), else absent. Reads that package's list once to confirm.
    std::optional<std::string> owner(std::string_view path) const;
    // The same, with whether the package is the distribution's.
    std::optional<Owner> owningPackage(std::string_view path) const;

    std::size_t entryCount() const { return entries_.size(); }

    // The information directory or apt's records changed since the index
    // was built (a package was installed or removed, the lists updated).
    bool isStale() const;

    // A new index from the same directory, aliases, limits and records.
    PackageIndex rebuilt() const;

private:
    struct Entry {
        std::uint64_t hash;
        std::uint32_t package;
        bool operator<(const Entry& other) const {
            return hash != other.hash ? hash < other.hash : package < other.package;
        }
    };

    // Reads the lists while `origins` are read elsewhere, and waits for
    // them only to tell which packages are the distribution's.
    static PackageIndex build(const std::filesystem::path& infoDirectory, std::vector<Alias> aliases,
                              Limits limits, std::future<PackageOrigins> origins);
    std::uint64_t hash(std::string_view path) const;
    bool lists(std::uint32_t package, std::string_view path) const;

    std::filesystem::path infoDirectory_;
    std::vector<Alias> aliases_;
    Limits limits_;
    std::optional<std::filesystem::file_time_type> builtAt_;
    unsigned char key_[16] = {};
    std::shared_ptr<const PackageOrigins> origins_;
    struct Package {
        std::string name;
        std::filesystem::path list;
        bool distribution = false;
    };
    std::vector<Package> packages_;
    std::vector<Entry> entries_; // sorted
};

} // namespace tervanquil

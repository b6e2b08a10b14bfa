#include "TervanquilCore/Base/PackageIndex.hpp"

#include "InParallel.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <functional>
#include <stdexcept>

namespace tervanquil {
namespace {

constexpr std::string_view listSuffix = ".list";

// Calls `line` for every line of the file, reading at most `maxBytes`. False
// when the file cannot be read or is larger; the caller then throws away
// what it saw. The file goes through one buffer rather than into memory of
// its own: a start reads a thousand lists, and fresh memory costs a page
// fault a page.
bool forEachLine(const std::filesystem::path& path, std::size_t maxBytes,
                 const std::function<bool(std::string_view)>& line) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::array<char, 65536> buffer;
    std::string partial; // a line that runs over the buffer's end
    std::size_t total = 0;
    bool ok = true;
    bool more = true;
    while (more) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (total += static_cast<std::size_t>(n)) > maxBytes) {
            ok = false;
            break;
        }
        std::string_view rest(buffer.data(), static_cast<std::size_t>(n));
        if (n == 0) {
            // The last line, without its newline.
            if (!partial.empty()) line(partial);
            break;
        }
        while (more && !rest.empty()) {
            const auto end = rest.find('\n');
            if (end == std::string_view::npos) {
                partial.append(rest);
                break;
            }
            if (partial.empty()) {
                more = line(rest.substr(0, end));
            } else {
                partial.append(rest.substr(0, end));
                more = line(partial);
                partial.clear();
            }
            rest.remove_prefix(end + 1);
        }
    }
    ::close(fd);
    return ok;
}

std::optional<std::filesystem::file_time_type> modificationTime(const std::filesystem::path& path) {
    std::error_code error;
    auto time = std::filesystem::last_write_time(path, error);
    if (error) return std::nullopt;
    return time;
}

} // namespace

PackageIndex::PackageIndex() {
    if (sodium_init() < 0) throw std::runtime_error("The system's random source is not available.");
    crypto_shorthash_keygen(key_);
}

std::uint64_t PackageIndex::hash(std::string_view path) const {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(path.data()), path.size(), key_);
    std::uint64_t value = 0;
    for (unsigned char byte : out) value = (value << 8) | byte;
    return value;
}

PackageIndex PackageIndex::build(const std::filesystem::path& infoDirectory, std::vector<Alias> aliases) {
    return build(infoDirectory, std::move(aliases), Limits{});
}

PackageIndex PackageIndex::build(const std::filesystem::path& infoDirectory, std::vector<Alias> aliases,
                                 Limits limits) {
    return build(infoDirectory, std::move(aliases), limits, PackageOrigins());
}

PackageIndex PackageIndex::ofThisMachine(const std::filesystem::path& remembered) {
    PackageOrigins::Places places;
    places.remembered = remembered;
    // apt's records are read beside dpkg's lists: neither needs the other
    // until each list's package is told the distribution's or not.
    return build("/var/lib/dpkg/info", mergedUsrAliases(), Limits{},
                 std::async(std::launch::async, [places] { return PackageOrigins::read(places); }));
}

PackageIndex PackageIndex::build(const std::filesystem::path& infoDirectory, std::vector<Alias> aliases,
                                 Limits limits, PackageOrigins origins) {
    std::promise<PackageOrigins> known;
    known.set_value(std::move(origins));
    return build(infoDirectory, std::move(aliases), limits, known.get_future());
}

PackageIndex PackageIndex::build(const std::filesystem::path& infoDirectory, std::vector<Alias> aliases,
                                 Limits limits, std::future<PackageOrigins> origins) {
    PackageIndex index;
    index.infoDirectory_ = infoDirectory;
    index.aliases_ = std::move(aliases);
    index.limits_ = limits;
    // Taken before reading, so a package installed meanwhile shows as stale.
    index.builtAt_ = modificationTime(infoDirectory);

    std::vector<std::filesystem::path> lists;
    std::error_code error;
    for (std::filesystem::directory_iterator it(infoDirectory, error), end; !error && it != end;
         it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.size() <= listSuffix.size() || !name.ends_with(listSuffix)) continue;
        if (lists.size() >= limits.maxListFiles) break;
        lists.push_back(it->path());
    }
    std::sort(lists.begin(), lists.end());

    // The lists are read by a few threads at once; what they found is
    // taken in the lists' order, as one reading after the other would take
    // it. Once the bound on entries is reached no thread reads further; a
    // list so cut short while lists behind it were read is read again when
    // its turn comes, so the bound keeps the same lists either way.
    struct Listed {
        bool read = false;
        bool cut = false;
        std::vector<std::uint64_t> hashes;
    };
    std::vector<Listed> listed(lists.size());
    const auto readList = [&](std::size_t i, const std::function<bool()>& full) {
        Listed& found = listed[i];
        found.hashes.clear();
        found.cut = full();
        if (found.cut) return;
        found.read = forEachLine(lists[i], limits.maxListBytes, [&](std::string_view line) {
            if (full()) {
                found.cut = true;
                return false;
            }
            if (line.empty() || line.front() != '/') return true;
            found.hashes.push_back(index.hash(line));
            return true;
        });
    };
    std::atomic<std::size_t> hashed{0};
    parallel::forEachIndex(lists.size(), parallel::readers, [&](std::size_t i) {
        readList(i, [&] { return hashed.fetch_add(1) >= limits.maxEntries; });
    });

    std::size_t hashes = 0;
    for (const auto& list : listed) hashes += list.hashes.size();
    index.entries_.reserve(std::min(hashes, limits.maxEntries));
    // The package as dpkg names its list: with the architecture where it
    // may be installed once per architecture.
    const auto listName = [](const std::filesystem::path& list) {
        std::string name = list.filename().string();
        name.resize(name.size() - listSuffix.size());
        return name;
    };
    for (std::size_t i = 0; i < lists.size() && index.entries_.size() < limits.maxEntries; ++i) {
        Listed& list = listed[i];
        if (list.cut) readList(i, [&] { return index.entries_.size() + list.hashes.size() >= limits.maxEntries; });
        if (!list.read) continue;
        std::string name = listName(lists[i]);
        const auto package = static_cast<std::uint32_t>(index.packages_.size());
        // Lists read again before this one may have left it less room.
        if (const std::size_t room = limits.maxEntries - index.entries_.size(); list.hashes.size() >= room) {
            list.hashes.resize(room);
            list.cut = true;
        }
        for (const std::uint64_t hash : list.hashes) index.entries_.push_back({hash, package});
        list.hashes = {};
        if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
        index.packages_.push_back({name, lists[i], false});
        if (list.cut) break;
    }
    std::sort(index.entries_.begin(), index.entries_.end());
    index.entries_.erase(std::unique(index.entries_.begin(), index.entries_.end(),
                                     [](const Entry& a, const Entry& b) {
                                         return a.hash == b.hash && a.package == b.package;
                                     }),
                         index.entries_.end());
    index.entries_.shrink_to_fit();
    // The archives' word comes last: the 50 MB of a distribution's indexes
    // take longer to read than the lists, which are filed meanwhile.
    PackageOrigins distribution = origins.get();
    for (std::size_t i = 0; i < index.packages_.size(); ++i)
        index.packages_[i].distribution = distribution.isDistributions(listName(index.packages_[i].list));
    index.origins_ = std::make_shared<const PackageOrigins>(std::move(distribution));
    return index;
}

std::vector<PackageIndex::Alias> PackageIndex::mergedUsrAliases(const std::filesystem::path& root) {
    std::vector<Alias> aliases;
    for (const char* name : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(root / name, error);
        if (error) continue;
        std::string text = target.string();
        if (text == std::string("usr/") + name || text == std::string("/usr/") + name) {
            aliases.push_back({std::string("/usr/") + name, std::string("/") + name});
        }
    }
    return aliases;
}

bool PackageIndex::lists(std::uint32_t package, std::string_view path) const {
    bool found = false;
    const bool read = forEachLine(packages_[package].list, limits_.maxListBytes, [&](std::string_view line) {
        found = line == path;
        return !found;
    });
    return read && found;
}

std::optional<std::string> PackageIndex::owner(std::string_view path) const {
    auto found = owningPackage(path);
    if (!found) return std::nullopt;
    return std::move(found->package);
}

std::optional<PackageIndex::Owner> PackageIndex::owningPackage(std::string_view path) const {
    const auto listedAs = [&](std::string_view form) -> std::optional<Owner> {
        std::uint64_t wanted = hash(form);
        auto range = std::equal_range(entries_.begin(), entries_.end(), Entry{wanted, 0},
                                      [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
        for (auto it = range.first; it != range.second; ++it) {
            if (lists(it->package, form)) return Owner{packages_[it->package].name, packages_[it->package].distribution};
        }
        return std::nullopt;
    };
    // Asked for every program's first connection, and mostly of a path no
    // alias leads to: the path is looked up as it is, and a form through an
    // alias is written only where one does.
    if (auto found = listedAs(path)) return found;
    for (const auto& alias : aliases_) {
        if (path.starts_with(alias.real) && path.size() > alias.real.size() && path[alias.real.size()] == '/') {
            if (auto found = listedAs(alias.listed + std::string(path.substr(alias.real.size())))) return found;
        }
    }
    return std::nullopt;
}

bool PackageIndex::isStale() const {
    if (origins_ && origins_->isStale()) return true;
    if (infoDirectory_.empty()) return false;
    return modificationTime(infoDirectory_) != builtAt_;
}

PackageIndex PackageIndex::rebuilt() const {
    if (!origins_) return build(infoDirectory_, aliases_, limits_);
    if (!origins_->isStale()) return build(infoDirectory_, aliases_, limits_, *origins_);
    return build(infoDirectory_, aliases_, limits_,
                 std::async(std::launch::async, [origins = origins_] { return origins->reread(); }));
}

} // namespace tervanquil

#include "TervanquilCore/Base/PackageIndex.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <stdexcept>

namespace tervanquil {
namespace {

constexpr std::string_view listSuffix = ".list";

// Calls `line` for every line of the file, reading at most `maxBytes`. False
// when the file cannot be read or is larger.
bool forEachLine(const std::filesystem::path& path, std::size_t maxBytes,
                 const std::function<bool(std::string_view)>& line) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::string contents;
    std::array<char, 65536> buffer;
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { ok = false; break; }
        if (n == 0) break;
        if (contents.size() + static_cast<std::size_t>(n) > maxBytes) { ok = false; break; }
        contents.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return false;
    std::string_view rest = contents;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view text = rest.substr(0, end);
        if (!line(text)) break;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return true;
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
    return build("/var/lib/dpkg/info", mergedUsrAliases(), Limits{}, PackageOrigins::read(places));
}

PackageIndex PackageIndex::build(const std::filesystem::path& infoDirectory, std::vector<Alias> aliases,
                                 Limits limits, PackageOrigins origins) {
    PackageIndex index;
    index.origins_ = std::make_shared<const PackageOrigins>(std::move(origins));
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

    for (const auto& list : lists) {
        if (index.entries_.size() >= limits.maxEntries) break;
        std::string name = list.filename().string();
        name.resize(name.size() - listSuffix.size());
        auto package = static_cast<std::uint32_t>(index.packages_.size());
        std::size_t before = index.entries_.size();
        bool read = forEachLine(list, limits.maxListBytes, [&](std::string_view line) {
            if (index.entries_.size() >= limits.maxEntries) return false;
            if (line.empty() || line.front() != '/') return true;
            index.entries_.push_back({index.hash(line), package});
            return true;
        });
        if (!read) {
            index.entries_.resize(before);
            continue;
        }
        const bool distribution = index.origins_->isDistributions(name);
        if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
        index.packages_.push_back({name, list, distribution});
    }
    std::sort(index.entries_.begin(), index.entries_.end());
    index.entries_.erase(std::unique(index.entries_.begin(), index.entries_.end(),
                                     [](const Entry& a, const Entry& b) {
                                         return a.hash == b.hash && a.package == b.package;
                                     }),
                         index.entries_.end());
    index.entries_.shrink_to_fit();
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
    forEachLine(packages_[package].list, limits_.maxListBytes, [&](std::string_view line) {
        found = line == path;
        return !found;
    });
    return found;
}

std::optional<std::string> PackageIndex::owner(std::string_view path) const {
    auto found = owningPackage(path);
    if (!found) return std::nullopt;
    return std::move(found->package);
}

std::optional<PackageIndex::Owner> PackageIndex::owningPackage(std::string_view path) const {
    std::vector<std::string> forms{std::string(path)};
    for (const auto& alias : aliases_) {
        if (path.starts_with(alias.real) && path.size() > alias.real.size() && path[alias.real.size()] == '/') {
            forms.push_back(alias.listed + std::string(path.substr(alias.real.size())));
        }
    }
    for (const auto& form : forms) {
        std::uint64_t wanted = hash(form);
        auto range = std::equal_range(entries_.begin(), entries_.end(), Entry{wanted, 0},
                                      [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
        for (auto it = range.first; it != range.second; ++it) {
            if (lists(it->package, form)) return Owner{packages_[it->package].name, packages_[it->package].distribution};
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
    return build(infoDirectory_, aliases_, limits_, origins_->isStale() ? origins_->reread() : *origins_);
}

} // namespace tervanquil

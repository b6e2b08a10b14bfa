#include "TervanquilCore/Base/PackageOrigins.hpp"

#include "OrvCore/FileIO.hpp"

#include <fcntl.h>
#include <lz4frame.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <system_error>
#include <unordered_map>

namespace tervanquil {
namespace {

namespace fs = std::filesystem;

using Chunk = std::function<void(std::string_view)>;

// A descriptor closed when it goes out of scope.
struct File {
    int fd = -1;
    explicit File(const fs::path& path) {
        // Links are followed: /etc/os-release is one, into /usr/lib.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status;
        // apt's and dpkg's records are files that only their owner writes; one
        // that anyone may write tells nothing.
        if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & S_IWOTH))) {
            ::close(fd);
            fd = -1;
        }
    }
    ~File() {
        if (fd >= 0) ::close(fd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
};

// Calls `raw` with the file's bytes as they are on disk until the end or
// until `failed` is set; false on a read error.
bool readRaw(int fd, const Chunk& raw, const bool& failed) {
    std::array<char, 65536> buffer;
    while (!failed) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        raw(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return true;
}

bool inflateGzip(int fd, const Chunk& out, bool& failed) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;
    std::array<char, 65536> output;
    bool ended = false;
    bool read = readRaw(fd, [&](std::string_view in) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        stream.avail_in = static_cast<uInt>(in.size());
        while (stream.avail_in > 0 && !failed) {
            // Members of a multi-member file follow each other.
            if (ended) {
                inflateReset(&stream);
                ended = false;
            }
            stream.next_out = reinterpret_cast<Bytef*>(output.data());
            stream.avail_out = static_cast<uInt>(output.size());
            int result = inflate(&stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) failed = true;
            out(std::string_view(output.data(), output.size() - stream.avail_out));
            if (result == Z_STREAM_END) ended = true;
            if (result == Z_BUF_ERROR && stream.avail_out != 0) break;
        }
    }, failed);
    inflateEnd(&stream);
    return read && ended;
}

bool decompressLz4(int fd, const Chunk& out, bool& failed) {
    LZ4F_dctx* context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) return false;
    std::array<char, 65536> output;
    std::size_t hint = 1;
    bool read = readRaw(fd, [&](std::string_view in) {
        const char* next = in.data();
        std::size_t left = in.size();
        while (left > 0 && !failed) {
            std::size_t produced = output.size();
            std::size_t consumed = left;
            hint = LZ4F_decompress(context, output.data(), &produced, next, &consumed, nullptr);
            if (LZ4F_isError(hint)) {
                failed = true;
                return;
            }
            out(std::string_view(output.data(), produced));
            next += consumed;
            left -= consumed;
        }
        // Output still held in the context after the input ran out. Asked
        // without input, the context tells what it wants next, which is no
        // word on whether a frame ended: `hint` keeps the last real answer.
        while (!failed) {
            std::size_t produced = output.size();
            std::size_t consumed = 0;
            if (LZ4F_isError(LZ4F_decompress(context, output.data(), &produced, next, &consumed, nullptr)))
                failed = true;
            if (produced == 0) break;
            out(std::string_view(output.data(), produced));
        }
    }, failed);
    LZ4F_freeDecompressionContext(context);
    // A hint of zero: the last frame ended where the file did.
    return read && hint == 0;
}

// Calls `line` for every line of the file, decompressed by its suffix as apt
// keeps indexes. False when the file cannot be read, is damaged, or holds
// more than `maxBytes`; the caller then throws away what it saw.
bool forEachLine(const fs::path& path, std::size_t maxBytes, const std::function<void(std::string_view)>& line) {
    File file(path);
    if (file.fd < 0) return false;
    std::string partial;
    std::size_t total = 0;
    bool failed = false;
    const Chunk lines = [&](std::string_view bytes) {
        if (failed) return;
        total += bytes.size();
        if (total > maxBytes) {
            failed = true;
            return;
        }
        while (!bytes.empty()) {
            auto end = bytes.find('\n');
            if (end == std::string_view::npos) {
                partial.append(bytes);
                return;
            }
            if (partial.empty()) {
                line(bytes.substr(0, end));
            } else {
                partial.append(bytes.substr(0, end));
                line(partial);
                partial.clear();
            }
            bytes.remove_prefix(end + 1);
        }
    };
    const std::string name = path.filename().string();
    bool complete = name.ends_with(".lz4")  ? decompressLz4(file.fd, lines, failed)
                    : name.ends_with(".gz") ? inflateGzip(file.fd, lines, failed)
                                            : readRaw(file.fd, lines, failed);
    if (!complete || failed) return false;
    if (!partial.empty()) line(partial);
    return true;
}

// The value of a "Name: value" line, if the line holds that field.
std::optional<std::string_view> field(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') return std::nullopt;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
    return value;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// The distribution's names, lower-cased, from os-release: its ID and NAME.
std::vector<std::string> distributionNames(const fs::path& osRelease, std::size_t maxBytes) {
    std::vector<std::string> names(2);
    forEachLine(osRelease, maxBytes, [&](std::string_view line) {
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string_view key = i == 0 ? "ID=" : "NAME=";
            if (!line.starts_with(key)) continue;
            std::string_view value = line.substr(key.size());
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            names[i] = lowered(value);
        }
    });
    std::erase_if(names, [](const std::string& name) { return name.empty(); });
    return names;
}

// The Origin of an archive's Release or InRelease file (the first paragraph,
// after the signature's armour when there is one).
std::string releaseOrigin(const fs::path& release, std::size_t maxBytes) {
    std::string origin;
    bool armour = false, body = false, done = false;
    bool first = true;
    forEachLine(release, maxBytes, [&](std::string_view line) {
        if (done) return;
        if (first && line.starts_with("-----BEGIN PGP SIGNED MESSAGE-----")) {
            first = false;
            armour = true;
            return;
        }
        first = false;
        if (armour && !body) {
            // The armour's headers end at the first empty line.
            if (line.empty() || line == "\r") body = true;
            return;
        }
        if (line.empty() || line == "\r" || line.starts_with("-----BEGIN PGP SIGNATURE-----")) {
            done = true;
            return;
        }
        if (auto value = field(line, "Origin")) origin = *value;
    });
    return origin;
}

constexpr std::string_view indexSuffixes[] = {"_Packages", "_Packages.lz4", "_Packages.gz"};

// The part of an index's name before "Packages": "host_path_dists_suite_main_binary-amd64_".
std::optional<std::string> indexStem(const std::string& name) {
    for (std::string_view suffix : indexSuffixes) {
        if (name.size() > suffix.size() && name.ends_with(suffix))
            return name.substr(0, name.size() - suffix.size() + 1);
    }
    return std::nullopt;
}

// The Release file of the archive an index belongs to. apt names both after
// the archive's address: the index adds the component and architecture
// behind the suite ("…_dists_bookworm_main_binary-amd64_Packages" beside
// "…_dists_bookworm_InRelease"); a flat archive's index sits beside its
// Release under the same stem. A suite may hold "/" (written "_"), so every
// stem from the shortest on is tried.
std::optional<fs::path> releaseOf(const fs::path& lists, const std::string& stem) {
    std::vector<std::string> stems;
    constexpr std::string_view dists = "_dists_";
    if (auto at = stem.find(dists); at != std::string::npos) {
        for (auto cut = stem.find('_', at + dists.size()); cut != std::string::npos; cut = stem.find('_', cut + 1))
            stems.push_back(stem.substr(0, cut + 1));
    } else {
        stems.push_back(stem);
    }
    for (const auto& candidate : stems) {
        for (const char* name : {"InRelease", "Release"}) {
            std::error_code error;
            fs::path path = lists / (candidate + name);
            if (fs::is_regular_file(fs::symlink_status(path, error))) return path;
        }
    }
    return std::nullopt;
}

struct Installed {
    std::string architecture;
    std::string version;
    std::string listName;
};

// The installed packages by name, from dpkg's status.
std::unordered_map<std::string, std::vector<Installed>> installedPackages(const fs::path& status,
                                                                          std::size_t maxBytes) {
    std::unordered_map<std::string, std::vector<Installed>> installed;
    std::string name, architecture, version, multiArch;
    bool isInstalled = false;
    const auto end = [&] {
        if (isInstalled && !name.empty() && !version.empty() && !architecture.empty()) {
            // dpkg names the file list with the architecture only for a
            // package that may be installed once per architecture.
            std::string list = multiArch == "same" ? name + ":" + architecture : name;
            installed[name].push_back({architecture, version, std::move(list)});
        }
        name.clear();
        architecture.clear();
        version.clear();
        multiArch.clear();
        isInstalled = false;
    };
    bool read = forEachLine(status, maxBytes, [&](std::string_view line) {
        if (line.empty()) return end();
        if (auto value = field(line, "Package")) name = *value;
        else if (auto value = field(line, "Architecture")) architecture = *value;
        else if (auto value = field(line, "Version")) version = *value;
        else if (auto value = field(line, "Multi-Arch")) multiArch = *value;
        // "want ok status": only a package whose files are all in place.
        else if (auto value = field(line, "Status")) isInstalled = value->ends_with(" ok installed");
    });
    if (!read) return {};
    end();
    return installed;
}

std::optional<fs::file_time_type> modificationTime(const fs::path& path) {
    std::error_code error;
    auto time = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    return time;
}

} // namespace

PackageOrigins PackageOrigins::read(const Places& places) {
    return read(places, Limits{});
}

PackageOrigins PackageOrigins::read(const Places& places, const Limits& limits) {
    return read(places, limits, nullptr);
}

PackageOrigins PackageOrigins::read(const Places& places, const Limits& limits, const PackageOrigins* earlier) {
    PackageOrigins origins;
    origins.places_ = places;
    origins.limits_ = limits;
    // Taken before reading, so a change made meanwhile shows as stale.
    origins.readAt_ = origins.stamps();

    const auto names = distributionNames(places.osRelease, limits.maxReleaseBytes);
    if (names.empty()) return origins;
    origins.distribution_ = names.front();
    const auto installed = installedPackages(places.status, limits.maxStatusBytes);
    if (installed.empty()) return origins;

    std::vector<std::pair<std::string, std::string>> indexes; // file name, stem
    std::error_code error;
    for (fs::directory_iterator it(places.lists, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        auto stem = indexStem(name);
        if (!stem) continue;
        if (indexes.size() >= limits.maxIndexFiles) break;
        indexes.emplace_back(std::move(name), std::move(*stem));
    }
    std::sort(indexes.begin(), indexes.end());

    std::unordered_map<std::string, bool> distributionRelease; // by Release path
    for (const auto& [name, stem] : indexes) {
        auto release = releaseOf(places.lists, stem);
        if (!release) continue;
        auto known = distributionRelease.find(release->string());
        if (known == distributionRelease.end()) {
            const std::string origin = lowered(releaseOrigin(*release, limits.maxReleaseBytes));
            const bool ours = !origin.empty() && std::find(names.begin(), names.end(), origin) != names.end();
            known = distributionRelease.emplace(release->string(), ours).first;
        }
        if (!known->second) continue;

        std::vector<const Installed*> offered;
        std::string package, architecture, version;
        const auto end = [&] {
            if (auto it = installed.find(package); it != installed.end()) {
                for (const auto& instance : it->second) {
                    if (instance.version == version && instance.architecture == architecture)
                        offered.push_back(&instance);
                }
            }
            package.clear();
            architecture.clear();
            version.clear();
        };
        bool read = forEachLine(places.lists / name, limits.maxIndexBytes, [&](std::string_view line) {
            if (line.empty()) return end();
            if (auto value = field(line, "Package")) package = *value;
            else if (auto value = field(line, "Architecture")) architecture = *value;
            else if (auto value = field(line, "Version")) version = *value;
        });
        if (!read) continue;
        end();
        for (const Installed* instance : offered)
            origins.packages_.insert_or_assign(instance->listName, instance->architecture + ' ' + instance->version);
    }
    // The distribution drops a version from its lists once it has published
    // the next; until the update is installed, the installed build is still
    // the one seen in its archive before.
    std::unordered_map<std::string, std::string> remembered;
    if (!places.remembered.empty()) {
        forEachLine(places.remembered, limits.maxReleaseBytes, [&](std::string_view line) {
            auto space = line.find(' ');
            if (space != std::string_view::npos) remembered.emplace(line.substr(0, space), line.substr(space + 1));
        });
    }
    const auto keep = [&](const std::unordered_map<std::string, std::string>& seen) {
        for (const auto& [name, instances] : installed) {
            for (const auto& instance : instances) {
                auto found = seen.find(instance.listName);
                if (found != seen.end() && found->second == instance.architecture + ' ' + instance.version)
                    origins.packages_.try_emplace(instance.listName, found->second);
            }
        }
    };
    if (earlier && earlier->distribution_ == origins.distribution_) keep(earlier->packages_);
    keep(remembered);
    if (!places.remembered.empty() && origins.packages_ != remembered) {
        std::vector<std::string> lines;
        for (const auto& [name, build] : origins.packages_) lines.push_back(name + ' ' + build + '\n');
        std::sort(lines.begin(), lines.end());
        std::string bytes;
        for (const auto& line : lines) bytes += line;
        try {
            orv::writeFileAtomically(places.remembered, bytes, 0600, 0700);
        } catch (const std::system_error&) {
            // Kept in memory all the same; the next read tries again.
        }
    }
    return origins;
}

bool PackageOrigins::isDistributions(std::string_view package) const {
    return packages_.contains(std::string(package));
}

std::vector<std::optional<fs::file_time_type>> PackageOrigins::stamps() const {
    if (!places_) return {};
    return {modificationTime(places_->status), modificationTime(places_->lists), modificationTime(places_->osRelease)};
}

bool PackageOrigins::isStale() const {
    return places_ && stamps() != readAt_;
}

PackageOrigins PackageOrigins::reread() const {
    if (!places_) return {};
    return read(*places_, limits_, this);
}

} // namespace tervanquil

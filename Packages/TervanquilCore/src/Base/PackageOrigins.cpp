#include "TervanquilCore/Base/PackageOrigins.hpp"

#include "OrvCore/FileIO.hpp"
#include "OrvCore/ProcessRunner.hpp"

#include "TervanquilCore/Base/TrustedFile.hpp"

#include "InParallel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <fcntl.h>
#include <lz4frame.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <functional>
#include <future>
#include <map>
#include <system_error>
#include <unordered_map>
#include <utility>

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
// after the signature's armour when there is one). An InRelease says only
// what its signature covers: one that does not begin with the signed
// message says nothing.
std::string releaseOrigin(const fs::path& release, std::size_t maxBytes) {
    std::string origin;
    bool armour = false, body = false, done = false;
    bool first = true;
    const bool signedInline = release.filename().string().ends_with("InRelease");
    forEachLine(release, maxBytes, [&](std::string_view line) {
        if (done) return;
        if (first && line.starts_with("-----BEGIN PGP SIGNED MESSAGE-----")) {
            first = false;
            armour = true;
            return;
        }
        if (first && signedInline) done = true;
        first = false;
        if (done) return;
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

// A keyring vouches only when root alone can have put it in place: the file
// and every folder above it root's and writable by no one else. gpgv then
// reads it by the same path, which no one else can change meanwhile.
bool trustworthyFile(const fs::path& path) {
    return TrustedFile::open(path, 0).trusted();
}

constexpr std::size_t maxKeyrings = 64;

// The distribution's archive keyrings, as its keyring package installs
// them (debian-archive-keyring: /usr/share/keyrings/debian-archive-keyring.gpg
// and /etc/apt/trusted.gpg.d/debian-archive-*); the keys it has removed
// never count. Armoured parts (.asc) are left out: gpgv reads only binary
// keyrings, and the package puts the same keys in its binary keyring.
std::vector<fs::path> archiveKeyrings(const PackageOrigins::Places& places, const std::string& distribution) {
    std::vector<fs::path> found;
    if (distribution.empty() || distribution.find_first_of("/ ") != std::string::npos) return found;
    const fs::path keyring = places.keyrings / (distribution + "-archive-keyring.gpg");
    if (trustworthyFile(keyring)) found.push_back(keyring);
    std::vector<fs::path> parts;
    const std::string prefix = distribution + "-archive-";
    std::error_code error;
    for (fs::directory_iterator it(places.trustedParts, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".gpg") || name.find("removed") != std::string::npos) continue;
        if (parts.size() >= maxKeyrings) break;
        if (trustworthyFile(it->path())) parts.push_back(it->path());
    }
    std::sort(parts.begin(), parts.end());
    found.insert(found.end(), parts.begin(), parts.end());
    return found;
}

// The files as they are now: a file replaced or changed in place gives
// another text. Nothing when one of them is missing.
std::optional<std::string> identityOf(const std::vector<fs::path>& files) {
    std::string identity;
    for (const auto& file : files) {
        struct stat status;
        if (::stat(file.c_str(), &status) != 0) return std::nullopt;
        for (auto part : {static_cast<long long>(status.st_dev), static_cast<long long>(status.st_ino),
                          static_cast<long long>(status.st_size), static_cast<long long>(status.st_mtim.tv_sec),
                          static_cast<long long>(status.st_mtim.tv_nsec), static_cast<long long>(status.st_ctim.tv_sec),
                          static_cast<long long>(status.st_ctim.tv_nsec)})
            identity += std::to_string(part) + ' ';
        identity += file.string();
        identity += '\0';
    }
    return identity;
}

// gpgv's status lines read as apt reads them: a signature counts when it
// is good (GOODSIG: by a key of the keyrings, neither expired nor revoked)
// and made over a SHA-2 digest (VALIDSIG's hash algorithm: 8 to 11), and
// any bad signature spoils the file. A signature by a key the keyrings lack
// is no signature.
bool goodSignature(std::string_view status) {
    constexpr std::string_view prefix = "[GNUPG:] ";
    bool good = false, goodHere = false;
    while (!status.empty()) {
        const auto end = status.find('\n');
        std::string_view line = status.substr(0, end);
        status.remove_prefix(end == std::string_view::npos ? status.size() : end + 1);
        if (!line.starts_with(prefix)) continue;
        line.remove_prefix(prefix.size());
        const auto keyword = line.substr(0, line.find(' '));
        if (keyword == "BADSIG") return false;
        if (keyword == "NEWSIG") goodHere = false;
        else if (keyword == "GOODSIG") goodHere = true;
        else if (keyword == "VALIDSIG" && goodHere) {
            // VALIDSIG fingerprint date timestamp expiry version reserved
            // public-key-algorithm hash-algorithm ...
            std::string_view rest = line;
            std::string_view field;
            for (int i = 0; i <= 8 && !rest.empty(); ++i) {
                const auto space = rest.find(' ');
                field = rest.substr(0, space);
                rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
            }
            int hash = 0;
            const auto [at, error] = std::from_chars(field.data(), field.data() + field.size(), hash);
            if (error == std::errc() && at == field.data() + field.size() && hash >= 8 && hash <= 11) good = true;
            goodHere = false;
        }
    }
    return good;
}

constexpr const char* gpgvPath = "/usr/bin/gpgv";
constexpr double gpgvTimeout = 20;

// Whether a key of the keyrings signed the Release file (an InRelease, or a
// Release with its Release.gpg beside it), as gpgv verifies it for apt. gpgv
// runs with arguments of our own and no shell, with nothing of this
// process's environment, and no home of its own: only the keyrings named
// count.
bool signedBy(const std::vector<fs::path>& keyrings, const fs::path& release, const std::optional<fs::path>& signature) {
    if (keyrings.empty()) return false;
    std::vector<std::string> arguments{"--homedir", "/nonexistent/tervanquil-gpgv", "--status-fd", "1"};
    for (const auto& keyring : keyrings) arguments.insert(arguments.end(), {"--keyring", keyring.string()});
    arguments.push_back("--");
    if (signature) arguments.push_back(signature->string());
    arguments.push_back(release.string());
    asio::io_context io;
    auto run = asio::co_spawn(io,
                              orv::ProcessRunner::run(gpgvPath, std::move(arguments),
                                                      std::map<std::string, std::string>{{"LC_ALL", "C"}},
                                                      gpgvTimeout, 1 << 20),
                              asio::use_future);
    io.run();
    try {
        const auto output = run.get();
        return !output.timedOut && goodSignature(output.standardOutput);
    } catch (const std::exception&) {
        // No gpgv: nothing can be verified, so nothing counts.
        return false;
    }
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

constexpr std::string_view rememberedHeader = "# builds found in archives signed by the distribution's keyring";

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

    // Each archive's Release is checked once, the gpgv runs side by side
    // and beside the reading of dpkg's status: a start waits for the
    // slowest of them, not for their sum.
    struct Archive {
        std::optional<std::string> identity; // of the Release, its signature and the keyrings
        fs::path release;
        std::optional<fs::path> signature;
        bool ours = false;
    };
    const auto keyrings = archiveKeyrings(places, origins.distribution_);
    std::map<std::string, Archive> archives; // by Release path
    std::vector<const Archive*> archiveOf(indexes.size(), nullptr);
    std::vector<Archive*> unverified;
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        auto release = releaseOf(places.lists, indexes[i].second);
        if (!release) continue;
        auto [known, added] = archives.try_emplace(release->string());
        archiveOf[i] = &known->second;
        if (!added) continue;
        const std::string origin = lowered(releaseOrigin(*release, limits.maxReleaseBytes));
        if (origin.empty() || std::find(names.begin(), names.end(), origin) == names.end()) continue;
        std::optional<fs::path> signature;
        if (!release->filename().string().ends_with("InRelease")) signature = release->string() + ".gpg";
        std::vector<fs::path> files{*release};
        if (signature) files.push_back(*signature);
        files.insert(files.end(), keyrings.begin(), keyrings.end());
        // gpgv's word stands while none of the files changed.
        Archive& archive = known->second;
        archive.identity = identityOf(files);
        if (!archive.identity) continue;
        if (earlier) {
            if (auto before = earlier->signatures_.find(*archive.identity); before != earlier->signatures_.end()) {
                archive.ours = before->second;
                continue;
            }
        }
        archive.release = *release;
        archive.signature = signature;
        unverified.push_back(&archive);
    }
    auto verifying = std::async(std::launch::async, [&] {
        parallel::forEachIndex(unverified.size(), parallel::readers, [&](std::size_t i) {
            unverified[i]->ours = signedBy(keyrings, unverified[i]->release, unverified[i]->signature);
        });
    });
    const auto installed = installedPackages(places.status, limits.maxStatusBytes);

    // The installed builds each index of an archive that says it is the
    // distribution's offers, the indexes read side by side and while gpgv
    // still checks their archives; only those it vouches for count, taken
    // in the indexes' order, as one reading after the other would take them.
    using Offered = std::vector<const Installed*>;
    std::vector<std::pair<fs::path, const Archive*>> candidates;
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        if (archiveOf[i] && archiveOf[i]->identity) candidates.emplace_back(places.lists / indexes[i].first, archiveOf[i]);
    }
    std::vector<std::optional<Offered>> offers(installed.empty() ? 0 : candidates.size());
    parallel::forEachIndex(offers.size(), parallel::readers, [&](std::size_t i) {
        Offered offered;
        std::string package, architecture, version;
        // A distribution offers tens of thousands of packages, a machine
        // has a thousand or two installed: the rest of a paragraph whose
        // package is not installed is passed over unread.
        const std::vector<Installed>* instances = nullptr;
        bool passOver = false;
        const auto end = [&] {
            if (instances) {
                for (const auto& instance : *instances) {
                    if (instance.version == version && instance.architecture == architecture)
                        offered.push_back(&instance);
                }
            }
            instances = nullptr;
            passOver = false;
            architecture.clear();
            version.clear();
        };
        bool read = forEachLine(candidates[i].first, limits.maxIndexBytes, [&](std::string_view line) {
            if (line.empty()) return end();
            if (passOver) return;
            if (auto value = field(line, "Package")) {
                package = *value;
                const auto it = installed.find(package);
                instances = it == installed.end() ? nullptr : &it->second;
                passOver = !instances;
            } else if (auto value = field(line, "Architecture")) architecture = *value;
            else if (auto value = field(line, "Version")) version = *value;
        });
        if (!read) return;
        end();
        offers[i] = std::move(offered);
    });
    verifying.get();
    for (const auto& [path, archive] : archives) {
        if (archive.identity) origins.signatures_.emplace(*archive.identity, archive.ours);
    }
    for (std::size_t i = 0; i < offers.size(); ++i) {
        if (!offers[i] || !candidates[i].second->ours) continue;
        for (const Installed* instance : *offers[i])
            origins.packages_.insert_or_assign(instance->listName, instance->architecture + ' ' + instance->version);
    }
    if (installed.empty()) return origins;
    // The distribution drops a version from its lists once it has published
    // the next; until the update is installed, the installed build is still
    // the one seen in its archive before. A memory without its first line
    // was written before archives had to be signed by the distribution's
    // keyring: it counts for nothing.
    std::unordered_map<std::string, std::string> remembered;
    bool current = false;
    if (!places.remembered.empty()) {
        bool first = true;
        forEachLine(places.remembered, limits.maxReleaseBytes, [&](std::string_view line) {
            if (std::exchange(first, false)) {
                current = line == rememberedHeader;
                return;
            }
            auto space = line.find(' ');
            if (current && space != std::string_view::npos)
                remembered.emplace(line.substr(0, space), line.substr(space + 1));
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
    if (!places.remembered.empty() && (!current || origins.packages_ != remembered)) {
        std::vector<std::string> lines;
        for (const auto& [name, build] : origins.packages_) lines.push_back(name + ' ' + build + '\n');
        std::sort(lines.begin(), lines.end());
        std::string bytes = std::string(rememberedHeader) + '\n';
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

#include "Filter/ProcessInspector.hpp"

#include "ProcFS.hpp"

#include <TervanquilCore/Base/PlatformProgram.hpp>

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/openat2.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace tervanquil {
namespace {

constexpr std::string_view deletedMark = " (deleted)";

// The file at a path in the filter's own mount namespace.
std::optional<struct stat> statusAt(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return status;
}

// Opens `path` (relative) from `root` as if `root` were the root: its links
// lead no higher, and /proc's links that lead wherever the one who follows
// them stands (/proc/self/root, a descriptor's) are not followed.
int openInRoot(int root, const char* path) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    for (int tries = 0;; ++tries) {
        const int fd = static_cast<int>(::syscall(SYS_openat2, root, path, &how, sizeof how));
        // EAGAIN: a rename raced a "..": looked up again.
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR) || tries == 3) return fd;
    }
}

// The machine's root directory as its first process has it, where the
// filter's mount namespace is another (a service's private /tmp and /dev);
// -1 where they are one, or where that root cannot be reached or looked up
// from safely (a kernel before 5.6, a system call filter without
// openat2()): paths are then looked up here.
int openMachineRoot() {
    struct stat own, machine;
    if (::stat("/proc/self/ns/mnt", &own) == 0 && ::stat("/proc/1/ns/mnt", &machine) == 0 &&
        own.st_dev == machine.st_dev && own.st_ino == machine.st_ino)
        return -1;
    const int root = ::open("/proc/1/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return -1;
    const int itself = openInRoot(root, ".");
    if (itself < 0) {
        ::close(root);
        return -1;
    }
    ::close(itself);
    return root;
}

constexpr long btrfsMagic = 0x9123683e;

// Whether the file the kernel recorded (its superblock's device) is the
// file /proc shows the process running. Mostly the two name it alike; on
// btrfs stat() names a subvolume's own device instead, so there the inode
// must agree and the recorded device must be a btrfs mount here (not, say,
// a FUSE file system a user chose inode numbers on).
bool runsRecordedFile(const ExecutableId& recorded, const struct stat& running, const ProcFS::Directory& process) {
    if (ExecutableId::of(running) == recorded) return true;
    if (recorded.inode != static_cast<std::uint64_t>(running.st_ino)) return false;
    if (process.executableFileSystem() != btrfsMagic) return false;
    return ProcFS::fileSystemOf(static_cast<dev_t>(recorded.device)) == std::optional<std::string>("btrfs");
}

// The paths looked up since a thread's inspector began sharing checks, with
// what was found there.
struct SharedChecks {
    const ProcessInspector* inspector = nullptr;
    std::vector<std::pair<std::string, std::optional<struct stat>>> found;
};
thread_local SharedChecks sharedChecks;

// A flow source's batch holds a few programs at most; past this many paths
// the rest are looked up each time.
constexpr std::size_t sharedPaths = 16;

// The flow reader's last wait on an inspector's loader watches (waited()),
// and the batches it read since (shareChecks()).
struct Waits {
    const ProcessInspector* inspector = nullptr;
    int batches = 0;
};
thread_local Waits waits;

// Reads every event the folder watch holds; false when it cannot be read.
bool drainFolderWatch(int watch) {
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t got = ::read(watch, events, sizeof events);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && errno == EAGAIN;
    }
}

// The program interpreter an ELF executable names (PT_INTERP), for this
// machine's own word size.
std::optional<std::string> interpreterOf(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> found;
    ElfW(Ehdr) header;
    if (::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_phentsize == sizeof(ElfW(Phdr))) {
        for (unsigned i = 0; i < header.e_phnum && i < 64 && !found; ++i) {
            ElfW(Phdr) segment;
            const off_t at = static_cast<off_t>(header.e_phoff + i * sizeof segment);
            if (::pread(fd, &segment, sizeof segment, at) != static_cast<ssize_t>(sizeof segment)) break;
            if (segment.p_type != PT_INTERP || segment.p_filesz < 2 || segment.p_filesz > 4096) continue;
            std::string text(segment.p_filesz, '\0');
            if (::pread(fd, text.data(), text.size(), static_cast<off_t>(segment.p_offset)) ==
                static_cast<ssize_t>(text.size())) {
                text.resize(std::strlen(text.c_str()));
                found = std::move(text);
            }
        }
    }
    ::close(fd);
    return found;
}

// The folders whose entries decide which file a path names: its own, and
// where it is a link, those of the links it leads through (on Debian
// /lib64/ld-linux-x86-64.so.2 leads into /lib/x86_64-linux-gnu).
std::vector<std::string> foldersOf(const std::string& path) {
    std::vector<std::string> folders;
    std::filesystem::path at(path);
    for (int hop = 0; hop < 8; ++hop) {
        folders.push_back(at.parent_path().string());
        std::error_code error;
        const auto target = std::filesystem::read_symlink(at, error);
        if (error) break;
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    return folders;
}

// Every change that can put another file at a path of the folder, or take
// the folder itself away.
constexpr std::uint32_t folderChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

ProcessIdentity unknownProcess() {
    ProcessIdentity identity;
    identity.pid = 0;
    identity.path = "unknown";
    return identity;
}

} // namespace

ProcessInspector::ProcessInspector()
    : ProcessInspector(std::make_shared<PackageIndex>(PackageIndex::ofThisMachine())) {}

ProcessInspector::Loaders ProcessInspector::findLoaders(const std::vector<std::string>& places, bool ownInterpreter) {
    Loaders loaders;
    const auto add = [&](const std::string& path) {
        const auto status = statusAt(path);
        if (!status || !S_ISREG(status->st_mode)) return;
        if (std::find(loaders.paths.begin(), loaders.paths.end(), path) == loaders.paths.end())
            loaders.paths.push_back(path);
        const auto file = ExecutableId::of(*status);
        for (const auto& loader : loaders.files)
            if (loader.file == file) return;
        loaders.files.push_back({file, path});
    };
    if (ownInterpreter) {
        if (auto own = interpreterOf("/proc/self/exe")) add(*own);
    }
    std::vector<std::string> folders = places;
    if (folders.empty()) {
        folders = {"/lib", "/lib64", "/lib32", "/libx32", "/usr/lib", "/usr/lib64", "/usr/lib32", "/usr/libx32"};
        // The architecture folders: /usr/lib/x86_64-linux-gnu and the like.
        for (const char* parent : {"/lib", "/usr/lib"}) {
            if (DIR* folder = ::opendir(parent)) {
                while (const dirent* entry = ::readdir(folder)) {
                    const std::string_view name = entry->d_name;
                    if (name.find("-linux") != std::string_view::npos)
                        folders.push_back(std::string(parent) + "/" + entry->d_name);
                }
                ::closedir(folder);
            }
        }
    }
    for (const auto& path : folders) {
        DIR* folder = ::opendir(path.c_str());
        if (!folder) continue;
        while (const dirent* entry = ::readdir(folder)) {
            const std::string_view name = entry->d_name;
            if (name.starts_with("ld-") && name.find(".so") != std::string_view::npos) add(path + "/" + entry->d_name);
        }
        ::closedir(folder);
    }
    return loaders;
}

std::vector<ProcessInspector::Loader> ProcessInspector::loadersOfThisMachine() { return findLoaders({}, true).files; }

void ProcessInspector::lookForLoaders() {
    auto found = findLoaders(loaderFolders_, loaderFolders_.empty());
    loaders_.withLock([&](Loaders& loaders) {
        loaders.paths = std::move(found.paths);
        // A path found just now may lie in a folder not watched yet: watched
        // first, then looked at, so no change falls between the two.
        watchLoaderFolders(loaders);
        takeInLoaderPaths(loaders);
    });
}

void ProcessInspector::watchLoaderFolders(Loaders& loaders) {
    if (loaders.watch < 0) loaders.watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (loaders.mounts < 0) loaders.mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (loaders.changes < 0 && loaders.watch >= 0 && loaders.mounts >= 0) {
        // A change before the mount table joins is taken in by the look at
        // the paths that follows every call of this.
        int changes = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event folders{}, mounts{};
        folders.events = EPOLLIN;
        // The mount table is always readable; a change is a priority event.
        mounts.events = EPOLLPRI;
        if (changes >= 0 && (::epoll_ctl(changes, EPOLL_CTL_ADD, loaders.watch, &folders) != 0 ||
                             ::epoll_ctl(changes, EPOLL_CTL_ADD, loaders.mounts, &mounts) != 0)) {
            ::close(changes);
            changes = -1;
        }
        loaders.changes = changes;
    }
    loaders.watching = loaders.changes >= 0 && !loaders.failed;
    for (const auto& path : loaders.paths) {
        for (const auto& folder : foldersOf(path)) {
            // Watched already: the same watch. A folder that cannot be
            // watched leaves every check to look at the paths themselves.
            if (loaders.watching && ::inotify_add_watch(loaders.watch, folder.c_str(), folderChanges) < 0)
                loaders.watching = false;
        }
    }
}

std::vector<ExecutableId> ProcessInspector::takeInLoaderPaths(Loaders& loaders) {
    std::vector<ExecutableId> added;
    for (const auto& path : loaders.paths) {
        const auto status = statusAt(path);
        if (!status || !S_ISREG(status->st_mode)) continue;
        const auto file = ExecutableId::of(*status);
        // The files at the paths now go last, so the limit forgets the
        // files the loaders were before, never one they are; each keeps the
        // path it was first found at.
        const auto listed = std::find_if(loaders.files.begin(), loaders.files.end(),
                                         [&](const Loader& old) { return old.file == file; });
        if (listed == loaders.files.end()) {
            loaders.files.push_back({file, path});
            added.push_back(file);
        } else {
            std::rotate(listed, listed + 1, loaders.files.end());
        }
    }
    if (loaders.files.size() > loaderFilesLimit)
        loaders.files.erase(loaders.files.begin(),
                            loaders.files.begin() + static_cast<long>(loaders.files.size() - loaderFilesLimit));
    return added;
}

void ProcessInspector::stopWatching(Loaders& loaders) {
    // Watches that cannot be read say nothing: from now on the paths are
    // looked at each time, and the watches wake no wait.
    loaders.failed = true;
    loaders.watching = false;
    ::epoll_ctl(loaders.changes, EPOLL_CTL_DEL, loaders.watch, nullptr);
    ::epoll_ctl(loaders.changes, EPOLL_CTL_DEL, loaders.mounts, nullptr);
}

bool ProcessInspector::changeTold(Loaders& loaders) {
    epoll_event told[2];
    int count;
    do {
        count = ::epoll_wait(loaders.changes, told, 2, 0);
    } while (count < 0 && errno == EINTR);
    if (count < 0 || (count > 0 && !drainFolderWatch(loaders.watch))) stopWatching(loaders);
    return count != 0;
}

int ProcessInspector::loaderChanges() const {
    return loaders_.withLock([](const Loaders& loaders) { return loaders.watching ? loaders.changes : -1; });
}

void ProcessInspector::waited(bool changed) {
    waits.inspector = this;
    waits.batches = 0;
    if (!changed) return;
    // The mount table's change was taken by the wait itself (a poll tells
    // of the changes since the last); what the folder watch holds is read
    // here, or it would wake every wait.
    loaders_.withLock([](Loaders& loaders) {
        loaders.changed = true;
        if (loaders.watching && !drainFolderWatch(loaders.watch)) stopWatching(loaders);
    });
}

void ProcessInspector::lookAtLoaderPaths(bool now) const {
    // The flows of the first batch the reader reads after a wait rest on
    // the wait, which told of every change before it.
    const bool toldByWait = waits.inspector == this && waits.batches <= 1;
    const auto added = loaders_.withLock([&](Loaders& loaders) -> std::vector<ExecutableId> {
        // An update renames a new loader over the old one's path, and every
        // process run through it from then on runs the new file; root may
        // bind another file over a loader's path, which changes no entry
        // of a folder but the mount table. What is at the paths is looked
        // at again only when either told of a change.
        if (loaders.watching && !now && !loaders.changed) {
            const bool told = !toldByWait && changeTold(loaders);
            if (!told && loaders.watching) return {};
        }
        loaders.changed = false;
        // A folder removed and made anew (or a link now leading elsewhere)
        // is watched anew before the paths are looked at.
        if (loaders.watching) watchLoaderFolders(loaders);
        return takeInLoaderPaths(loaders);
    });
    // A file known as a program before it was found to be a loader (found at
    // a loader's path just before a mount put it there) is one no longer.
    if (!added.empty()) {
        executables_.withLock([&](auto& known) {
            for (const auto& file : added)
                std::erase_if(known, [&](const auto& entry) { return entry.first == file || entry.second.file == file; });
        });
    }
}

std::optional<ProcessInspector::Loader> ProcessInspector::loaderOf(const ExecutableId& file) const {
    return loaders_.withLock([&](const Loaders& loaders) -> std::optional<Loader> {
        for (const auto& loader : loaders.files)
            if (loader.file == file) return loader;
        return std::nullopt;
    });
}

std::optional<ProcessInspector::Loader> ProcessInspector::newLoaderAt(const ExecutableId& file,
                                                                      const std::string& path) const {
    // The watches tell the reader of a change at its next wait: a file put
    // at a loader's path in the moment since is a loader all the same.
    const bool loaderPath = loaders_.withLock([&](const Loaders& loaders) {
        return std::find(loaders.paths.begin(), loaders.paths.end(), path) != loaders.paths.end();
    });
    if (!loaderPath) return std::nullopt;
    lookAtLoaderPaths(true);
    return loaderOf(file);
}

ProcessIdentity ProcessInspector::loadedBy(const Loader& loader, pid_t pid, std::uint32_t startTime) const {
    ProcessIdentity identity;
    identity.pid = pid;
    std::optional<std::string> loaded;
    ProcFS::Directory process(pid);
    // Only while the process still runs the loader: one that ran another
    // file since maps that file's program.
    const auto running = process.isOpen() && process.startTime() == startTime ? process.executableStatus()
                                                                               : std::nullopt;
    if (running && ExecutableId::of(*running) == loader.file) {
        if (auto maps = process.maps(mapsLimit)) loaded = ProcFS::loadedProgram(*maps, loader.file.inode);
    }
    // No package and no check of the file at the path: nothing of it is
    // more than the process's own word.
    identity.path = loaded.value_or(loader.path) + std::string(loadedNotVerified);
    return identity;
}

ProcessInspector::ProcessInspector(std::shared_ptr<const PackageIndex> packages)
    : ProcessInspector(std::move(packages), {}) {}

ProcessInspector::ProcessInspector(std::shared_ptr<const PackageIndex> packages, std::vector<std::string> loaderFolders)
    : loaderFolders_(std::move(loaderFolders)),
      machineRoot_(openMachineRoot()),
      loaders_(findLoaders(loaderFolders_, loaderFolders_.empty())),
      packages_(std::move(packages)),
      cache_({}),
      executables_({}) {
    // The paths were looked at before their folders were watched: looked at
    // again, so no update in between is missed.
    loaders_.withLock([&](Loaders& loaders) {
        watchLoaderFolders(loaders);
        takeInLoaderPaths(loaders);
    });
}

ProcessInspector::~ProcessInspector() {
    loaders_.withLock([](Loaders& loaders) {
        if (loaders.changes >= 0) ::close(loaders.changes);
        if (loaders.watch >= 0) ::close(loaders.watch);
        if (loaders.mounts >= 0) ::close(loaders.mounts);
    });
    if (machineRoot_ >= 0) ::close(machineRoot_);
    if (waits.inspector == this) waits.inspector = nullptr;
    endSharedChecks();
}

ProcessIdentity ProcessInspector::identity(std::optional<std::span<const std::uint8_t>> token) {
    if (!token) return unknownProcess();
    return identity(AuditToken::fromBytes(*token));
}

ProcessIdentity ProcessInspector::identity(const std::optional<AuditToken>& token) {
    if (!token) return unknownProcess();
    const bool recorded = token->executable().known();
    if (recorded) {
        if (auto known = fromKnownExecutable(*token)) return std::move(*known);
    }
    auto cached = cache_.withLock([&](auto& cache) -> std::optional<ProcessIdentity> {
        auto it = cache.find(*token);
        if (it == cache.end()) return std::nullopt;
        return it->second;
    });
    if (cached) return *cached;

    bool cacheable = false;
    ProcessIdentity found = inspect(*token, cacheable);
    if (!cacheable) return found;
    cache_.withLock([&](auto& cache) {
        // Emptied whole rather than trimmed: no bookkeeping per entry.
        if (cache.size() > cacheLimit) cache.clear();
        cache.insert_or_assign(*token, found);
    });
    return found;
}

std::optional<ProcessIdentity> ProcessInspector::fromKnownExecutable(const AuditToken& token) {
    const ExecutableId executable = token.executable();
    auto known = executables_.withLock([&](auto& all) -> std::optional<KnownExecutable> {
        auto it = all.find(executable);
        if (it == all.end()) return std::nullopt;
        return it->second;
    });
    if (!known) return std::nullopt;
    // The file at the path may have been replaced (an upgrade, a rename)
    // since: then the path no longer names this program.
    const auto here = knownPathStatus(known->path);
    if (!here || ExecutableId::of(*here) != known->file) {
        executables_.withLock([&](auto& all) { all.erase(executable); });
        return std::nullopt;
    }
    ProcessIdentity identity;
    identity.pid = token.pid();
    identity.path = std::move(known->path);
    const std::uint64_t generation = generation_.load();
    if (known->generation != generation) {
        addPackage(identity, [&] { return here; });
        executables_.withLock([&](auto& all) {
            if (auto it = all.find(executable); it != all.end()) {
                it->second.package = identity.signingID;
                it->second.distribution = identity.isApple;
                it->second.generation = generation;
            }
        });
    } else if (known->package && PlatformProgram::isSystemFile(*here)) {
        // The package's word stands while the file stays root's alone.
        identity.signingID = std::move(known->package);
        identity.isApple = known->distribution;
    }
    return identity;
}

void ProcessInspector::shareChecks() {
    sharedChecks.inspector = this;
    sharedChecks.found.clear();
    if (waits.inspector == this) ++waits.batches;
}

void ProcessInspector::endSharedChecks() {
    if (sharedChecks.inspector != this) return;
    sharedChecks.inspector = nullptr;
    sharedChecks.found.clear();
}

std::optional<struct stat> ProcessInspector::machineStatusAt(const std::string& path) const {
    if (machineRoot_ < 0) return statusAt(path);
    if (!path.starts_with('/')) return std::nullopt;
    const int fd = openInRoot(machineRoot_, path.c_str() + 1);
    if (fd < 0) return std::nullopt;
    struct stat status;
    const bool found = ::fstat(fd, &status) == 0;
    ::close(fd);
    if (!found) return std::nullopt;
    return status;
}

std::optional<struct stat> ProcessInspector::knownPathStatus(const std::string& path) const {
    if (sharedChecks.inspector != this) return machineStatusAt(path);
    for (const auto& [looked, status] : sharedChecks.found) {
        if (looked == path) return status;
    }
    auto status = machineStatusAt(path);
    if (sharedChecks.found.size() < sharedPaths) sharedChecks.found.emplace_back(path, status);
    return status;
}

ProcessIdentity ProcessInspector::inspect(const AuditToken& token, bool& cacheable) {
    const std::uint64_t generation = generation_.load();
    const auto recorded = token.executable().known() ? std::optional<ExecutableId>(token.executable()) : std::nullopt;
    // Once for this process: every look below asks the loaders as found now.
    lookAtLoaderPaths();
    if (recorded) {
        if (const auto loader = loaderOf(*recorded)) {
            cacheable = true;
            return loadedBy(*loader, token.pid(), token.startTime());
        }
    }
    const auto describeEither = [&](pid_t pid, std::uint32_t startTime) {
        auto found = recorded ? describeAtPath(pid, *recorded) : std::nullopt;
        return found ? found : describe(pid, startTime, recorded);
    };
    auto found = describeEither(token.pid(), token.startTime());
    // A child that connected and exited may have left its parent running
    // the same file; only the recorded file makes the parent's path count.
    if (!found && recorded && token.parentPid() > 0) found = describeEither(token.parentPid(), token.parentStartTime());
    // Helpers that left no parent behind (a grandchild, a process started
    // and left by a shell): another process may still run the file.
    if (!found && recorded) found = describeAnyRunning(*recorded);
    if (!found) {
        // Without the file, as before it was recorded, the process's id is
        // all there is; with it, the file may yet be learnt from another
        // process, so the answer is not kept.
        cacheable = !recorded;
        ProcessIdentity identity;
        identity.pid = token.pid();
        identity.path = "pid " + std::to_string(identity.pid);
        return identity;
    }
    found->identity.pid = token.pid();
    if (found->atPath && recorded) {
        // Kept by the file, for every process that runs it.
        executables_.withLock([&](auto& known) {
            if (known.size() > cacheLimit) known.clear();
            known.insert_or_assign(*recorded,
                                   KnownExecutable{found->identity.path, found->file, found->identity.signingID,
                                                   found->identity.isApple, generation});
        });
    } else {
        cacheable = true;
    }
    return std::move(found->identity);
}

std::optional<ProcessInspector::Described> ProcessInspector::describe(pid_t pid, std::uint32_t startTime,
                                                                    std::optional<ExecutableId> executable) const {
    // Everything is read through one open /proc/<pid>: if the process ends
    // and its id is taken by another, the reads fail instead of describing
    // the newcomer.
    ProcFS::Directory process(pid);
    // A different start time means the id now belongs to another process
    // than the one that opened the flow.
    if (!process.isOpen() || process.startTime() != startTime) return std::nullopt;
    const auto running = process.executableStatus();
    if (!running) return std::nullopt;
    // A process that ran another file since it reached out says nothing of
    // the program that did.
    if (executable && !runsRecordedFile(*executable, *running, process)) return std::nullopt;
    if (const auto loader = loaderOf(ExecutableId::of(*running))) {
        Described described;
        described.file = loader->file;
        described.identity = loadedBy(*loader, pid, startTime);
        return described;
    }
    auto path = process.executable();
    if (!path) return std::nullopt;

    Described described;
    described.file = ExecutableId::of(*running);
    const auto here = machineStatusAt(*path);
    described.atPath = here && ExecutableId::of(*here) == described.file;
    if (described.atPath) {
        if (const auto loader = newLoaderAt(described.file, *path)) {
            described.file = loader->file;
            described.identity = loadedBy(*loader, pid, startTime);
            described.atPath = false;
            return described;
        }
        described.identity.path = std::move(*path);
        addPackage(described.identity, [&] { return running; });
    } else {
        // The kernel's own mark for a file removed from its path says the
        // same as ours; one is enough.
        if (path->ends_with(deletedMark)) path->resize(path->size() - deletedMark.size());
        described.identity.path = *path + std::string(notTheFileAtPath);
    }
    return described;
}

std::optional<ProcessInspector::Described> ProcessInspector::describeAtPath(pid_t pid,
                                                                          const ExecutableId& executable) const {
    // Whichever process has the id by now, and whatever it did since, the
    // path counts only when the file there is the recorded one: one link
    // read and one stat(), on the way of a program's first connection.
    // Written here: a program's first connection is the one whose every
    // step counts, and snprintf() costs more than the name it writes.
    char link[32] = "/proc/";
    char* end = std::to_chars(link + 6, link + sizeof link - 5, static_cast<int>(pid)).ptr;
    std::memcpy(end, "/exe", 5);
    std::array<char, 4096> buffer;
    const ssize_t length = ::readlink(link, buffer.data(), buffer.size());
    if (length < 1 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    const auto here = machineStatusAt(path);
    if (!here || ExecutableId::of(*here) != executable) return std::nullopt;
    // The loader is never known by its path: describe() names what it loaded.
    if (loaderOf(executable) || newLoaderAt(executable, path)) return std::nullopt;
    Described described;
    described.file = executable;
    described.atPath = true;
    described.identity.path = std::move(path);
    addPackage(described.identity, [&] { return here; });
    return described;
}

std::optional<ProcessInspector::Described> ProcessInspector::describeAnyRunning(const ExecutableId& executable) {
    // A look through every process costs about a millisecond per thousand
    // of them, on the way of the flows: at most one in a while, whoever
    // asks for it.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(scanLock_);
        if (now < nextScan_) return std::nullopt;
        nextScan_ = now + scanInterval;
    }
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<Described> found;
    std::size_t looked = 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        if (++looked > scanLimit) break;
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        ProcFS::Directory process(pid);
        const auto running = process.executableStatus();
        if (!running || !runsRecordedFile(executable, *running, process)) continue;
        const auto started = process.startTime();
        if (started && (found = describe(pid, *started, executable))) break;
    }
    ::closedir(proc);
    return found;
}

ProcessIdentity ProcessInspector::identityOfExecutable(std::int32_t pid, const std::string& path) const {
    ProcessIdentity identity;
    identity.pid = pid;
    identity.path = path;
    lookAtLoaderPaths();
    if (const auto status = statusAt(path); status && loaderOf(ExecutableId::of(*status))) {
        identity.path += std::string(loadedNotVerified);
        return identity;
    }
    addPackage(identity, [&]() -> std::optional<struct stat> {
        struct stat status;
        if (::stat(path.c_str(), &status) != 0) return std::nullopt;
        return status;
    });
    return identity;
}

void ProcessInspector::addPackage(ProcessIdentity& identity,
                                  const std::function<std::optional<struct stat>()>& statusOf) const {
    auto packages = packages_.value();
    if (auto package = PlatformProgram::vouchingPackage(*packages, identity.path, statusOf)) {
        identity.signingID = package->package;
        identity.isApple = package->distribution;
    }
}

void ProcessInspector::refreshPackages() {
    auto current = packages_.value();
    if (!current->isStale()) return;
    // A package that brought a loader at a new path (another architecture's)
    // brought it with the index.
    lookForLoaders();
    packages_.setValue(std::make_shared<PackageIndex>(current->rebuilt()));
    ++generation_;
}

std::size_t ProcessInspector::cacheSize() {
    return cache_.withLock([](auto& cache) { return cache.size(); });
}

std::size_t ProcessInspector::executablesKnown() {
    return executables_.withLock([](auto& known) { return known.size(); });
}

} // namespace tervanquil

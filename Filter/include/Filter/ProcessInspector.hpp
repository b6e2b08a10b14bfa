#pragma once

#include "Filter/AuditToken.hpp"
#include "TervanquilCore/Base/PackageIndex.hpp"

#include <OrvCore/Locked.hpp>
#include <TervanquilCore/Model/ClaimedPath.hpp>
#include <TervanquilCore/Model/ProcessIdentity.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tervanquil {

// Turns the token of a flow's process into the identity that rules match and
// the history records.
//
// On Linux the identity is what the system itself vouches for: the
// executable path from /proc, and, for an executable that root owns and
// others cannot write, the Debian package that installed it as the signing
// identifier, with the platform-vendor flag set when the package is the
// distribution's (PackageOrigins). There is never a bundle or
// team identifier: nothing a process can choose may stand in for one.
//
// A program is the file it runs, never a path's text: the path the kernel
// reports for a process is the one it has in its own mount namespace, where
// anyone may mount their own file over /usr/bin/curl. The path counts only
// when the file at that path as the machine sees it is the very file
// (device and inode) the process runs; otherwise the identity's path is
// the reported one followed by `notTheFileAtPath`: the allowances for the
// path and the package that lists it do not apply (the path's denials do,
// see claimedPath), and every view shows the mark with the name. The
// machine's view is that of its first process (/proc/1/root): the filter's
// own may differ, as its service's private /tmp does. The path is looked
// up from that root (its links lead no higher, and none of /proc's links
// that lead elsewhere for whoever follows them is followed); where that
// root cannot be reached, in the filter's own namespace.
//
// When the token carries the file the process ran as it reached out (the
// BPF program records it), the program is that file, even when the process
// is gone or runs another file by the time the flow is inspected. What was
// learnt of a file (its path, checked as above) is kept by its device and
// inode, so a new process of a known program costs one stat() of the path
// and no /proc read. A file never seen is looked for at the path the
// process shows (one link read and one stat()), then in /proc at the
// process, then at its parent (a child that connects and exits usually
// leaves a parent running the same file), then, now and then, at any
// process that runs it; when none runs it any more, the program cannot be
// known and the path is "pid N".
//
// A process whose executable is the dynamic loader (the file itself, by
// device and inode, whatever path or link it was run by) is no program of
// the loader's package: run as `ld-linux-x86-64.so.2 ./program` it runs any
// file its user likes. It gets no package, and its path is the file the
// loader mapped for it, read from the process's own mappings, followed by
// `loadedNotVerified` (the loader's own path when the process is gone): the
// loader's allowances never apply, a denial of that file's path does. The
// loader is the file at the loader's paths as it is now: an update puts a
// new file there, which a file never seen before is checked against, and
// the files the loaders were before stay loaders for the processes that
// still run them. The files at the paths are looked at again only once an
// entry of a folder the paths lead through has changed (an inotify watch)
// or the mount table has (a file bound over a loader's path changes no
// folder); where no watch can be had, each time. A file that becomes a
// loader is forgotten as a program. Both watches are asked before a file
// never seen is described (one call), unless the flow reader waits on them
// with its queues (loaderChanges(), waited()): then its wait has told of
// every change before it, and the first batch it reads after it costs no
// call at all. A process found running the file at a loader's path is a
// loader's whatever the watches said, so a change in the moment between
// the wait and the read names no program either.
class ProcessInspector {
public:
    static constexpr std::size_t cacheLimit = 4000;
    static constexpr std::string_view notTheFileAtPath = tervanquil::notTheFileAtPath;
    static constexpr std::string_view loadedNotVerified = tervanquil::loadedNotVerified;
    // The part of a process's mapping table read to name what the loader loaded.
    static constexpr std::size_t mapsLimit = 1u << 20;
    static constexpr std::chrono::milliseconds scanInterval{250};
    static constexpr std::size_t scanLimit = 32768;

    // Reads dpkg's database of this machine once.
    ProcessInspector();
    explicit ProcessInspector(std::shared_ptr<const PackageIndex> packages);
    // With the loaders looked for in `loaderFolders` only, instead of this
    // machine's library folders.
    ProcessInspector(std::shared_ptr<const PackageIndex> packages, std::vector<std::string> loaderFolders);
    ProcessInspector(const ProcessInspector&) = delete;
    ProcessInspector& operator=(const ProcessInspector&) = delete;
    ~ProcessInspector();

    // A token of another length than 32 bytes, or none, gives pid 0 and the
    // path "unknown", and is not cached.
    ProcessIdentity identity(std::optional<std::span<const std::uint8_t>> token);
    ProcessIdentity identity(const std::optional<AuditToken>& token);

    // The identity of an executable named by a flow file (the simulated
    // source): its package, if any, with the given process id. Not cached.
    ProcessIdentity identityOfExecutable(std::int32_t pid, const std::string& path) const;

    // Reads dpkg's database again when a package was installed or removed
    // since it was last read, and looks for the loaders again with it.
    // Safe to call while flows are inspected.
    void refreshPackages();

    // Until endSharedChecks() or the next call on the same thread, each path
    // of a known executable is looked up once on this thread, and the file
    // found there serves every flow identified meanwhile. Call it only once
    // every flow those identities are for was sent: the look-up then comes
    // after each of them, as a look-up of its own would. Other threads look
    // each time.
    void shareChecks();
    void endSharedChecks();

    // Readable once a change may have put another file at a loader's path;
    // -1 where nothing watches them (then every look is made anew). A flow
    // reader may wait on it beside its queues and call waited() on the same
    // thread after each wait, telling whether it was readable: the flows it
    // then reads up to its first shareChecks() rest on that wait, later
    // batches on a look of their own. Not to be read from.
    int loaderChanges() const;
    void waited(bool changed);

    std::size_t cacheSize();
    // Executables whose path is known.
    std::size_t executablesKnown();

    // The dynamic loaders of this machine, as stat() names their files: the
    // program interpreter of the filter's own executable and every
    // ld-*.so* in the library folders (and their architecture folders).
    struct Loader {
        ExecutableId file;
        std::string path;
    };
    static std::vector<Loader> loadersOfThisMachine();

private:
    // The loaders' files, and every path one was found at, with the watch on
    // the folders those paths lead through.
    struct Loaders {
        std::vector<Loader> files;
        std::vector<std::string> paths;
        int watch = -1;
        // The mount table, which tells poll() of each change to it.
        int mounts = -1;
        // Both of them, ready when either tells of a change (epoll).
        int changes = -1;
        // Every folder and the mounts are watched: no change there, no other
        // file at the paths.
        bool watching = false;
        // A change was told (to a wait of the flow reader's, or a look of
        // another thread's) and the paths are not looked at since.
        bool changed = false;
        // The watches could not be read once: never trusted again.
        bool failed = false;
    };
    // Each update of the loader leaves one more file behind while processes
    // run it: past this many, the oldest are forgotten.
    static constexpr std::size_t loaderFilesLimit = 64;
    static Loaders findLoaders(const std::vector<std::string>& folders, bool ownInterpreter);
    void lookForLoaders();
    // Watches the folders of every path; should one fail, `watching` is
    // false.
    static void watchLoaderFolders(Loaders& loaders);
    // Lists the files at the paths now as loaders; those not listed before.
    static std::vector<ExecutableId> takeInLoaderPaths(Loaders& loaders);
    // Whether the watches tell of a change; what they told is taken from
    // them. `watching` is false once they cannot be read.
    static bool changeTold(Loaders& loaders);
    static void stopWatching(Loaders& loaders);
    // Takes in the files at the paths if a folder or the mounts changed
    // since the last look; once for each file never seen, before loaderOf()
    // is asked. With `now`, whatever the watches say.
    void lookAtLoaderPaths(bool now = false) const;
    std::optional<Loader> loaderOf(const ExecutableId& file) const;
    // Where a process that shows `path` runs `file`, the file there: the
    // loader it is when `path` is a loader's, though no watch told yet of
    // the change that put it there.
    std::optional<Loader> newLoaderAt(const ExecutableId& file, const std::string& path) const;
    // A process running the loader, named by what it loaded; `process`
    // must be the one the flow is for.
    ProcessIdentity loadedBy(const Loader& loader, pid_t pid, std::uint32_t startTime) const;

    // What a process running `executable` is called: its path when the file
    // there is that executable, else the marked path; from the running
    // process in `process`, or nothing when it does not run that file.
    struct Described {
        ProcessIdentity identity;
        ExecutableId file; // as stat() names it
        bool atPath = false;
    };
    std::optional<Described> describe(pid_t pid, std::uint32_t startTime, std::optional<ExecutableId> executable) const;
    // The recorded file at the path a process shows, without the process's
    // own details; nothing when the file there is another (a file replaced
    // or removed since, a path of another mount namespace, or a file system
    // whose stat() names another device than the kernel recorded: those
    // take describe()).
    std::optional<Described> describeAtPath(pid_t pid, const ExecutableId& executable) const;
    // Any living process that runs the file; at most one look through
    // /proc every `scanInterval`, of at most `scanLimit` processes.
    std::optional<Described> describeAnyRunning(const ExecutableId& executable);
    // From /proc; `cacheable` says whether the answer may be kept by token.
    ProcessIdentity inspect(const AuditToken& token, bool& cacheable);
    std::optional<ProcessIdentity> fromKnownExecutable(const AuditToken& token);
    // The file at a path a process shows, as the machine sees it.
    std::optional<struct stat> machineStatusAt(const std::string& path) const;
    // The file at a known executable's path now, or as this thread's shared
    // checks found it (shareChecks()).
    std::optional<struct stat> knownPathStatus(const std::string& path) const;
    // Fills the signing identifier and platform flag from the package index;
    // `statusOf` gives the executable's status, asked only when needed.
    void addPackage(ProcessIdentity& identity, const std::function<std::optional<struct stat>()>& statusOf) const;

    // Empty: this machine's library folders and the filter's own
    // interpreter.
    const std::vector<std::string> loaderFolders_;
    // The machine's root directory (O_PATH), where the filter's mount
    // namespace is another than the machine's; else -1, and paths are
    // looked up here.
    int machineRoot_ = -1;
    // Grown when a folder changed (lookAtLoaderPaths() is const to its
    // callers).
    mutable orv::Locked<Loaders> loaders_;
    orv::Locked<std::shared_ptr<const PackageIndex>> packages_;
    // Identities by token, for tokens without the executable and for
    // processes that are not the file at their path.
    orv::Locked<std::unordered_map<AuditToken, ProcessIdentity>> cache_;
    // What is known of an executable: its path, checked to name that file
    // when learnt, and the package that vouched for it then, under the
    // package index of that generation.
    struct KnownExecutable {
        std::string path;
        ExecutableId file; // as stat() names it, which may differ from the kernel's record
        std::optional<std::string> package;
        bool distribution = false; // the package is the distribution's own
        std::uint64_t generation = 0;
    };
    // Mutable: a file found to be a loader is taken out wherever it is.
    mutable orv::Locked<std::unordered_map<ExecutableId, KnownExecutable>> executables_;
    // Counts the package indexes read: a file learnt under an older one has
    // its package asked again.
    std::atomic<std::uint64_t> generation_{0};
    std::mutex scanLock_;
    std::chrono::steady_clock::time_point nextScan_{};
};

} // namespace tervanquil

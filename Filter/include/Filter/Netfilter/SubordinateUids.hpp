#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tervanquil::netfilter {

// A span of uids, both ends included.
struct UidRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;

    bool contains(std::uint32_t uid) const { return uid >= first && uid <= last; }
    bool operator==(const UidRange&) const = default;
    auto operator<=>(const UidRange&) const = default;
};

// The subordinate uid ranges of a /etc/subuid text ("owner:first:count"
// lines), each with the index of its owner among the owners in order of
// first appearance, and the owner as written (a user name or a uid). A
// range that holds root, runs past the last uid or is written wrong is left
// out.
struct SubordinateRange {
    UidRange uids;
    std::size_t owner = 0;
    std::string ownerName;
};
std::vector<SubordinateRange> subordinateRanges(std::string_view text);

// Of the users a /etc/passwd text names, the uid of each of `wanted`, as
// the first well-formed line for that name says; the names are views into
// `wanted`.
std::unordered_map<std::string_view, std::uint32_t> uidsOfUsers(std::string_view passwd,
                                                                 const std::unordered_set<std::string_view>& wanted);

// Which uids act as one person: an owner's own uid and every subordinate
// range /etc/subuid grants it, which newuidmap lets that owner map into a
// user namespace of its own (`useradd` gives every new user 65,536 of
// them). A user can run processes under each of those uids, so what must
// hold per user (a share of the busy filter, places of the service) is
// counted per owner: its own uid and all its ranges are one account, the
// owner's uid. An owner is written by name, found in /etc/passwd, or by
// uid. The users file is read, not the system's user lookup, which may ask
// a directory over the network and so wait on the very filter that asks:
// the ranges of an owner that file does not know (nor a number names) are
// still one account, the first uid of its first range, apart from the
// owner's own uid. Root is never counted with anyone: ranges root owns are
// an account apart. A uid in no range is its own.
//
// Ranges may overlap or nest: a uid in the ranges of several owners counts
// with the owner the file names first (the order of first appearance), in
// every range that holds it, so a range nested in another never leaves the
// outer range's uids past it on their own. An owner's own uid is always
// its own account, whatever range holds it. Built in one sort and one sweep
// over the ranges' ends: O(n log n) for n ranges, however they overlap.
class UidAccounts {
public:
    UidAccounts() = default;
    // `ownerUids[i]`: the uid of owner i of `ranges`, where the users file
    // or the owner's number gives one.
    UidAccounts(const std::vector<SubordinateRange>& ranges, const std::vector<std::optional<std::uint32_t>>& ownerUids);

    // What `uid` is counted as: its owner's uid, the uid itself when it is
    // in no range or an owner's own.
    std::uint32_t accountOf(std::uint32_t uid) const;
    // The uids counted as `account` (as accountOf() gave it): its owner's
    // own uid and ranges, or the uid alone; in order, apart.
    std::vector<UidRange> uidsOf(std::uint32_t account) const;

private:
    struct Piece {
        UidRange uids;
        std::uint32_t account = 0;
    };
    // Apart from one another, by their first uid.
    std::vector<Piece> pieces_;
    // The same, by account and then first uid.
    std::vector<Piece> byAccount_;
    // The owners' own uids, sorted.
    std::vector<std::uint32_t> owners_;
};

// The accounts of /etc/subuid and /etc/passwd, one table for every thread
// that counts by them (the flow reader, the DNS reader, the service), and
// who is an administrator. A lookup never reads a file: the table is built
// on a thread of its own (watch()) and swapped in whole, so a user who has
// /etc/passwd rewritten (chfn on their own entry) costs no deciding thread
// its time. The thread waits on the files' folders (inotify: the tools
// replace these files by rename) and looks only when one of the files
// changed; where it cannot watch, it looks once a second. Looks come no
// closer together than 20 times what the last one took, and at most 5 s
// apart, so a user who rewrites their entry over and over costs the filter
// a twentieth of one thread at most. A changed file is read again;
// /etc/passwd only for the owners /etc/subuid names, and not at all while
// it names none; the table is built again only when the ranges or an
// owner's uid changed. Each is read as it comes, up to a cap (16 MiB of
// ranges, a line for each of half a million users; 64 MiB of users,
// scanned, never held).
//
// A file that is not there holds nothing (no ranges, or no owner found by
// name). A file replaced by rename while it is read was read whole (the
// new one is read at the next look); one written in place while it is read
// is read again, up to three times. A read that fails (a file that cannot
// be opened or read, is not a plain file, is over its cap, or keeps
// changing while it is read) changes nothing: the last table built stays,
// and the files are tried again at the next look. Failing open would split
// a person's uids into accounts of their own, each with its own share.
// Until a first table is built every uid is its own account.
class SubordinateUids {
public:
    explicit SubordinateUids(std::filesystem::path file = "/etc/subuid", std::filesystem::path users = "/etc/passwd",
                             std::size_t largestFile = 16u << 20, std::size_t largestUsers = 64u << 20);
    ~SubordinateUids();
    SubordinateUids(const SubordinateUids&) = delete;
    SubordinateUids& operator=(const SubordinateUids&) = delete;

    std::uint32_t accountOf(std::uint32_t uid) const;
    std::vector<UidRange> uidsOf(std::uint32_t account) const;

    // Before watch(): who is an administrator is kept too, as `find` (one
    // pass over the system's users, SystemUsers::administrators) says at
    // each look where the users file or `groups` changed, so that asking
    // costs a lookup in memory and never a scan of the users file. A user
    // only a network directory knows is seen at the next local change.
    void findAdministrators(std::function<std::vector<std::uint32_t>()> find,
                            std::filesystem::path groups = "/etc/group");
    // Root, or an administrator as the last look found (nobody before).
    bool isAdministrator(std::uint32_t uid) const;

    // Looks at the files and, where one changed, reads them again: whether
    // the table stands as it was, was swapped for a new one, or a read
    // failed and the last table stays.
    enum class Look { unchanged, swapped, kept };
    Look reread();
    // Calls reread() now, and then each time a file changes, on a thread
    // of its own until destroyed.
    void watch();

private:
    Look rereadAccounts();
    void rereadAdministrators();
    void follow(std::stop_token stop);

    std::filesystem::path file_;
    std::filesystem::path users_;
    std::filesystem::path groups_;
    std::size_t largestFile_, largestUsers_;
    std::function<std::vector<std::uint32_t>()> findAdministrators_;
    // The watcher's (or whoever calls reread()): the files as last read,
    // and the owners' uids the table was built with.
    std::optional<struct stat> seen_;
    std::optional<struct stat> usersSeen_;
    std::vector<std::optional<std::uint32_t>> ownerUids_;
    bool read_ = false;
    std::optional<struct stat> administratorsUsersSeen_;
    std::optional<struct stat> groupsSeen_;
    bool administratorsRead_ = false;
    std::chrono::steady_clock::duration lastLook_{};

    mutable std::mutex lock_;
    std::shared_ptr<const UidAccounts> table_;
    std::vector<std::uint32_t> administrators_;

    int stopEvent_ = -1;
    std::jthread watcher_;
};

} // namespace tervanquil::netfilter

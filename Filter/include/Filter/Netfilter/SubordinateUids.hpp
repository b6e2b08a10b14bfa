#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The uid of each user a /etc/passwd text names, as the first well-formed
// line for that name says; the names are views into the text.
std::unordered_map<std::string_view, std::uint32_t> uidsOfUsers(std::string_view passwd);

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
// an account apart. A uid in no range is its own. Only root writes the
// files, so no user can add to the accounts it holds. They are looked at
// again a second after they were last, and read again only when one
// changed. One thread's alone.
class SubordinateUids {
public:
    explicit SubordinateUids(std::filesystem::path file = "/etc/subuid",
                             std::filesystem::path users = "/etc/passwd");

    // What `uid` is counted as at uptime `now`: its owner's uid, the uid
    // itself when it is in no range or an owner's own.
    std::uint32_t accountOf(std::uint32_t uid, double now);
    // The uids counted as `account` (as accountOf() gave it): its owner's
    // own uid and ranges, or the uid alone; in order, apart.
    std::vector<UidRange> uidsOf(std::uint32_t account) const;

private:
    // Whether `file` is not as `seen` last, which it then is.
    static bool changed(const std::filesystem::path& file, std::optional<struct stat>& seen);
    void reread();

    std::filesystem::path file_;
    std::filesystem::path users_;
    std::optional<struct stat> seen_;
    std::optional<struct stat> usersSeen_;
    double nextLook_ = -1;
    // Sorted by their first uid, each with the account it counts as.
    struct Entry {
        UidRange uids;
        std::uint32_t account = 0;
    };
    std::vector<Entry> ranges_;
    // The owners' own uids, sorted: each its own account, whatever range
    // it may lie in.
    std::vector<std::uint32_t> owners_;
};

} // namespace tervanquil::netfilter

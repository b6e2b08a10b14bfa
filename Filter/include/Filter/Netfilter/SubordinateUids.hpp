#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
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
// first appearance. A range that holds root, runs past the last uid or is
// written wrong is left out.
struct SubordinateRange {
    UidRange uids;
    std::size_t owner = 0;
};
std::vector<SubordinateRange> subordinateRanges(std::string_view text);

// Which uids act as one person: every subordinate range /etc/subuid grants
// one owner, which newuidmap lets that owner map into a user namespace of
// its own (`useradd` gives every new user 65,536 of them). A user can run
// processes under each of those uids, so what must hold per user (a share
// of the busy filter) is counted per owner of a range; a uid in no range
// is its own. Only root writes the file, so no user can add to the
// accounts it holds. The file is looked at again a second after it was
// last, and read again only when it changed. One thread's alone.
class SubordinateUids {
public:
    explicit SubordinateUids(std::filesystem::path file = "/etc/subuid");

    // What `uid` is counted as at uptime `now`: the first uid of its owner's
    // first range, or the uid itself when it is in none.
    std::uint32_t accountOf(std::uint32_t uid, double now);
    // The uids counted as `account` (as accountOf() gave it): its owner's
    // ranges, or the uid alone.
    std::vector<UidRange> uidsOf(std::uint32_t account) const;

private:
    void reread();

    std::filesystem::path file_;
    std::optional<struct stat> seen_;
    double nextLook_ = -1;
    // Sorted by their first uid, each with the account it counts as.
    struct Entry {
        UidRange uids;
        std::uint32_t account = 0;
    };
    std::vector<Entry> ranges_;
};

} // namespace tervanquil::netfilter

#include "Filter/Netfilter/SubordinateUids.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <unordered_map>

namespace tervanquil::netfilter {

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

} // namespace

std::vector<SubordinateRange> subordinateRanges(std::string_view text) {
    std::vector<SubordinateRange> ranges;
    // A line per user of the machine: each owner found in one look.
    std::unordered_map<std::string_view, std::size_t> owners;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto firstColon = line.find(':');
        const auto secondColon = firstColon == std::string_view::npos ? firstColon : line.find(':', firstColon + 1);
        if (secondColon == std::string_view::npos || firstColon == 0) continue;
        const auto owner = line.substr(0, firstColon);
        const auto first = number(line.substr(firstColon + 1, secondColon - firstColon - 1));
        const auto count = number(line.substr(secondColon + 1));
        // Uid 4294967295 is no uid; root is never counted with anyone.
        if (!first || !count || *count == 0 || *first == 0 || *first + *count - 1 > 0xfffffffeull) continue;
        const auto known = owners.try_emplace(owner, owners.size()).first->second;
        ranges.push_back({{static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(*first + *count - 1)},
                          known, std::string(owner)});
    }
    return ranges;
}

std::unordered_map<std::string_view, std::uint32_t> uidsOfUsers(std::string_view passwd) {
    std::unordered_map<std::string_view, std::uint32_t> uids;
    while (!passwd.empty()) {
        const auto end = passwd.find('\n');
        std::string_view line = passwd.substr(0, end);
        passwd.remove_prefix(end == std::string_view::npos ? passwd.size() : end + 1);
        // name:password:uid:...
        const auto firstColon = line.find(':');
        const auto secondColon = firstColon == std::string_view::npos ? firstColon : line.find(':', firstColon + 1);
        if (secondColon == std::string_view::npos || firstColon == 0) continue;
        const auto thirdColon = line.find(':', secondColon + 1);
        const auto uid = number(line.substr(secondColon + 1, thirdColon == std::string_view::npos
                                                                 ? std::string_view::npos
                                                                 : thirdColon - secondColon - 1));
        if (uid && *uid <= 0xfffffffeull) uids.try_emplace(line.substr(0, firstColon), static_cast<std::uint32_t>(*uid));
    }
    return uids;
}

namespace {

// At most `largest` bytes of a file: a line per user of the machine, and a
// larger file is not one. Read as it comes, not into a buffer of the
// largest size: the flow reader rereads these files, and clearing 16 MiB
// each time cost every new flow of that moment its share.
std::string readSome(const std::filesystem::path& path, std::streamsize largest) {
    std::ifstream file(path);
    std::string text;
    char chunk[65536];
    while (file && static_cast<std::streamsize>(text.size()) < largest) {
        file.read(chunk, std::min<std::streamsize>(sizeof chunk, largest - static_cast<std::streamsize>(text.size())));
        text.append(chunk, static_cast<std::size_t>(file.gcount()));
    }
    return text;
}

} // namespace

SubordinateUids::SubordinateUids(std::filesystem::path file, std::filesystem::path users)
    : file_(std::move(file)), users_(std::move(users)) {}

bool SubordinateUids::changed(const std::filesystem::path& file, std::optional<struct stat>& seen) {
    struct stat now {};
    if (::stat(file.c_str(), &now) != 0) {
        const bool was = seen.has_value();
        seen.reset();
        return was;
    }
    const bool same = seen && seen->st_dev == now.st_dev && seen->st_ino == now.st_ino &&
                      seen->st_size == now.st_size && seen->st_mtim.tv_sec == now.st_mtim.tv_sec &&
                      seen->st_mtim.tv_nsec == now.st_mtim.tv_nsec && seen->st_ctim.tv_sec == now.st_ctim.tv_sec &&
                      seen->st_ctim.tv_nsec == now.st_ctim.tv_nsec;
    seen = now;
    return !same;
}

void SubordinateUids::reread() {
    const bool ownersChanged = changed(file_, seen_);
    const bool usersChanged = changed(users_, usersSeen_);
    if (!ownersChanged && !usersChanged) return;
    ranges_.clear();
    owners_.clear();
    if (!seen_) return;
    const auto ranges = subordinateRanges(readSome(file_, 4 * 1024 * 1024));
    const std::string usersText = usersSeen_ ? readSome(users_, 16 * 1024 * 1024) : std::string();
    const auto users = uidsOfUsers(usersText);
    // Each owner counts as its own uid; one the users file does not know,
    // nor a number names, as the first uid of its first range. Root counts
    // with nobody: its ranges too are an account apart.
    std::vector<std::uint32_t> accountOfOwner;
    for (const auto& range : ranges) {
        if (range.owner < accountOfOwner.size()) continue;
        std::optional<std::uint32_t> uid;
        if (const auto user = users.find(range.ownerName); user != users.end()) uid = user->second;
        else if (const auto written = number(range.ownerName); written && *written <= 0xfffffffeull)
            uid = static_cast<std::uint32_t>(*written);
        if (uid && *uid != 0) {
            accountOfOwner.push_back(*uid);
            owners_.push_back(*uid);
        } else {
            accountOfOwner.push_back(range.uids.first);
        }
    }
    for (const auto& range : ranges) ranges_.push_back({range.uids, accountOfOwner[range.owner]});
    std::sort(ranges_.begin(), ranges_.end(), [](const Entry& a, const Entry& b) { return a.uids < b.uids; });
    std::sort(owners_.begin(), owners_.end());
    owners_.erase(std::unique(owners_.begin(), owners_.end()), owners_.end());
}

std::uint32_t SubordinateUids::accountOf(std::uint32_t uid, double now) {
    if (now >= nextLook_) {
        nextLook_ = now + 1.0;
        reread();
    }
    if (std::binary_search(owners_.begin(), owners_.end(), uid)) return uid;
    // The last range that starts at or below the uid.
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), uid,
                                  [](std::uint32_t value, const Entry& entry) { return value < entry.uids.first; });
    if (after == ranges_.begin()) return uid;
    const Entry& entry = *std::prev(after);
    return entry.uids.contains(uid) ? entry.account : uid;
}

std::vector<UidRange> SubordinateUids::uidsOf(std::uint32_t account) const {
    std::vector<UidRange> uids;
    if (std::binary_search(owners_.begin(), owners_.end(), account)) uids.push_back({account, account});
    for (const auto& entry : ranges_)
        if (entry.account == account) uids.push_back(entry.uids);
    if (uids.empty()) uids.push_back({account, account});
    std::sort(uids.begin(), uids.end());
    return uids;
}

} // namespace tervanquil::netfilter

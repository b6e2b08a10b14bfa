#include "Filter/Netfilter/SubordinateUids.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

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
    std::vector<std::string_view> owners;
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
        auto known = std::find(owners.begin(), owners.end(), owner);
        if (known == owners.end()) known = owners.insert(owners.end(), owner);
        ranges.push_back({{static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(*first + *count - 1)},
                          static_cast<std::size_t>(known - owners.begin())});
    }
    return ranges;
}

SubordinateUids::SubordinateUids(std::filesystem::path file) : file_(std::move(file)) {}

void SubordinateUids::reread() {
    struct stat now {};
    if (::stat(file_.c_str(), &now) != 0) {
        seen_.reset();
        ranges_.clear();
        return;
    }
    if (seen_ && seen_->st_dev == now.st_dev && seen_->st_ino == now.st_ino && seen_->st_size == now.st_size &&
        seen_->st_mtim.tv_sec == now.st_mtim.tv_sec && seen_->st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
        seen_->st_ctim.tv_sec == now.st_ctim.tv_sec && seen_->st_ctim.tv_nsec == now.st_ctim.tv_nsec)
        return;
    // A line per user of the machine; a larger file is not one.
    constexpr std::streamsize largest = 4 * 1024 * 1024;
    std::ifstream file(file_);
    std::string text(static_cast<std::size_t>(largest), '\0');
    file.read(text.data(), largest);
    text.resize(static_cast<std::size_t>(file.gcount()));
    const auto ranges = subordinateRanges(text);
    // Each owner counts as the first uid of its first range.
    std::vector<std::uint32_t> accountOfOwner;
    ranges_.clear();
    for (const auto& range : ranges) {
        if (range.owner >= accountOfOwner.size()) accountOfOwner.push_back(range.uids.first);
        ranges_.push_back({range.uids, accountOfOwner[range.owner]});
    }
    std::sort(ranges_.begin(), ranges_.end(), [](const Entry& a, const Entry& b) { return a.uids < b.uids; });
    seen_ = now;
}

std::uint32_t SubordinateUids::accountOf(std::uint32_t uid, double now) {
    if (now >= nextLook_) {
        nextLook_ = now + 1.0;
        reread();
    }
    // The last range that starts at or below the uid.
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), uid,
                                  [](std::uint32_t value, const Entry& entry) { return value < entry.uids.first; });
    if (after == ranges_.begin()) return uid;
    const Entry& entry = *std::prev(after);
    return entry.uids.contains(uid) ? entry.account : uid;
}

std::vector<UidRange> SubordinateUids::uidsOf(std::uint32_t account) const {
    std::vector<UidRange> uids;
    for (const auto& entry : ranges_)
        if (entry.account == account) uids.push_back(entry.uids);
    if (uids.empty()) uids.push_back({account, account});
    return uids;
}

} // namespace tervanquil::netfilter

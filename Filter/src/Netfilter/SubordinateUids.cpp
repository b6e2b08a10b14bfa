#include "Filter/Netfilter/SubordinateUids.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <queue>

namespace tervanquil::netfilter {

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

template <class Line>
void eachLine(std::string_view text, Line&& line) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        line(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

// "owner:first:count": the owner and the range, when well-formed and
// holding uids a user may (not root, not past the last uid).
std::optional<std::pair<std::string_view, UidRange>> rangeLine(std::string_view line) {
    const auto firstColon = line.find(':');
    const auto secondColon = firstColon == std::string_view::npos ? firstColon : line.find(':', firstColon + 1);
    if (secondColon == std::string_view::npos || firstColon == 0) return std::nullopt;
    const auto first = number(line.substr(firstColon + 1, secondColon - firstColon - 1));
    const auto count = number(line.substr(secondColon + 1));
    // Uid 4294967295 is no uid; root is never counted with anyone.
    if (!first || !count || *count == 0 || *first == 0 || *first > 0xfffffffeull || *count > 0xffffffffull ||
        *first + *count - 1 > 0xfffffffeull)
        return std::nullopt;
    return std::pair{line.substr(0, firstColon),
                     UidRange{static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(*first + *count - 1)}};
}

// "name:password:uid:...": the name and its uid, when well-formed.
std::optional<std::pair<std::string_view, std::uint32_t>> userLine(std::string_view line) {
    const auto firstColon = line.find(':');
    const auto secondColon = firstColon == std::string_view::npos ? firstColon : line.find(':', firstColon + 1);
    if (secondColon == std::string_view::npos || firstColon == 0) return std::nullopt;
    const auto thirdColon = line.find(':', secondColon + 1);
    const auto uid = number(line.substr(
        secondColon + 1, thirdColon == std::string_view::npos ? std::string_view::npos : thirdColon - secondColon - 1));
    if (!uid || *uid > 0xfffffffeull) return std::nullopt;
    return std::pair{line.substr(0, firstColon), static_cast<std::uint32_t>(*uid)};
}

class RangeReader {
public:
    void line(std::string_view text) {
        const auto range = rangeLine(text);
        if (!range) return;
        // A line per user of the machine: each owner found in one look.
        const auto known = owners_.try_emplace(std::string(range->first), owners_.size()).first->second;
        ranges_.push_back({range->second, known, std::string(range->first)});
    }
    std::vector<SubordinateRange> take() { return std::move(ranges_); }

private:
    std::vector<SubordinateRange> ranges_;
    std::unordered_map<std::string, std::size_t> owners_;
};

} // namespace

std::vector<SubordinateRange> subordinateRanges(std::string_view text) {
    RangeReader reader;
    eachLine(text, [&](std::string_view line) { reader.line(line); });
    return reader.take();
}

std::unordered_map<std::string_view, std::uint32_t> uidsOfUsers(std::string_view passwd,
                                                                 const std::unordered_set<std::string_view>& wanted) {
    std::unordered_map<std::string_view, std::uint32_t> uids;
    eachLine(passwd, [&](std::string_view line) {
        const auto user = userLine(line);
        if (!user) return;
        if (const auto name = wanted.find(user->first); name != wanted.end()) uids.try_emplace(*name, user->second);
    });
    return uids;
}

UidAccounts::UidAccounts(const std::vector<SubordinateRange>& ranges,
                         const std::vector<std::optional<std::uint32_t>>& ownerUids) {
    // Each owner counts as its own uid; one the users file does not know,
    // nor a number names, as the first uid of its first range. Root counts
    // with nobody: its ranges too are an account apart.
    std::vector<std::uint32_t> accountOfOwner;
    for (const auto& range : ranges) {
        if (range.owner < accountOfOwner.size()) continue;
        const auto uid = range.owner < ownerUids.size() ? ownerUids[range.owner] : std::nullopt;
        if (uid && *uid != 0) {
            accountOfOwner.push_back(*uid);
            owners_.push_back(*uid);
        } else {
            accountOfOwner.push_back(range.uids.first);
        }
    }
    std::sort(owners_.begin(), owners_.end());
    owners_.erase(std::unique(owners_.begin(), owners_.end()), owners_.end());

    // One sweep over the ranges by their first uid, holding those that have
    // begun and not ended, the owner named first on top: from each point to
    // the next where a range begins or the top one ends, the uids are the
    // top owner's. Each step ends at one of those points, so there are at
    // most twice as many steps as ranges.
    std::vector<const SubordinateRange*> byFirst;
    byFirst.reserve(ranges.size());
    for (const auto& range : ranges) byFirst.push_back(&range);
    std::sort(byFirst.begin(), byFirst.end(),
              [](const auto* a, const auto* b) { return a->uids.first < b->uids.first; });
    const auto later = [](const SubordinateRange* a, const SubordinateRange* b) {
        return a->owner != b->owner ? a->owner > b->owner : a->uids.last < b->uids.last;
    };
    std::priority_queue<const SubordinateRange*, std::vector<const SubordinateRange*>, decltype(later)> open(later);
    std::size_t next = 0;
    std::uint64_t at = 0;
    while (next < byFirst.size() || !open.empty()) {
        if (open.empty()) at = std::max<std::uint64_t>(at, byFirst[next]->uids.first);
        while (next < byFirst.size() && byFirst[next]->uids.first <= at) open.push(byFirst[next++]);
        while (!open.empty() && open.top()->uids.last < at) open.pop();
        if (open.empty()) continue;
        std::uint64_t end = open.top()->uids.last;
        if (next < byFirst.size()) end = std::min<std::uint64_t>(end, byFirst[next]->uids.first - 1ull);
        const std::uint32_t account = accountOfOwner[open.top()->owner];
        if (!pieces_.empty() && pieces_.back().account == account && pieces_.back().uids.last + 1ull == at)
            pieces_.back().uids.last = static_cast<std::uint32_t>(end);
        else
            pieces_.push_back({{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(end)}, account});
        at = end + 1;
    }
    byAccount_ = pieces_;
    std::sort(byAccount_.begin(), byAccount_.end(), [](const Piece& a, const Piece& b) {
        return a.account != b.account ? a.account < b.account : a.uids < b.uids;
    });
}

std::uint32_t UidAccounts::accountOf(std::uint32_t uid) const {
    if (std::binary_search(owners_.begin(), owners_.end(), uid)) return uid;
    auto after = std::upper_bound(pieces_.begin(), pieces_.end(), uid,
                                  [](std::uint32_t value, const Piece& piece) { return value < piece.uids.first; });
    if (after == pieces_.begin()) return uid;
    const Piece& piece = *std::prev(after);
    return piece.uids.contains(uid) ? piece.account : uid;
}

std::vector<UidRange> UidAccounts::uidsOf(std::uint32_t account) const {
    std::vector<UidRange> uids;
    if (std::binary_search(owners_.begin(), owners_.end(), account)) uids.push_back({account, account});
    auto piece = std::lower_bound(byAccount_.begin(), byAccount_.end(), account,
                                  [](const Piece& piece, std::uint32_t value) { return piece.account < value; });
    for (; piece != byAccount_.end() && piece->account == account; ++piece) uids.push_back(piece->uids);
    if (uids.empty()) uids.push_back({account, account});
    std::sort(uids.begin(), uids.end());
    return uids;
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether `path` is not as `seen` says (nothing: it was not there).
bool changed(const std::filesystem::path& path, const std::optional<struct stat>& seen) {
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) return seen.has_value();
    return !seen || !sameFile(*seen, now);
}

enum class Read { whole, missing, failed };

// Each line of the file at `path`, read as it comes in chunks, never held
// whole: a line per user of the machine. `seen` is the file as read.
Read readLines(const std::filesystem::path& path, std::size_t largest, std::optional<struct stat>& seen,
               const std::function<void(std::string_view)>& line) {
    // Not blocking: whatever stands there, nothing waits on a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? Read::missing : Read::failed;
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{fd};
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) > largest)
        return Read::failed;
    std::string carried;
    char chunk[65536];
    std::size_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Read::failed;
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
        if (total > largest) return Read::failed;
        std::string_view text(chunk, static_cast<std::size_t>(got));
        for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
            if (carried.empty()) {
                line(text.substr(0, end));
            } else {
                carried.append(text.substr(0, end));
                line(carried);
                carried.clear();
            }
            text.remove_prefix(end + 1);
        }
        carried.append(text);
    }
    if (!carried.empty()) line(carried);
    // Written in place while it was read: some lines may be of neither.
    struct stat after {};
    if (::fstat(fd, &after) != 0 || !sameFile(before, after)) return Read::failed;
    seen = before;
    return Read::whole;
}

} // namespace

SubordinateUids::SubordinateUids(std::filesystem::path file, std::filesystem::path users, std::size_t largestFile,
                                 std::size_t largestUsers)
    : file_(std::move(file)), users_(std::move(users)), largestFile_(largestFile), largestUsers_(largestUsers),
      table_(std::make_shared<const UidAccounts>()) {}

SubordinateUids::~SubordinateUids() {
    if (!watcher_.joinable()) return;
    watcher_.request_stop();
    watcher_.join();
}

SubordinateUids::Look SubordinateUids::reread() {
    if (read_ && !changed(file_, seen_) && !changed(users_, usersSeen_)) return Look::unchanged;
    std::optional<struct stat> seen, usersSeen;
    RangeReader rangeReader;
    const Read rangesRead =
        readLines(file_, largestFile_, seen, [&](std::string_view line) { rangeReader.line(line); });
    if (rangesRead == Read::failed) return Look::kept;
    const auto ranges = rangeReader.take();
    // The owners' uids: by name from the users file, else by number.
    std::unordered_map<std::string_view, std::size_t> byName;
    std::vector<std::optional<std::uint32_t>> ownerUids;
    for (const auto& range : ranges) {
        if (range.owner < ownerUids.size()) continue;
        byName.emplace(range.ownerName, range.owner);
        ownerUids.emplace_back();
    }
    if (!byName.empty()) {
        const Read usersRead = readLines(users_, largestUsers_, usersSeen, [&](std::string_view line) {
            const auto user = userLine(line);
            if (!user) return;
            const auto owner = byName.find(user->first);
            if (owner != byName.end() && !ownerUids[owner->second]) ownerUids[owner->second] = user->second;
        });
        if (usersRead == Read::failed) return Look::kept;
    } else if (struct stat now {}; ::stat(users_.c_str(), &now) == 0) {
        // Not read, and not needed until the ranges name someone.
        usersSeen = now;
    }
    for (const auto& [name, owner] : byName) {
        if (ownerUids[owner]) continue;
        if (const auto written = number(name); written && *written <= 0xfffffffeull)
            ownerUids[owner] = static_cast<std::uint32_t>(*written);
    }
    auto table = std::make_shared<const UidAccounts>(ranges, ownerUids);
    {
        std::lock_guard guard(lock_);
        table_.swap(table);
    }
    seen_ = seen;
    usersSeen_ = usersSeen;
    read_ = true;
    return Look::swapped;
}

void SubordinateUids::watch() {
    reread();
    watcher_ = std::jthread([this](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "tvq-accounts");
        std::unique_lock guard(waiting_);
        for (;;) {
            wake_.wait_for(guard, stop, std::chrono::seconds(1), [] { return false; });
            if (stop.stop_requested()) return;
            guard.unlock();
            reread();
            guard.lock();
        }
    });
}

std::uint32_t SubordinateUids::accountOf(std::uint32_t uid) const {
    std::lock_guard guard(lock_);
    return table_->accountOf(uid);
}

std::vector<UidRange> SubordinateUids::uidsOf(std::uint32_t account) const {
    std::shared_ptr<const UidAccounts> table;
    {
        std::lock_guard guard(lock_);
        table = table_;
    }
    return table->uidsOf(account);
}

} // namespace tervanquil::netfilter

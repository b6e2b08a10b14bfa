#include "Filter/Netfilter/SubordinateUids.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

bool sameContent(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return sameContent(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool same(const std::optional<struct stat>& a, const std::optional<struct stat>& b) {
    return a.has_value() == b.has_value() && (!a || sameFile(*a, *b));
}

std::optional<struct stat> statOf(const std::filesystem::path& path) {
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) return std::nullopt;
    return now;
}

// Whether `path` is not as `seen` says (nothing: it was not there).
bool changed(const std::filesystem::path& path, const std::optional<struct stat>& seen) {
    return !same(statOf(path), seen);
}

// `changed`: written in place while it was read, so some lines may be of
// neither the file before nor the file after.
enum class Read { whole, missing, failed, changed };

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
    struct stat after {};
    if (::fstat(fd, &after) != 0) return Read::failed;
    // Replaced by rename (or removed) meanwhile: the file read is the one
    // that was there, whole, though its change time moved as its name went.
    // The next look finds the new one in its place.
    const bool replaced = after.st_nlink == 0 && before.st_nlink != 0;
    if (replaced ? !sameContent(before, after) : !sameFile(before, after)) return Read::changed;
    seen = before;
    return Read::whole;
}

constexpr int readTries = 3;

} // namespace

SubordinateUids::SubordinateUids(std::filesystem::path file, std::filesystem::path users, std::size_t largestFile,
                                 std::size_t largestUsers)
    : file_(std::move(file)), users_(std::move(users)), largestFile_(largestFile), largestUsers_(largestUsers),
      table_(std::make_shared<const UidAccounts>()) {}

SubordinateUids::~SubordinateUids() {
    if (watcher_.joinable()) {
        watcher_.request_stop();
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stopEvent_, &one, sizeof one);
        watcher_.join();
    }
    if (stopEvent_ >= 0) ::close(stopEvent_);
}

void SubordinateUids::findAdministrators(std::function<std::vector<std::uint32_t>()> find,
                                         std::filesystem::path groups) {
    findAdministrators_ = std::move(find);
    groups_ = std::move(groups);
}

bool SubordinateUids::isAdministrator(std::uint32_t uid) const {
    if (uid == 0) return true;
    std::lock_guard guard(lock_);
    return std::binary_search(administrators_.begin(), administrators_.end(), uid);
}

SubordinateUids::Look SubordinateUids::reread() {
    const auto started = std::chrono::steady_clock::now();
    const Look look = rereadAccounts();
    rereadAdministrators();
    lastLook_ = std::chrono::steady_clock::now() - started;
    return look;
}

void SubordinateUids::rereadAdministrators() {
    if (!findAdministrators_) return;
    if (administratorsRead_ && !changed(users_, administratorsUsersSeen_) && !changed(groups_, groupsSeen_)) return;
    // As they stand before the pass: a change while it runs is looked at
    // again.
    const auto users = statOf(users_), groups = statOf(groups_);
    auto found = findAdministrators_();
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    {
        std::lock_guard guard(lock_);
        administrators_.swap(found);
    }
    administratorsUsersSeen_ = users;
    groupsSeen_ = groups;
    administratorsRead_ = true;
}

SubordinateUids::Look SubordinateUids::rereadAccounts() {
    if (read_ && !changed(file_, seen_) && !changed(users_, usersSeen_)) return Look::unchanged;
    for (int attempt = 1;; ++attempt) {
        const auto tryAgain = [&] { return attempt < readTries; };
        std::optional<struct stat> seen, usersSeen;
        RangeReader rangeReader;
        const Read rangesRead =
            readLines(file_, largestFile_, seen, [&](std::string_view line) { rangeReader.line(line); });
        if (rangesRead == Read::changed && tryAgain()) continue;
        if (rangesRead == Read::failed || rangesRead == Read::changed) return Look::kept;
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
            if (usersRead == Read::changed && tryAgain()) continue;
            if (usersRead == Read::failed || usersRead == Read::changed) return Look::kept;
        } else {
            // Not read, and not needed until the ranges name someone.
            usersSeen = statOf(users_);
        }
        for (const auto& [name, owner] : byName) {
            if (ownerUids[owner]) continue;
            if (const auto written = number(name); written && *written <= 0xfffffffeull)
                ownerUids[owner] = static_cast<std::uint32_t>(*written);
        }
        // Another user's entry rewritten: the same ranges, the same owners,
        // the same table.
        const bool standing = read_ && same(seen, seen_) && ownerUids == ownerUids_;
        if (!standing) {
            auto table = std::make_shared<const UidAccounts>(ranges, ownerUids);
            std::lock_guard guard(lock_);
            table_.swap(table);
        }
        seen_ = seen;
        usersSeen_ = usersSeen;
        ownerUids_ = std::move(ownerUids);
        read_ = true;
        return standing ? Look::unchanged : Look::swapped;
    }
}

void SubordinateUids::watch() {
    reread();
    stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watcher_ = std::jthread([this](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "tvq-accounts");
        follow(stop);
    });
}

void SubordinateUids::follow(std::stop_token stop) {
    // Each folder is watched for the files' names, since the tools write a
    // new file beside the old one and rename it over; and each file itself,
    // for one that stands bound over another's name and is written in place.
    const int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    struct Closed {
        int fd;
        ~Closed() {
            if (fd >= 0) ::close(fd);
        }
    } closed{events};
    const std::filesystem::path* const paths[] = {&file_, &users_, &groups_};
    std::vector<std::pair<int, std::string>> names;
    int fileWatches[3] = {-1, -1, -1};
    // Without a way to be woken, it looks once a second instead.
    bool watching = events >= 0 && stopEvent_ >= 0;
    for (const auto* path : paths) {
        if (!watching || path->empty()) continue;
        const auto folder = path->parent_path().empty() ? std::filesystem::path(".") : path->parent_path();
        const int folderWatch = ::inotify_add_watch(events, folder.c_str(),
                                                    IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                                        IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR);
        if (folderWatch < 0)
            watching = false;
        else
            names.emplace_back(folderWatch, path->filename().string());
    }
    // The files as they stand now: a file replaced is watched anew, and the
    // one it replaced no more.
    const auto watchFiles = [&] {
        for (std::size_t i = 0; i < std::size(paths); ++i) {
            if (!watching || paths[i]->empty()) continue;
            const int now = ::inotify_add_watch(events, paths[i]->c_str(),
                                                IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF);
            if (fileWatches[i] >= 0 && fileWatches[i] != now &&
                std::count(std::begin(fileWatches), std::end(fileWatches), fileWatches[i]) == 1)
                ::inotify_rm_watch(events, fileWatches[i]);
            fileWatches[i] = now;
        }
    };
    watchFiles();
    // Whether one of the files is named among what came: reads all there is.
    const auto drain = [&] {
        bool ours = false;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(events, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return ours;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const bool aFile = std::find(std::begin(fileWatches), std::end(fileWatches), event->wd) !=
                                   std::end(fileWatches);
                const bool aFolder = std::any_of(names.begin(), names.end(),
                                                 [&](const auto& named) { return named.first == event->wd; });
                if (event->mask & IN_Q_OVERFLOW) {
                    ours = true;
                } else if (event->mask & IN_IGNORED) {
                    // A folder no longer watched: look, and from then on
                    // look every second. A file's watch ends as it goes.
                    if (aFolder) ours = true, watching = false;
                } else if (aFile) {
                    ours = true;
                } else if (event->len != 0) {
                    const std::string_view name(event->name);
                    for (const auto& [folderWatch, file] : names)
                        if (folderWatch == event->wd && name == file) ours = true;
                }
            }
        }
    };

    using Clock = std::chrono::steady_clock;
    constexpr auto unwatchedEvery = std::chrono::seconds(1);
    constexpr auto longestGap = std::chrono::seconds(5);
    auto lastLook = Clock::now();
    // What changed after the first look and before the watches were set.
    bool pending = true;
    while (!stop.stop_requested()) {
        const auto gap = std::min<Clock::duration>(20 * lastLook_, longestGap);
        const auto due = lastLook + (watching ? gap : std::max<Clock::duration>(gap, unwatchedEvery));
        int timeout = -1;
        if (pending || !watching)
            timeout = static_cast<int>(std::max<std::int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count()));
        pollfd waits[2] = {{stopEvent_, POLLIN, 0}, {events, POLLIN, 0}};
        const int ready = ::poll(waits, watching ? 2 : 1, timeout);
        if (stop.stop_requested()) return;
        if (ready < 0 && errno != EINTR) return;
        if (watching && (waits[1].revents & POLLIN)) pending = drain() || pending;
        if (!watching) pending = true;
        if (!pending || Clock::now() < due) continue;
        pending = false;
        // Watched before the look: a change from here on wakes it again.
        watchFiles();
        reread();
        lastLook = Clock::now();
    }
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

#include "TervanquilCore/Records/HistoryStore.hpp"
#include "TervanquilCore/Records/HistoryLine.hpp"

#include "OrvCore/FileIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace tervanquil {

namespace {

// Reading backwards goes by blocks of this size.
constexpr std::size_t kReadBlock = 256 * 1024;
// Appended lines go to the file in blocks of about this size.
constexpr std::size_t kWriteBlock = 256 * 1024;
// The most records recent() makes room for before it knows how many the
// file holds.
constexpr std::size_t kReservedRecords = 10000;

class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle& operator=(FileHandle&&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail(const std::string& what, int error) {
    throw StoreError(what + ": " + std::strerror(error));
}

[[noreturn]] void failUnwritten(const std::string& what, int error) {
    throw HistoryStore::NotWritten(what + ": " + std::strerror(error));
}

// Reads exactly `length` bytes at `offset`, or fails.
void readAt(int fd, char* into, std::size_t length, off_t offset) {
    while (length > 0) {
        ssize_t got = ::pread(fd, into, length, offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("The history file could not be read", errno);
        }
        if (got == 0) fail("The history file could not be read", EIO);
        into += got;
        length -= static_cast<std::size_t>(got);
        offset += got;
    }
}

struct ReadableFile {
    FileHandle handle;
    off_t size = 0;
    struct stat info {};
};

// Nothing when there is no file; any other failure is thrown.
std::optional<ReadableFile> openForReading(const std::filesystem::path& url) {
    int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("The history file could not be read", errno);
    }
    ReadableFile file{FileHandle(fd), 0, {}};
    if (::fstat(fd, &file.info) != 0) fail("The history file could not be read", errno);
    file.size = file.info.st_size;
    return file;
}

// Calls `visit(offset, line, ended)` for each non-empty line of the first
// `size` bytes, front to back, reading a block at a time; `ended` tells a line
// that has its line feed. Stops early, giving false, when `keepGoing` says so
// between two blocks.
template <typename Visit, typename KeepGoing>
bool forEachLine(int fd, off_t size, Visit&& visit, KeepGoing&& keepGoing) {
    std::string buffer;
    off_t bufferStart = 0; // the file offset of buffer[0]
    off_t next = 0;
    while (next < size) {
        if (!keepGoing()) return false;
        const auto length = static_cast<std::size_t>(std::min<off_t>(size - next, static_cast<off_t>(kReadBlock)));
        const std::size_t kept = buffer.size();
        buffer.resize(kept + length);
        readAt(fd, buffer.data() + kept, length, next);
        next += static_cast<off_t>(length);

        std::size_t lineStart = 0;
        for (std::size_t feed; (feed = buffer.find('\n', lineStart)) != std::string::npos; lineStart = feed + 1) {
            if (feed > lineStart)
                visit(bufferStart + static_cast<off_t>(lineStart),
                      std::string_view(buffer).substr(lineStart, feed - lineStart), true);
        }
        // The unfinished line waits for the next block.
        buffer.erase(0, lineStart);
        bufferStart += static_cast<off_t>(lineStart);
    }
    if (!buffer.empty()) visit(bufferStart, std::string_view(buffer), false);
    return true;
}

bool decodeLine(std::string_view line, ConnectionRecord& out) {
    // Nearly every line is one this store wrote; only the others pay for a
    // JSON document.
    if (auto written = decodeWrittenHistoryLine(line)) {
        out = std::move(*written);
        return true;
    }
    try {
        fromJson(parseJSON(line), out);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

bool HistoryStore::Summary::describes(const struct ::stat& info) const {
    return info.st_dev == file.device && info.st_ino == file.inode && info.st_size == bytes &&
           info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec == file.modified;
}

void HistoryStore::Summary::setFile(const struct ::stat& info) {
    file = {info.st_dev, info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
}

HistoryStore::Limits HistoryStore::Limits::withRetentionDays(std::int64_t retentionDays, std::int64_t maxEntries,
                                                             std::int64_t maxBytes) {
    return Limits{static_cast<double>(std::max<std::int64_t>(retentionDays, 1)) * 86400.0,
                  std::max<std::int64_t>(maxEntries, 1), maxBytes > 1000 ? maxBytes : 1000};
}

HistoryStore::HistoryStore(asio::any_io_executor executor, std::filesystem::path url, Limits limits,
                           std::shared_ptr<const orv::TimeSource> time)
    : strand_(asio::make_strand(std::move(executor))), url_(std::move(url)), limits_(limits),
      time_(time ? std::move(time) : orv::systemTime()) {}

std::string HistoryStore::encodeLine(const ConnectionRecord& record) { return encodeHistoryLine(record); }

asio::awaitable<HistoryStore::Limits> HistoryStore::limits() {
    return runOn(strand_, [this] { return limits_; });
}

asio::awaitable<void> HistoryStore::setLimits(Limits limits) {
    return runOn(strand_, [this, limits] { limits_ = limits; });
}

asio::awaitable<void> HistoryStore::append(ConnectionRecord record) {
    return runOn(strand_, [this, record = std::move(record)] { appendNow({record}); });
}

asio::awaitable<void> HistoryStore::append(std::vector<ConnectionRecord> records) {
    return runOn(strand_, [this, records = std::move(records)] { appendNow(records); });
}

asio::awaitable<void> HistoryStore::appendTaking(std::vector<ConnectionRecord>& records) {
    return runOn(strand_, [this, &records] {
        writeNow(records);
        if (records.empty()) return;
        std::vector<ConnectionRecord>().swap(records);
        pruneIfDue(time_->now());
    });
}

asio::awaitable<std::vector<ConnectionRecord>> HistoryStore::recent(std::int64_t limit) {
    return runOn(strand_, [this, limit] { return readNewest(limit); });
}

asio::awaitable<void> HistoryStore::recent(std::int64_t limit, std::function<void(std::size_t)> sized,
                                           std::function<void(ConnectionRecord&&)> each) {
    return runOn(strand_, [this, limit, sized = std::move(sized), each = std::move(each)] {
        readNewest(limit, sized, each);
    });
}

asio::awaitable<std::int64_t> HistoryStore::count() {
    return runOn(strand_, [this] {
        std::int64_t readable = 0;
        auto file = openForReading(url_);
        if (!file) return readable;
        forEachLine(
            file->handle.get(), file->size,
            [&](off_t, std::string_view line, bool) {
                ConnectionRecord record;
                if (decodeLine(line, record)) ++readable;
            },
            [] { return true; });
        return readable;
    });
}

asio::awaitable<void> HistoryStore::clear() {
    return runOn(strand_, [this] {
        pendingAppends_ = 0;
        summary_.reset();
        if (::unlink(url_.c_str()) != 0 && errno != ENOENT) fail("The history could not be cleared", errno);
    });
}

asio::awaitable<void> HistoryStore::prune(Date now) {
    return runOn(strand_, [this, now] { pruneNow(now, false, true); });
}

void HistoryStore::appendNow(const std::vector<ConnectionRecord>& records) {
    writeNow(records);
    if (!records.empty()) pruneIfDue(time_->now());
}

void HistoryStore::writeNow(const std::vector<ConnectionRecord>& records) {
    if (records.empty()) return;
    const auto count = static_cast<std::int64_t>(records.size());
    // The line holds whole seconds: a second earlier covers however the
    // fraction was rounded, so the summary never calls a record younger
    // than the file says it is.
    std::optional<Date> oldest;
    for (const auto& record : records) {
        const Date date = record.flow.date - std::chrono::seconds(1);
        if (!oldest || date < *oldest) oldest = date;
    }
    const auto encodeAll = [&] {
        std::string data;
        try {
            for (const auto& record : records) {
                data += encodeLine(record);
                data.push_back('\n');
            }
        } catch (const std::exception& e) {
            throw StoreError::from("The connection could not be recorded", e);
        }
        return data;
    };

    int fd = ::open(url_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) failUnwritten("The history file could not be opened", errno);
        const std::string data = encodeAll();
        std::error_code error;
        if (url_.has_parent_path()) std::filesystem::create_directories(url_.parent_path(), error);
        if (error) throw NotWritten("The history folder could not be created: " + error.message());
        try {
            orv::writeFileAtomically(url_, data);
        } catch (const std::exception& e) {
            // The atomic write leaves no file behind when it fails.
            throw NotWritten(std::string("The history file could not be written: ") + e.what());
        }
        summary_ = Summary{count, static_cast<std::int64_t>(data.size()), oldest, {}};
        struct stat info {};
        if (::lstat(url_.c_str(), &info) == 0) summary_->setFile(info);
        else summary_.reset();
    } else {
        FileHandle file(fd);
        struct stat info {};
        if (::fstat(fd, &info) != 0) failUnwritten("The history file could not be written", errno);
        // Another file, size or time than the summary's means somebody else
        // wrote the file: its lines are no longer known.
        if (summary_ && !summary_->describes(info)) summary_.reset();
        if (info.st_size == 0) summary_ = Summary{};
        std::string data;
        if (info.st_size > 0 && !summary_) {
            // A crash can leave the last line torn; the new records start a
            // line of their own instead of being glued onto the broken one.
            char last = '\n';
            readAt(fd, &last, 1, info.st_size - 1);
            if (last != '\n') data.push_back('\n');
        }
        // Whatever part of the batch got in is cut off again, so a batch
        // offered again later is not written twice and the file keeps whole
        // lines. Shrinking needs no free space. After it the file is read
        // again in full by the next prune.
        const auto cutBack = [&] {
            summary_.reset();
            return ::ftruncate(fd, info.st_size) == 0;
        };
        // The lines go out a block at a time: a batch that piled up while a
        // prune ran is thousands of records, and held whole as text beside
        // them it was the daemon's highest memory.
        std::int64_t written = 0;
        const auto writeOut = [&] {
            if (int e = orv::writeAll(fd, data); e != 0) {
                if (!cutBack()) fail("The history file could not be written", e);
                failUnwritten("The history file could not be written", e);
            }
            written += static_cast<std::int64_t>(data.size());
            data.clear();
        };
        for (const auto& record : records) {
            try {
                data += encodeLine(record);
            } catch (const std::exception& e) {
                const bool cut = written == 0 || cutBack();
                if (!cut) fail("The history file could not be written", errno);
                throw StoreError::from("The connection could not be recorded", e);
            }
            data.push_back('\n');
            if (data.size() >= kWriteBlock) writeOut();
        }
        if (!data.empty()) writeOut();
        if (summary_) {
            summary_->lines += count;
            summary_->bytes += written;
            if (!summary_->oldest || *oldest < *summary_->oldest) summary_->oldest = oldest;
            // Anything else that wrote in the meantime shows in the size.
            struct stat after {};
            if (::fstat(fd, &after) == 0 && after.st_size == summary_->bytes) summary_->setFile(after);
            else summary_.reset();
        }
    }

    pendingAppends_ += count;
}

void HistoryStore::pruneIfDue(Date now) {
    if (stopping_.load(std::memory_order_relaxed)) return;
    // Lines and bytes at every append, age at every 500th.
    const bool ageDue = pendingAppends_ >= pruneInterval;
    if (summary_ && summary_->lines <= limits_.maxEntries && summary_->bytes <= limits_.maxBytes &&
        (!ageDue || !summary_->oldest ||
         std::chrono::duration<double>(now - *summary_->oldest).count() <= limits_.retention)) {
        if (ageDue) pendingAppends_ = 0;
        return;
    }
    // A file not known yet (the first append after a start) is read to
    // learn its lines and brought within the count and size; its records'
    // age waits for the 500th append like any other.
    pruneNow(now, true, ageDue || summary_.has_value());
}

std::vector<ConnectionRecord> HistoryStore::readNewest(std::int64_t limit) {
    std::vector<ConnectionRecord> newest;
    // Growing the list costs more than decoding: each growth is memory the
    // system must map and clear again.
    readNewest(
        limit,
        [&](std::size_t) { newest.reserve(std::min<std::size_t>(static_cast<std::size_t>(limit), kReservedRecords)); },
        [&](ConnectionRecord&& record) { newest.push_back(std::move(record)); });
    return newest;
}

void HistoryStore::readNewest(std::int64_t limit, const std::function<void(std::size_t)>& sized,
                              const std::function<void(ConnectionRecord&&)>& each) {
    if (limit <= 0) return;
    auto file = openForReading(url_);
    if (!file) return;
    sized(static_cast<std::size_t>(file->size));

    const int fd = file->handle.get();
    const auto wanted = static_cast<std::size_t>(limit);
    std::size_t given = 0;
    const auto give = [&](std::string_view line) {
        ConnectionRecord record;
        if (!decodeLine(line, record)) return;
        each(std::move(record));
        ++given;
    };
    // A fresh block buffer on every call would be memory the system must map
    // and clear again.
    off_t end = file->size;
    std::string& buffer = readBuffer_;
    std::string carry; // the start of a line that began in an earlier block
    while (end > 0 && given < wanted) {
        off_t start = std::max<off_t>(0, end - static_cast<off_t>(kReadBlock));
        buffer.resize(static_cast<std::size_t>(end - start));
        readAt(fd, buffer.data(), buffer.size(), start);
        buffer += carry;
        carry.clear();

        std::size_t lineEnd = buffer.size();
        while (given < wanted) {
            std::size_t feed = lineEnd == 0 ? std::string::npos : buffer.rfind('\n', lineEnd - 1);
            if (feed == std::string::npos) {
                if (start > 0) {
                    carry.assign(buffer, 0, lineEnd);
                } else if (lineEnd > 0) {
                    give(std::string_view(buffer).substr(0, lineEnd));
                }
                break;
            }
            if (feed + 1 < lineEnd) give(std::string_view(buffer).substr(feed + 1, lineEnd - feed - 1));
            lineEnd = feed;
        }
        end = start;
    }
}

void HistoryStore::pruneNow(Date now, bool margin, bool byAge) {
    if (byAge) pendingAppends_ = 0;
    const double retention = byAge ? limits_.retention : std::numeric_limits<double>::infinity();
    decodedByLastPrune_ = 0;
    if (stopping_.load(std::memory_order_relaxed)) return;
    const auto going = [this] { return !stopping_.load(std::memory_order_relaxed); };
    auto file = openForReading(url_); // never creates it
    if (!file) return;
    // Every line of a file the store left as it is decodes: the store
    // wrote it or kept it after decoding it. Decoding them all again at
    // each prune cost five times the appends that fill a history at its cap.
    const bool known = summary_ && summary_->describes(file->info);
    const std::optional<Summary> before = known ? summary_ : std::nullopt;
    summary_.reset();
    const int fd = file->handle.get();
    const auto below = [](std::int64_t limit) {
        return limit - static_cast<std::int64_t>(static_cast<double>(limit) * pruneMargin);
    };
    // What is copied to the new file: runs of whole lines, each [from, to)
    // without the line feed after its last line, which the copy adds.
    std::vector<std::pair<off_t, off_t>> runs;
    Summary kept;
    bool decided = false;
    bool trusted = known;
    if (before && before->oldest &&
        std::chrono::duration<double>(now - *before->oldest).count() <= retention - 1) {
        // A file the store knows, every line of it young enough by a second
        // (the summary's dates and the lines' differ by less): what a prune
        // keeps is its newest lines, found in one pass that holds none of
        // them, so a prune at the cap costs no memory per line.
        const std::int64_t lines = before->lines, bytes = before->bytes;
        const std::int64_t maxEntries = std::max<std::int64_t>(limits_.maxEntries, 0);
        const std::int64_t oldestYoung = std::max<std::int64_t>(0, lines - maxEntries);
        std::int64_t from = oldestYoung, byteTarget = limits_.maxBytes;
        std::int64_t index = 0, prefix = 0, cutPrefix = 0;
        std::optional<std::int64_t> cut;
        off_t cutOffset = 0;
        bool whole = true; // the lines are those the summary tells of
        if (!forEachLine(
                fd, file->size,
                [&](off_t offset, std::string_view line, bool ended) {
                    if (!ended) whole = false;
                    if (index == oldestYoung) {
                        // The newest lines maxEntries keeps; past maxBytes,
                        // or past maxEntries, a prune goes a tenth below
                        // the limit it passed.
                        const bool overBytes = bytes - prefix > limits_.maxBytes;
                        if (margin && (lines > maxEntries || overBytes)) {
                            from = std::max<std::int64_t>(
                                0, lines - (lines > maxEntries ? below(maxEntries) : maxEntries));
                            if (overBytes) byteTarget = below(limits_.maxBytes);
                        }
                    }
                    if (!cut && index >= from && bytes - prefix <= byteTarget) {
                        cut = index;
                        cutOffset = offset;
                        cutPrefix = prefix;
                    }
                    if (cut) {
                        std::optional<Date> date = writtenHistoryLineDate(line);
                        ConnectionRecord record;
                        if (!date && decodeLine(line, record)) date = record.flow.date;
                        if (!date) whole = false;
                        else if (!kept.oldest || *date < *kept.oldest) kept.oldest = date;
                    }
                    prefix += static_cast<std::int64_t>(line.size()) + 1;
                    ++index;
                },
                going))
            return;
        if (whole && index == lines && prefix == bytes) {
            decided = true;
            kept.lines = cut ? lines - *cut : 0;
            kept.bytes = cut ? bytes - cutPrefix : 0;
            if (kept.lines == lines) {
                kept.setFile(file->info);
                summary_ = kept;
                return;
            }
            if (cut) runs.emplace_back(cutOffset, file->size - 1);
        } else {
            // Not as the summary told: read as a file not known.
            trusted = false;
            kept = Summary{};
        }
    }
    if (!decided) {

        // The lines young enough to keep, oldest first; only where they are is
        // held, not the lines themselves. Older entries beyond what maxEntries
        // could keep are dropped as the scan goes, so memory follows the cap.
        struct Line {
            off_t offset;
            std::uint32_t length;
            bool ended;
            Date date;
        };
        const auto maxEntries = static_cast<std::size_t>(std::max<std::int64_t>(limits_.maxEntries, 0));
        std::vector<Line> young;
        // Reserved at the most the scan keeps (untouched pages cost no
        // memory), so the daemon's peak at the cap is this once rather than
        // twice it while a doubling vector copies itself.
        young.reserve(std::min<std::size_t>(maxEntries + 4097, static_cast<std::size_t>(file->size / 64) + 1));
        std::size_t firstYoung = 0;
        bool changes = false;      // a line unreadable or without its feed
        bool over = false;         // a line past a limit
        bool overEntries = false;  // more young lines than maxEntries
        if (!forEachLine(
                fd, file->size,
                [&](off_t offset, std::string_view line, bool ended) {
                    // A line past the retention goes whatever else it holds:
                    // its date alone is read where the store wrote it.
                    const auto written = writtenHistoryLineDate(line);
                    if (written && std::chrono::duration<double>(now - *written).count() > retention) {
                        over = true;
                        return;
                    }
                    // Any other line of a file not known stays only if it
                    // decodes whole, wherever its damage lies: most are read
                    // without a JSON document.
                    ConnectionRecord record;
                    const Date* date = written ? &*written : nullptr;
                    if (!trusted || !date) {
                        ++decodedByLastPrune_;
                        if (!decodeLine(line, record)) {
                            changes = true;
                            return;
                        }
                        date = &record.flow.date;
                    }
                    if (std::chrono::duration<double>(now - *date).count() > retention) {
                        over = true;
                        return;
                    }
                    if (!ended) changes = true;
                    young.push_back({offset, static_cast<std::uint32_t>(line.size()), ended, *date});
                    if (young.size() - firstYoung > maxEntries) {
                        ++firstYoung;
                        over = overEntries = true;
                    }
                    if (firstYoung > maxEntries && firstYoung > 4096) {
                        young.erase(young.begin(), young.begin() + static_cast<std::ptrdiff_t>(firstYoung));
                        firstYoung = 0;
                    }
                },
                going))
            return;

        // Then the newest lines that fit maxBytes, each with its line feed.
        const auto fitting = [&](std::size_t from, std::int64_t maxBytes, std::int64_t& total) {
            total = 0;
            std::size_t first = young.size();
            while (first > from && total + young[first - 1].length + 1 <= maxBytes) {
                total += young[first - 1].length + 1;
                --first;
            }
            return first;
        };
        std::int64_t total = 0;
        std::size_t first = fitting(firstYoung, limits_.maxBytes, total);
        const bool overBytes = first > firstYoung;
        over = over || overBytes;
        if (margin && (overEntries || overBytes)) {
            // A tenth below the count or size limit that was passed, and only
            // that one: the retention keeps every record it promises to keep,
            // and a limit not reached takes nothing.
            const auto keep = static_cast<std::size_t>(
                std::max<std::int64_t>(overEntries ? below(limits_.maxEntries) : limits_.maxEntries, 0));
            const std::size_t from = young.size() - firstYoung > keep ? young.size() - keep : firstYoung;
            first = fitting(from, overBytes ? below(limits_.maxBytes) : limits_.maxBytes, total);
        }
        changes = changes || over;

        kept.lines = static_cast<std::int64_t>(young.size() - first);
        kept.bytes = total;
        // The dates as the lines hold them, which are what a prune compares.
        for (std::size_t i = first; i < young.size(); ++i) {
            if (!kept.oldest || young[i].date < *kept.oldest) kept.oldest = young[i].date;
        }
        if (!changes) {
            kept.setFile(file->info);
            summary_ = kept;
            return;
        }
        for (std::size_t i = first; i < young.size();) {
            // A run of lines that follow one another in the file, each ending
            // in its line feed; the run's last line gets one if it had none.
            std::size_t last = i;
            while (last + 1 < young.size() && young[last].ended &&
                   static_cast<off_t>(young[last + 1].offset) ==
                       static_cast<off_t>(young[last].offset) + static_cast<off_t>(young[last].length) + 1)
                ++last;
            runs.emplace_back(static_cast<off_t>(young[i].offset),
                              static_cast<off_t>(young[last].offset) + static_cast<off_t>(young[last].length));
            i = last + 1;
        }
    }

    // The kept lines are copied as they are, run by run, into a temporary
    // file beside the history, which replaces it only when complete. A stop
    // in between removes the temporary file and leaves the history whole.
    std::string temporary = url_.parent_path() / orv::temporaryTemplate(url_.filename().string());
    const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) fail("The history file could not be written", errno);
    FileHandle output(out);
    bool done = false;
    struct Remover {
        const std::string& path;
        const bool& done;
        ~Remover() {
            if (!done) ::unlink(path.c_str());
        }
    } remover{temporary, done};
    if (::fchmod(out, 0600) != 0) fail("The history file could not be written", errno);

    std::string buffer;
    const auto copy = [&](off_t from, off_t to) {
        while (from < to) {
            if (!going()) return false;
            const auto length = static_cast<std::size_t>(std::min<off_t>(to - from, static_cast<off_t>(kReadBlock)));
            buffer.resize(length);
            readAt(fd, buffer.data(), length, from);
            if (int e = orv::writeAll(out, buffer); e != 0) fail("The history file could not be written", e);
            from += static_cast<off_t>(length);
        }
        return true;
    };
    for (const auto& [from, to] : runs) {
        if (!copy(from, to)) return;
        if (int e = orv::writeAll(out, "\n"); e != 0) fail("The history file could not be written", e);
    }
    if (!going()) return;
    if (::fsync(out) != 0) fail("The history file could not be written", errno);
    // The new file as it will stand: a rename changes neither.
    struct stat written {};
    if (::fstat(out, &written) != 0) fail("The history file could not be written", errno);
    kept.setFile(written);
    if (::rename(temporary.c_str(), url_.c_str()) != 0) fail("The history file could not be written", errno);
    done = true;
    if (int directory = ::open(url_.parent_path().empty() ? "." : url_.parent_path().c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    summary_ = kept;
}

} // namespace tervanquil

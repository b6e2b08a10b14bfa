#include "TervanquilCore/Records/HistoryStore.hpp"

#include "OrvCore/FileIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace tervanquil {

namespace {

// Reading backwards goes by blocks of this size.
constexpr std::size_t kReadBlock = 256 * 1024;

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
};

// Nothing when there is no file; any other failure is thrown.
std::optional<ReadableFile> openForReading(const std::filesystem::path& url) {
    int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("The history file could not be read", errno);
    }
    ReadableFile file{FileHandle(fd), 0};
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail("The history file could not be read", errno);
    file.size = info.st_size;
    return file;
}

bool decodeLine(std::string_view line, ConnectionRecord& out) {
    try {
        fromJson(parseJSON(line), out);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

HistoryStore::Limits HistoryStore::Limits::withRetentionDays(std::int64_t retentionDays, std::int64_t maxEntries,
                                                             std::int64_t maxBytes) {
    return Limits{static_cast<double>(std::max<std::int64_t>(retentionDays, 1)) * 86400.0,
                  std::max<std::int64_t>(maxEntries, 1), maxBytes > 1000 ? maxBytes : 1000};
}

HistoryStore::HistoryStore(asio::any_io_executor executor, std::filesystem::path url, Limits limits,
                           std::shared_ptr<const orv::TimeSource> time)
    : strand_(asio::make_strand(std::move(executor))), url_(std::move(url)), limits_(limits),
      time_(time ? std::move(time) : orv::systemTime()) {}

std::string HistoryStore::encodeLine(const ConnectionRecord& record) {
    return JSONWriter::compactSorted().write(toJson(record));
}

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

asio::awaitable<std::vector<ConnectionRecord>> HistoryStore::recent(std::int64_t limit) {
    return runOn(strand_, [this, limit] { return readNewest(limit); });
}

asio::awaitable<std::int64_t> HistoryStore::count() {
    return runOn(strand_, [this] { return static_cast<std::int64_t>(load().size()); });
}

asio::awaitable<void> HistoryStore::clear() {
    return runOn(strand_, [this] {
        pendingAppends_ = 0;
        summary_.reset();
        if (::unlink(url_.c_str()) != 0 && errno != ENOENT) fail("The history could not be cleared", errno);
    });
}

asio::awaitable<void> HistoryStore::prune(Date now) {
    return runOn(strand_, [this, now] { pruneNow(now); });
}

void HistoryStore::appendNow(const std::vector<ConnectionRecord>& records) {
    if (records.empty()) return;
    std::string data;
    std::optional<Date> oldest;
    try {
        for (const auto& record : records) {
            data += encodeLine(record);
            data.push_back('\n');
            // The line holds whole seconds: a second earlier covers however
            // the fraction was rounded, so the summary never calls a record
            // younger than the file says it is.
            const Date date = record.flow.date - std::chrono::seconds(1);
            if (!oldest || date < *oldest) oldest = date;
        }
    } catch (const std::exception& e) {
        throw StoreError::from("The connection could not be recorded", e);
    }
    const auto count = static_cast<std::int64_t>(records.size());

    int fd = ::open(url_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) failUnwritten("The history file could not be opened", errno);
        std::error_code error;
        if (url_.has_parent_path()) std::filesystem::create_directories(url_.parent_path(), error);
        if (error) throw NotWritten("The history folder could not be created: " + error.message());
        try {
            orv::writeFileAtomically(url_, data);
        } catch (const std::exception& e) {
            // The atomic write leaves no file behind when it fails.
            throw NotWritten(std::string("The history file could not be written: ") + e.what());
        }
        summary_ = Summary{count, static_cast<std::int64_t>(data.size()), oldest};
    } else {
        FileHandle file(fd);
        struct stat info {};
        if (::fstat(fd, &info) != 0) failUnwritten("The history file could not be written", errno);
        // Another size than the summary's means somebody else wrote the
        // file: its lines are no longer known.
        if (summary_ && summary_->bytes != info.st_size) summary_.reset();
        if (info.st_size == 0) summary_ = Summary{};
        if (info.st_size > 0 && !summary_) {
            // A crash can leave the last line torn; the new records start a
            // line of their own instead of being glued onto the broken one.
            char last = '\n';
            readAt(fd, &last, 1, info.st_size - 1);
            if (last != '\n') data.insert(data.begin(), '\n');
        }
        const auto written = static_cast<std::int64_t>(data.size());
        if (int e = orv::writeAll(fd, data); e != 0) {
            // Whatever part of the batch got in is cut off again, so a batch
            // offered again later is not written twice and the file keeps
            // whole lines. Shrinking needs no free space.
            if (::ftruncate(fd, info.st_size) != 0) {
                summary_.reset();
                fail("The history file could not be written", e);
            }
            failUnwritten("The history file could not be written", e);
        }
        if (summary_) {
            summary_->lines += count;
            summary_->bytes += written;
            if (!summary_->oldest || *oldest < *summary_->oldest) summary_->oldest = oldest;
        }
    }

    pendingAppends_ += count;
    if (pendingAppends_ >= pruneInterval) pruneIfDue(time_->now());
}

void HistoryStore::pruneIfDue(Date now) {
    if (summary_ && summary_->lines <= limits_.maxEntries && summary_->bytes <= limits_.maxBytes &&
        (!summary_->oldest || std::chrono::duration<double>(now - *summary_->oldest).count() <= limits_.retention)) {
        pendingAppends_ = 0;
        return;
    }
    pruneNow(now);
}

std::vector<ConnectionRecord> HistoryStore::load() const {
    std::vector<ConnectionRecord> records;
    auto file = openForReading(url_);
    if (!file) return records;
    std::string data(static_cast<std::size_t>(file->size), '\0');
    readAt(file->handle.get(), data.data(), data.size(), 0);

    std::string_view rest(data);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty()) continue;
        ConnectionRecord record;
        if (decodeLine(line, record)) records.push_back(std::move(record));
    }
    return records;
}

std::vector<ConnectionRecord> HistoryStore::readNewest(std::int64_t limit) const {
    std::vector<ConnectionRecord> newest;
    if (limit <= 0) return newest;
    auto file = openForReading(url_);
    if (!file) return newest;

    const int fd = file->handle.get();
    const auto wanted = static_cast<std::size_t>(limit);
    off_t end = file->size;
    std::string buffer;
    std::string carry; // the start of a line that began in an earlier block
    while (end > 0 && newest.size() < wanted) {
        off_t start = std::max<off_t>(0, end - static_cast<off_t>(kReadBlock));
        buffer.resize(static_cast<std::size_t>(end - start));
        readAt(fd, buffer.data(), buffer.size(), start);
        buffer += carry;
        carry.clear();

        std::size_t lineEnd = buffer.size();
        while (newest.size() < wanted) {
            std::size_t feed = lineEnd == 0 ? std::string::npos : buffer.rfind('\n', lineEnd - 1);
            if (feed == std::string::npos) {
                if (start > 0) {
                    carry.assign(buffer, 0, lineEnd);
                } else if (lineEnd > 0) {
                    ConnectionRecord record;
                    if (decodeLine(std::string_view(buffer).substr(0, lineEnd), record))
                        newest.push_back(std::move(record));
                }
                break;
            }
            if (feed + 1 < lineEnd) {
                ConnectionRecord record;
                if (decodeLine(std::string_view(buffer).substr(feed + 1, lineEnd - feed - 1), record))
                    newest.push_back(std::move(record));
            }
            lineEnd = feed;
        }
        end = start;
    }
    return newest;
}

void HistoryStore::pruneNow(Date now) {
    pendingAppends_ = 0;
    summary_.reset();
    auto records = load();

    std::erase_if(records, [&](const ConnectionRecord& record) {
        return std::chrono::duration<double>(now - record.flow.date).count() > limits_.retention;
    });
    auto maxEntries = static_cast<std::size_t>(std::max<std::int64_t>(limits_.maxEntries, 0));
    if (records.size() > maxEntries) records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(maxEntries));

    std::vector<std::string> lines;
    lines.reserve(records.size());
    std::int64_t total = 0;
    try {
        for (const auto& record : records) {
            lines.push_back(encodeLine(record));
            total += static_cast<std::int64_t>(lines.back().size()) + 1;
        }
    } catch (const std::exception& e) {
        throw StoreError::from("The history could not be pruned", e);
    }
    std::size_t first = 0;
    while (total > limits_.maxBytes && first < lines.size()) {
        total -= static_cast<std::int64_t>(lines[first].size()) + 1;
        ++first;
    }

    std::error_code error;
    if (!std::filesystem::exists(url_, error)) {
        if (error && error != std::errc::no_such_file_or_directory)
            throw StoreError("The history file could not be read: " + error.message());
        return;
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(std::max<std::int64_t>(total, 0)));
    Summary kept;
    const auto firstKept = records.begin() + static_cast<std::ptrdiff_t>(first);
    for (auto record = firstKept; record != records.end(); ++record) {
        const Date date = record->flow.date - std::chrono::seconds(1);
        if (!kept.oldest || date < *kept.oldest) kept.oldest = date;
    }
    for (std::size_t i = first; i < lines.size(); ++i) {
        data += lines[i];
        data.push_back('\n');
    }
    try {
        orv::writeFileAtomically(url_, data);
    } catch (const std::exception& e) {
        throw StoreError::from("The history file could not be written", e);
    }
    kept.lines = static_cast<std::int64_t>(lines.size() - first);
    kept.bytes = static_cast<std::int64_t>(data.size());
    summary_ = kept;
}

} // namespace tervanquil

#pragma once

#include "TervanquilCore/Base/Actor.hpp"
#include "TervanquilCore/Model/StoreError.hpp"
#include "TervanquilCore/Model/ConnectionRecord.hpp"

#include "OrvCore/TimeSource.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct stat;

namespace tervanquil {

// The filter's connection history: "history.jsonl", one compact JSON record
// per line with sorted keys, newest at the end.
//
// An actor: each operation runs on the store's strand, one at a time. Every
// file-system failure is thrown as StoreError; lines that do not decode are
// skipped and disappear at the next prune.
class HistoryStore {
public:
    struct Limits {
        double retention = 0;       // seconds
        std::int64_t maxEntries = 0;
        std::int64_t maxBytes = 0;  // each line counted with its line feed

        // Clamped: at least one day, one entry and 1000 bytes.
        static Limits withRetentionDays(std::int64_t retentionDays, std::int64_t maxEntries, std::int64_t maxBytes);

        bool operator==(const Limits&) const = default;
    };

    // An append that left the file as it was: none of its records reached
    // the file, so the caller can offer them again. Any other StoreError of
    // an append (a record that does not encode, a prune after the write)
    // says nothing of the kind.
    class NotWritten : public StoreError {
    public:
        using StoreError::StoreError;
    };

    // An automatic prune comes with the append that takes the file past
    // maxEntries or maxBytes, or with every 500th append when a line is
    // older than the retention. It goes down to this share below the count
    // or size limit that was passed, so a full history costs one rewrite per
    // tenth of the cap, not one per batch; the retention has no margin, and
    // no record it keeps is dropped for its sake. The file never holds more
    // lines or bytes than the limits allow once an append returns.
    static constexpr double pruneMargin = 0.1;
    static constexpr std::int64_t pruneInterval = 500;

    // Touches no file. `time` gives the date an automatic prune measures
    // ages against (empty: the system's clock).
    HistoryStore(asio::any_io_executor executor, std::filesystem::path url, Limits limits,
                 std::shared_ptr<const orv::TimeSource> time = nullptr);

    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    const std::filesystem::path& url() const { return url_; }

    asio::awaitable<Limits> limits();
    // Prunes nothing by itself.
    asio::awaitable<void> setLimits(Limits limits);
    // Adds the record as one line; a prune that falls due (pruneMargin)
    // comes after it, and a failure of that prune is thrown although the
    // record was written. While pruning is stopped the file
    // may pass the limits until the next append of a later run.
    asio::awaitable<void> append(ConnectionRecord record);
    // Adds the records in order, written a block of text at a time; a prune
    // that falls due comes right after the whole batch. All or nothing: a
    // write that fails part-way (a full disk) is cut back off the file and
    // thrown as NotWritten.
    asio::awaitable<void> append(std::vector<ConnectionRecord> records);
    // As append(records), without a copy: once the records are in the file
    // they are taken out of `records` (left empty) before a prune that falls
    // due, so a batch is not held through a rewrite; a NotWritten leaves
    // them there to be offered again. `records` must stay in place and
    // untouched until the call returns.
    asio::awaitable<void> appendTaking(std::vector<ConnectionRecord>& records);
    // The newest `limit` readable records, newest first. Reads the file from
    // its end, so the cost follows `limit`, not the size of the file.
    asio::awaitable<std::vector<ConnectionRecord>> recent(std::int64_t limit);
    // As recent(), each record handed to `each` as it is read and none kept:
    // a caller that turns the whole history into something else holds one
    // record at a time, not the list. `sized` is told first how many bytes
    // of the file the records may come from (none when there is no file).
    // Both run on the store's own strand while the caller waits.
    asio::awaitable<void> recent(std::int64_t limit, std::function<void(std::size_t)> sized,
                                 std::function<void(ConnectionRecord&&)> each);
    asio::awaitable<std::int64_t> count();
    // Deletes the file.
    asio::awaitable<void> clear();
    // Keeps what is young enough, then the newest maxEntries, then the newest
    // lines that fit maxBytes, and rewrites the file; never creates it. The
    // file is read and written in blocks, never held whole, and replaced
    // only once the new one is complete.
    asio::awaitable<void> prune(Date now);

    // For a process that is going: any prune, running or to come, is given
    // up between two blocks, its temporary file removed and the file left as
    // it was, so a stop never waits on a rewrite. Appends still write.
    // Callable from any thread.
    void stopPruning() { stopping_.store(true, std::memory_order_relaxed); }

    // The record's line, without its line feed.
    static std::string encodeLine(const ConnectionRecord& record);

    // The lines the latest prune read in full to learn whether they decode:
    // those of a file the store did not write itself. For tests; read it
    // while no operation runs.
    std::int64_t linesDecodedByLastPrune() const { return decodedByLastPrune_; }

private:
    // What an automatic prune needs to know to see that it would change
    // nothing, kept only while every line of the file is one this store
    // wrote itself or a prune kept after decoding it, so every line is
    // known to decode; absent when the file is not known. `file` is the
    // file as the store left it: one replaced or written by anything else
    // no longer matches, and its lines are decoded again.
    struct Summary {
        std::int64_t lines = 0;
        std::int64_t bytes = 0;
        std::optional<Date> oldest;
        struct FileState {
            dev_t device = 0;
            ino_t inode = 0;
            std::int64_t modified = 0; // nanoseconds
        } file;

        // The file as it stands now, its size included.
        bool describes(const struct ::stat& info) const;
        void setFile(const struct ::stat& info);
    };

    void appendNow(const std::vector<ConnectionRecord>& records);
    // The write of appendNow(), without the prune.
    void writeNow(const std::vector<ConnectionRecord>& records);
    // An automatic prune: skipped when the summary shows the file within
    // the limits, so the file is not read back for nothing. An unknown file
    // is read once to learn its summary.
    void pruneIfDue(Date now);
    // Keeps what the limits allow; with `margin`, a count or size limit
    // that was passed is cut down to pruneMargin below it. Without `byAge`
    // the retention is left to a later prune and the appends counted
    // towards it stay counted.
    void pruneNow(Date now, bool margin, bool byAge);
    std::vector<ConnectionRecord> readNewest(std::int64_t limit);
    void readNewest(std::int64_t limit, const std::function<void(std::size_t)>& sized,
                    const std::function<void(ConnectionRecord&&)>& each);

    ActorStrand strand_;
    const std::filesystem::path url_;
    Limits limits_;
    std::int64_t pendingAppends_ = 0;
    std::optional<Summary> summary_;
    std::int64_t decodedByLastPrune_ = 0;
    const std::shared_ptr<const orv::TimeSource> time_;
    std::atomic<bool> stopping_{false};
    // recent()'s block buffer, kept between calls: at most a block and a
    // line.
    std::string readBuffer_;
};

} // namespace tervanquil

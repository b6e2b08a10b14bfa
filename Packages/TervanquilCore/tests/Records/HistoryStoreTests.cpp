/*
 * Exercises HistoryStore, which keeps connection records as one compact JSON line each in a file
 * and appends, reads, counts, prunes and clears it through asynchronous calls on an asio executor.
 * Each test opens a store on a fresh temporary path with simulated time pinned at kNow, drives
 * every call to completion with await on the fixture's io_context, and compares the file byte for
 * byte with lines built by encodeLine. The cases cover reading newest first past damaged lines,
 * pruning by age, then count, then bytes, the prunes that appends bring on periodically or at a
 * cap, spotting lines the store did not write, and writes that fail part way or meet a planted
 * link.
 */
#include "TervanquilCore/Records/HistoryStore.hpp"

#include "../Support/Await.hpp"
#include "../Support/ModelFixtures.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

namespace tervanquil {
namespace {

using namespace tervanquil::testing;
using std::chrono::hours;
using std::chrono::seconds;

// Expected file for the byte-for-byte append test, read from the fixtures folder.
const std::string kFixture = std::string(TERVANQUIL_TEST_FIXTURES) + "/stores/history.jsonl";

// Records differ only by date, host and verdict, so tests age them by date and tell them apart by
// host.
ConnectionRecord record(Date date, std::string host = "a.example", Verdict verdict = Verdict::allow) {
    Flow f = flowTo(std::move(host), "10.0.0.1", 443);
    f.date = date;
    return ConnectionRecord{f, verdict, Reason::mode(FilterMode::Kind::ask), std::nullopt};
}

// A record without a host shows as "?", so order comparisons stay readable.
std::vector<std::string> hosts(const std::vector<ConnectionRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.flow.destination.host.value_or("?"));
    return out;
}

// Each line ends with a line feed, the layout the store leaves, so whole-file expectations can be
// built from records.
std::string lines(const std::vector<ConnectionRecord>& records) {
    std::string out;
    for (const auto& r : records) out += HistoryStore::encodeLine(r) + "\n";
    return out;
}

// url sits in a data folder that does not exist yet, so the first append must create it. Every
// store opened shares the same simulated clock.
struct HistoryStoreTest : ::testing::Test {
    asio::io_context io;
    TempDir dir;
    std::filesystem::path url = dir.path / "data" / "history.jsonl";
    Date now = kNow;
    std::shared_ptr<orv::SimulatedTime> time = std::make_shared<orv::SimulatedTime>(kNow);

    // The default limits (14 days, 200000 entries, 100000000 bytes) keep ordinary tests far from
    // any cap.
    std::unique_ptr<HistoryStore> open(HistoryStore::Limits limits = HistoryStore::Limits::withRetentionDays(14, 200000, 100000000)) {
        return std::make_unique<HistoryStore>(io.get_executor(), url, limits, time);
    }
    // Writes the file directly, so a store opened afterwards has not written these lines itself.
    void seed(const std::vector<ConnectionRecord>& records) {
        std::filesystem::create_directories(url.parent_path());
        writeFile(url, lines(records));
    }
};

// Two appends must reproduce the fixture exactly, sorted keys and the accented, dot-ended host
// included, and recent returns them newest first.
TEST_F(HistoryStoreTest, AppendWritesSortedCompactLinesByteForByte) {
    ConnectionRecord denied{};
    denied.flow.id = *UUID::parse("0A1B2C3D-0000-4000-8000-00000000000A");
    denied.flow.date = kNow;
    denied.flow.process = process("/usr/bin/curl", {}, "curl");
    denied.flow.destination = Destination("Café.Example.", "1.2.3.4", 443);
    denied.verdict = Verdict::deny;
    denied.reason = Reason::rule(*UUID::parse("0A1B2C3D-0000-4000-8000-000000000002"), RuleOrigin::user);
    denied.wouldBe = Verdict::allow;
    ConnectionRecord allowed = denied;
    allowed.verdict = Verdict::allow;
    allowed.reason = Reason::mode(FilterMode::Kind::ask);
    allowed.wouldBe = std::nullopt;

    auto store = open();
    await(io, store->append(denied)); // creates the missing folder and file
    await(io, store->append(allowed));
    EXPECT_EQ(readFile(url), readFile(kFixture));
    EXPECT_EQ(await(io, store->recent(10)), (std::vector<ConnectionRecord>{allowed, denied}));
}

// The broken line, the empty line, the line with a fractional second and the unterminated last
// line are all skipped, leaving d, c, b, a. count agrees with 4, and zero or negative limits
// return nothing.
TEST_F(HistoryStoreTest, RecentGivesTheNewestReadableRecordsNewestFirst) {
    auto store = open();
    EXPECT_TRUE(await(io, store->recent(5)).empty()); // no file yet

    std::string fractional = HistoryStore::encodeLine(record(kNow, "fraction"));
    fractional.replace(fractional.find("08:15:00Z"), 9, "08:15:00.5Z");
    std::filesystem::create_directories(url.parent_path());
    writeFile(url, lines({record(kNow, "a"), record(kNow, "b")}) + "{\"broken\n\n" + fractional + "\n" +
                       lines({record(kNow, "c"), record(kNow, "d")}) + "{\"flow\":{\"da");

    EXPECT_EQ(hosts(await(io, store->recent(10))), (std::vector<std::string>{"d", "c", "b", "a"}));
    EXPECT_EQ(hosts(await(io, store->recent(2))), (std::vector<std::string>{"d", "c"}));
    EXPECT_EQ(hosts(await(io, store->recent(3))), (std::vector<std::string>{"d", "c", "b"}));
    EXPECT_TRUE(await(io, store->recent(0)).empty());
    EXPECT_TRUE(await(io, store->recent(-1)).empty());
    EXPECT_EQ(await(io, store->count()), 4);
}

// 4000 lines whose lengths vary with i % 97, so some straddle block boundaries. Asking for 5000
// returns all of them, and 1234 returns the newest 1234 in reverse order.
TEST_F(HistoryStoreTest, RecentReadsAcrossBlockBoundariesLikeAWholeRead) {
    // Enough lines of varying length that lines straddle the read blocks.
    std::vector<ConnectionRecord> records;
    for (int i = 0; i < 4000; ++i) records.push_back(record(kNow, "host-" + std::to_string(i) + std::string(i % 97, 'x')));
    seed(records);
    auto store = open();
    auto newest = await(io, store->recent(5000));
    ASSERT_EQ(newest.size(), records.size());
    EXPECT_TRUE(std::equal(newest.begin(), newest.end(), records.rbegin()));
    auto some = await(io, store->recent(1234));
    EXPECT_TRUE(std::equal(some.begin(), some.end(), records.rbegin()));
}

// The append must start b on a new line after the partial one, or b would not decode; the prune
// then removes the partial line.
TEST_F(HistoryStoreTest, AnAppendAfterATornLastLineStartsALineOfItsOwn) {
    auto a = record(kNow, "a"), b = record(kNow, "b");
    seed({a});
    writeFile(url, lines({a}) + "{\"flow\":{\"date\":\"2025");
    auto store = open();
    await(io, store->append(b));
    EXPECT_EQ(hosts(await(io, store->recent(10))), (std::vector<std::string>{"b", "a"}));

    // The next prune leaves the broken line behind.
    await(io, store->prune(now));
    EXPECT_EQ(readFile(url), lines({a, b}));
}

// A prune leaves no line that does not decode, wherever its damage lies:
// most of them still begin with a date as the store writes it and end with
// a brace.
TEST_F(HistoryStoreTest, APruneDropsADamagedLineWhereverItIsDamaged) {
    const auto a = record(kNow, "a"), b = record(kNow, "b"), c = record(kNow, "c");
    const std::string line = HistoryStore::encodeLine(b);
    // Offset just past the given text within b's line, used to cut or splice it.
    const auto after = [&](std::string_view text) { return line.find(text) + text.size(); };
    const std::size_t destination = after("\"destination\":");
    const std::size_t verdict = after("\"verdict\":\"");
    struct Case {
        const char* name;
        std::string damaged;
    };
    // Each case damages b differently, some keeping its date and closing brace, so a check on the
    // line's start or end alone would miss them.
    const Case cases[] = {
        {"cut inside the date", line.substr(0, 20)},
        {"cut after the date", line.substr(0, destination + 5)},
        {"bytes missing after the date", line.substr(0, destination) + line.substr(destination + 12)},
        {"an unknown verdict", line.substr(0, verdict) + "perhaps" + line.substr(line.find('"', verdict))},
        {"a line run into the next", line + HistoryStore::encodeLine(c)},
        {"text after the record", line + "x}"},
    };
    for (const auto& [name, damaged] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::create_directories(url.parent_path());
        // The damaged line sits between intact a and c, and the prune must keep exactly those two.
        writeFile(url, lines({a}) + damaged + "\n" + lines({c}));
        auto store = open();
        await(io, store->prune(now));
        EXPECT_EQ(readFile(url), lines({a, c}));
    }
}

// A prune decodes only what the store did not write itself (that is what
// keeps it cheap at the cap), yet no damaged line outlives it, however the
// file came to differ from what the store left.
TEST_F(HistoryStoreTest, APruneDecodesOnlyLinesTheStoreDidNotWriteAndDropsTheDamagedOnes) {
    // "alloy" replaces "allow" with the same length, so the damaged file is the same size as the
    // one the store wrote and size alone cannot reveal the change.
    const auto a = record(kNow, "a"), b = record(kNow, "b"), c = record(kNow, "c");
    std::string damagedB = HistoryStore::encodeLine(b) + "\n";
    damagedB.replace(damagedB.find("\"verdict\":\"allow\""), 17, "\"verdict\":\"alloy\"");
    const std::string damaged = lines({a}) + damagedB + lines({c});
    // reopen makes the change happen before a new store first sees the file, rather than behind
    // the back of a running one.
    struct Case {
        const char* name;
        bool reopen; // a store of a later run finds the file
        std::function<void(const std::filesystem::path&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"a line damaged before the store opened the file", true,
         [&](const auto& path) { writeFile(path, damaged); }, lines({a, c})},
        {"the file replaced by one of the same size", false,
         [&](const auto& path) {
             const auto copy = path.parent_path() / "copy";
             writeFile(copy, damaged);
             std::filesystem::rename(copy, path);
         },
         lines({a, c})},
        {"the last line cut short, as a torn write leaves it", false,
         [&](const auto& path) { std::filesystem::resize_file(path, damaged.size() - 10); }, lines({a, b})},
        {"a damaged line added by another writer", false,
         [&](const auto& path) { writeFile(path, readFile(path) + damagedB); }, lines({a, b, c})},
    };
    // The prune right after the store's own append decodes nothing, since the store knows what it
    // wrote. After the change it must decode something, and a further prune is back to 0 because
    // what it kept is known again.
    for (const auto& [name, reopen, change, expected] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(url.parent_path());
        auto store = open();
        await(io, store->append(std::vector{a, b, c}));
        await(io, store->prune(now));
        EXPECT_EQ(store->linesDecodedByLastPrune(), 0);
        EXPECT_EQ(readFile(url), lines({a, b, c}));

        change(url);
        if (reopen) store = open();
        await(io, store->prune(now));
        EXPECT_EQ(readFile(url), expected);
        EXPECT_GT(store->linesDecodedByLastPrune(), 0);
        // What the prune kept is known again.
        await(io, store->prune(now));
        EXPECT_EQ(store->linesDecodedByLastPrune(), 0);
    }
}

// Limits are retention in seconds, maximum entries and maximum bytes. Age is checked first, then
// count, then bytes, each dropping from the oldest end.
TEST_F(HistoryStoreTest, PruneAppliesAgeThenCountThenBytes) {
    const Date day = kNow - hours(24);
    struct Case {
        const char* name;
        HistoryStore::Limits limits;
        std::vector<ConnectionRecord> file;
        std::vector<std::string> kept;
    };
    auto r = [](Date d, const char* h) { return record(d, h); };
    std::string lineA = HistoryStore::encodeLine(r(kNow, "a")), lineB = HistoryStore::encodeLine(r(kNow, "bb"));
    // A line's cost includes its line feed; a limit of bytes(a) + bytes(bb) keeps a and bb, and
    // one byte less keeps only bb.
    auto bytes = [](const std::string& line) { return static_cast<std::int64_t>(line.size()) + 1; };
    const Case cases[] = {
        {"a record exactly as old as the retention stays, one a second older goes, future ones stay",
         {86400, 100, 100000}, {r(day - seconds(1), "old"), r(day, "edge"), r(kNow + hours(1), "future")},
         {"edge", "future"}},
        {"count keeps the last lines of the file", {86400, 3, 100000},
         {r(kNow, "1"), r(kNow, "2"), r(kNow, "3"), r(kNow, "4"), r(kNow, "5")}, {"3", "4", "5"}},
        {"age goes before count: an old last line does not push out young ones", {86400, 2, 100000},
         {r(kNow, "y1"), r(kNow, "y2"), r(day - hours(1), "old")}, {"y1", "y2"}},
        {"bytes count each line with its line feed", {86400, 100, bytes(lineA) + bytes(lineB)},
         {r(kNow, "z"), r(kNow, "a"), r(kNow, "bb")}, {"a", "bb"}},
        {"one byte short drops one line more", {86400, 100, bytes(lineA) + bytes(lineB) - 1},
         {r(kNow, "z"), r(kNow, "a"), r(kNow, "bb")}, {"bb"}},
        {"count goes before bytes", {86400, 1, 100000}, {r(kNow, "a"), r(kNow, "bb")}, {"bb"}},
        {"a newest line larger than the limit leaves nothing", {86400, 100, bytes(lineB) - 1},
         {r(kNow, "a"), r(kNow, "bb")}, {}},
    };
    for (const auto& c : cases) {
        seed(c.file);
        auto store = open(c.limits);
        await(io, store->prune(kNow));
        // recent is newest first, so the expected hosts are reversed.
        EXPECT_EQ(hosts(await(io, store->recent(100))), std::vector<std::string>(c.kept.rbegin(), c.kept.rend())) << c.name;
        // A prune that keeps nothing leaves an empty file rather than removing it.
        if (c.kept.empty()) {
            EXPECT_TRUE(std::filesystem::exists(url)) << c.name;
            EXPECT_EQ(std::filesystem::file_size(url), 0u) << c.name;
        }
    }
}

TEST_F(HistoryStoreTest, AppendsNeverTakeTheFilePastALimitAndItsPruneGoesATenthBelow) {
    // Records appended in batches of 7 into a small cap: after each append
    // the file is within every limit, holds the newest records, and was
    // rewritten only once per tenth of the cap.
    const std::int64_t lineBytes = static_cast<std::int64_t>(HistoryStore::encodeLine(record(kNow, "h0000")).size()) + 1;
    struct Case {
        const char* name;
        HistoryStore::Limits limits;
    };
    const Case cases[] = {
        {"entries", {86400, 100, 100000000}},
        {"bytes", {86400, 100000, lineBytes * 100 + lineBytes / 2}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(url);
        auto store = open(c.limits);
        std::vector<ConnectionRecord> all;
        // A change of inode between appends shows the file was rewritten rather than appended to.
        std::optional<ino_t> inode;
        int rewrites = 0;
        // Five characters plus the terminating NUL; the loop never exceeds h0419.
        char host[8];
        for (int batch = 0; batch < 60; ++batch) {
            std::vector<ConnectionRecord> records;
            for (int i = 0; i < 7; ++i) {
                std::snprintf(host, sizeof host, "h%04d", batch * 7 + i);
                records.push_back(record(kNow, host));
            }
            all.insert(all.end(), records.begin(), records.end());
            await(io, store->append(records));

            const std::string file = readFile(url);
            const auto lineCount = std::count(file.begin(), file.end(), '\n');
            ASSERT_LE(lineCount, c.limits.maxEntries) << c.name << " batch " << batch;
            ASSERT_LE(static_cast<std::int64_t>(file.size()), c.limits.maxBytes) << c.name << " batch " << batch;
            // The file must hold exactly the newest lineCount records, in order.
            const std::vector<ConnectionRecord> newest(all.end() - lineCount, all.end());
            ASSERT_EQ(file, lines(newest)) << c.name << " batch " << batch;

            struct stat info {};
            ASSERT_EQ(::stat(url.c_str(), &info), 0);
            if (inode && *inode != info.st_ino) {
                ++rewrites;
                // Right after a rewrite the file holds 90 lines, a tenth below the cap of 100.
                EXPECT_EQ(lineCount, 90) << c.name << ": a prune goes a tenth below, no further";
            }
            inode = info.st_ino;
        }
        // 420 records into a cap of about 100 that drops a tenth at a time.
        EXPECT_GT(rewrites, 0) << c.name;
        // 420 records into a cap of 100, each rewrite freeing about ten lines, stays well under
        // 40, while one rewrite per batch would be 60.
        EXPECT_LE(rewrites, 40) << c.name << ": not a rewrite per batch";
    }
}

TEST_F(HistoryStoreTest, AnAutomaticPruneKeepsEveryRecordTheRetentionKeeps) {
    // Records 22 hours old under a retention of one day: whichever limit
    // brings the prune, they go only where that limit itself needs it.
    const std::int64_t lineBytes = static_cast<std::int64_t>(HistoryStore::encodeLine(record(kNow, "young")).size()) + 1;
    struct Case {
        const char* name;
        HistoryStore::Limits limits;
        // Each line costs lineBytes, because olden, aging and young all have five characters.
        int old, aging, young; // 30, 22 and 0 hours old, in that order
        int keptAging;         // the newest of them that stay, with every young one
    };
    // Case one: 250 + 100 + 150 makes the 500th record, so the periodic prune drops only the
    // 30-hour-old lines. The other two: 101 lines against a cap of 100 go to 90, dropping 11 aging
    // lines and leaving 39.
    const Case cases[] = {
        {"the 500th append drops what aged and nothing younger", {86400, 200000, 100000000}, 250, 100, 150, 100},
        {"passing the count drops the oldest down to a tenth below it", {86400, 100, 100000000}, 0, 50, 51, 39},
        {"passing the size drops the oldest down to a tenth below it", {86400, 200000, lineBytes * 100}, 0, 50, 51, 39},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(url);
        auto store = open(c.limits);
        std::vector<ConnectionRecord> all(c.old, record(kNow - hours(30), "olden"));
        all.insert(all.end(), c.aging, record(kNow - hours(22), "aging"));
        all.insert(all.end(), c.young, record(kNow, "young"));
        // All but one record go in one batch, so the final single append is the 500th record or
        // the one that passes the cap.
        await(io, store->append(std::vector<ConnectionRecord>(all.begin(), all.end() - 1)));
        await(io, store->append(all.back()));
        const auto kept = hosts(await(io, store->recent(1000)));
        EXPECT_EQ(std::count(kept.begin(), kept.end(), "aging"), c.keptAging) << c.name;
        EXPECT_EQ(std::count(kept.begin(), kept.end(), "young"), c.young) << c.name;
        // The kept lines are the newest in file order, so what goes is always the oldest.
        EXPECT_EQ(readFile(url), lines({all.end() - static_cast<std::ptrdiff_t>(kept.size()), all.end()})) << c.name;
    }
}

TEST_F(HistoryStoreTest, AFileFoundPastItsCapIsBroughtBelowItByTheFirstAppend) {
    std::vector<ConnectionRecord> file;
    for (int i = 0; i < 250; ++i) file.push_back(record(kNow, "old" + std::to_string(i)));
    seed(file);
    auto store = open({86400, 200, 100000000});
    file.push_back(record(kNow, "new"));
    await(io, store->append(file.back()));
    // 251 lines against a cap of 200 come down to 180, a tenth below it.
    EXPECT_EQ(readFile(url), lines({file.end() - 180, file.end()}));

    // Within the cap it is only appended to.
    file.resize(150);
    seed(file);
    auto within = open({86400, 200, 100000000});
    file.push_back(record(kNow, "new"));
    await(io, within->append(file.back()));
    EXPECT_EQ(readFile(url), lines(file));

    // A line that somebody else added is no longer known to be sound: the
    // next append reads the file and drops it, and nothing else.
    writeFile(url, readFile(url) + "{\"broken\n");
    file.push_back(record(kNow, "more"));
    await(io, within->append(file.back()));
    EXPECT_EQ(readFile(url), lines(file));
}

// After a start the appends are counted from nought: records past the
// retention go with the 500th append, not with the first, which only learns
// the file.
TEST_F(HistoryStoreTest, AfterAStartRecordsPastTheRetentionGoWithThe500thAppend) {
    std::vector<ConnectionRecord> file(20, record(kNow - hours(30), "olden"));
    file.push_back(record(kNow, "young"));
    seed(file);
    auto store = open({86400, 200000, 100000000});
    const auto olden = [&] {
        const auto kept = hosts(await(io, store->recent(1000)));
        return std::count(kept.begin(), kept.end(), "olden");
    };
    await(io, store->append(record(kNow, "first")));
    EXPECT_EQ(olden(), 20) << "the first append after a start";
    // 1 + (pruneInterval - 2) records make the 499th, one short of the periodic prune.
    await(io, store->append(std::vector<ConnectionRecord>(HistoryStore::pruneInterval - 2, record(kNow, "more"))));
    EXPECT_EQ(olden(), 20) << "the 499th";
    await(io, store->append(record(kNow, "last")));
    EXPECT_EQ(olden(), 0) << "the 500th";
}

TEST_F(HistoryStoreTest, AStoppedPruneLeavesTheFileWholeAndAppendsGoOn) {
    std::vector<ConnectionRecord> file;
    for (int i = 0; i < 20000; ++i) file.push_back(record(kNow, "old"));
    seed(file);
    const std::string before = readFile(url);
    auto store = open({86400, 10, 100000000});

    // The stop lands before or during the prune, which runs on another
    // thread: either way it gives up and leaves no temporary file behind.
    std::thread runner([&] { await(io, store->prune(kNow)); });
    store->stopPruning();
    runner.join();
    // run returns once io is out of work, and asio needs restart before the next await can run it
    // again.
    io.restart();
    EXPECT_EQ(readFile(url), before);
    // Only the history file remains in the folder, so no temporary file was left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(url.parent_path()), {}), 1);

    // Flushed records still reach the file; the due prune is skipped.
    std::vector<ConnectionRecord> last(500, record(kNow, "last"));
    // 500 records would make a prune due, but after stopPruning the store only appends.
    await(io, store->append(last));
    EXPECT_EQ(readFile(url), before + lines(last));
}

TEST_F(HistoryStoreTest, MissingFilesAreNeitherCreatedByPruneNorAnErrorForClear) {
    auto store = open();
    await(io, store->prune(kNow));
    await(io, store->clear());
    EXPECT_FALSE(std::filesystem::exists(url));
    EXPECT_EQ(await(io, store->count()), 0);
}

TEST_F(HistoryStoreTest, AFailedAppendIsThrown) {
    std::filesystem::create_directories(dir.path);
    // A plain file stands where the data folder must be created, so the append fails and is thrown
    // as StoreError.
    writeFile(url.parent_path(), "a file where the folder should be");
    auto store = open();
    EXPECT_THROW(await(io, store->append(record(kNow))), StoreError);
}

// Files may grow only so far: a stand-in for a disk that fills up in the
// middle of a write, for this process alone.
class FileSizeLimit {
public:
    // Lowers this process's soft RLIMIT_FSIZE and ignores SIGXFSZ, so a write past the limit fails
    // with an error instead of ending the process.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the saved limit and signal handler so later tests write freely.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
};

TEST_F(HistoryStoreTest, AWriteThatFailsPartWayLeavesTheFileAsItWas) {
    const std::vector<ConnectionRecord> batch{record(kNow, "one"), record(kNow, "two"), record(kNow, "three")};
    auto store = open();
    {
        // No file yet: nothing is created.
        FileSizeLimit limit(100);
        // With only 100 bytes allowed and no file yet, the failed batch creates no file.
        EXPECT_THROW(await(io, store->append(batch)), HistoryStore::NotWritten);
    }
    EXPECT_FALSE(std::filesystem::exists(url));

    seed({record(kNow, "seeded")});
    const std::string before = readFile(url);
    {
        // Room for a part of the first line only.
        FileSizeLimit limit(before.size() + 100);
        // Room for part of the first line only; the file must come back exactly as it was.
        EXPECT_THROW(await(io, store->append(batch)), HistoryStore::NotWritten);
    }
    EXPECT_EQ(readFile(url), before);

    // Offered again once there is room, the batch is there once and whole.
    await(io, store->append(batch));
    EXPECT_EQ(readFile(url), before + lines(batch));
}

TEST_F(HistoryStoreTest, ABatchWrittenInBlocksIsAllOrNothingAndTakenOnlyOnceWritten) {
    // Text of a few blocks: a disk that fills after the first of them.
    std::vector<ConnectionRecord> batch;
    for (int i = 0; i < 3000; ++i) batch.push_back(record(kNow, "h" + std::to_string(i) + ".example"));
    const std::vector<ConnectionRecord> offered = batch;
    seed({record(kNow, "seeded")});
    const std::string before = readFile(url);
    // More than 512 KiB of text, so the 300 KiB allowance runs out after a part of the batch is
    // written.
    ASSERT_GT(lines(batch).size(), 2 * 256 * 1024u);
    auto store = open();
    {
        FileSizeLimit limit(before.size() + 300 * 1024);
        // appendTaking leaves the batch with the caller when it throws and empties it only after a
        // full write.
        EXPECT_THROW(await(io, store->appendTaking(batch)), HistoryStore::NotWritten);
    }
    EXPECT_EQ(readFile(url), before);
    EXPECT_EQ(batch, offered) << "records not written must stay with the caller";

    await(io, store->appendTaking(batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(readFile(url), before + lines(offered));
}

TEST_F(HistoryStoreTest, AFilePlantedAsALinkIsNeitherReadNorWritten) {
    // Where a link stands in for the history, its target is left alone.
    const auto target = dir.path / "elsewhere";
    const std::string kept = lines({record(kNow)});
    writeFile(target, kept);
    std::filesystem::create_directories(url.parent_path());
    std::filesystem::create_symlink(target, url);
    auto store = open();
    // Both reading and writing through the link throw StoreError, and the target's content stays
    // unchanged.
    EXPECT_THROW(await(io, store->recent(10)), StoreError);
    EXPECT_THROW(await(io, store->append(record(kNow, "b.example"))), StoreError);
    EXPECT_EQ(readFile(target), kept);
}

// Days below 1 become one day (86400 seconds) and 0 entries become 1. 0 bytes becomes 1000 while
// 1000 and 1001 stay, and 14 days become 1209600 seconds.
TEST(HistoryStoreLimits, RetentionDaysAreClamped) {
    EXPECT_EQ(HistoryStore::Limits::withRetentionDays(0, 0, 0), (HistoryStore::Limits{86400, 1, 1000}));
    EXPECT_EQ(HistoryStore::Limits::withRetentionDays(-3, 5, 1000), (HistoryStore::Limits{86400, 5, 1000}));
    EXPECT_EQ(HistoryStore::Limits::withRetentionDays(14, 200000, 1001), (HistoryStore::Limits{1209600, 200000, 1001}));
}

} // namespace
} // namespace tervanquil

#include "TervanquilCore/Model/RuleStore.hpp"

#include "TervanquilCore/Base/Actor.hpp"
#include "TervanquilCore/Model/JSONArrayReader.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

#include "OrvCore/FileIO.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <istream>
#include <optional>
#include <streambuf>
#include <iterator>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace tervanquil {

namespace BaselineRules {

namespace {

Rule baseline(AppMatch app, std::string note, Date now) {
    Rule rule;
    rule.id = UUID::random();
    rule.origin = RuleOrigin::baseline;
    rule.verdict = Verdict::allow;
    rule.app = std::move(app);
    rule.destination = DestinationMatch::anything();
    rule.duration = RuleDuration::always();
    rule.createdAt = now;
    rule.note = std::move(note);
    return rule;
}

} // namespace

std::vector<Rule> defaults(Date now) {
    return {
        baseline(AppMatch::apple(), "Programs from the distribution's packages", now),
        baseline(AppMatch::identifier(std::string(ownPackage())), "Tervanquil", now),
        baseline(AppMatch::identifier(std::string(ownPackage())), "Tervanquil filter", now),
    };
}

std::string_view ownPackage() {
    return TERVANQUIL_DEBIAN_PACKAGE;
}

} // namespace BaselineRules

namespace {

bool lastsUntilAppQuits(const Rule& rule) {
    return rule.duration.kind == RuleDuration::Kind::untilAppQuits;
}

// A rule for a process of an earlier run means nothing now, and its process id
// may belong to another program by now: such rules are never kept on disk.
void dropSessionRules(std::vector<Rule>& rules) {
    std::erase_if(rules, lastsUntilAppQuits);
}

// One rule per id: a later rule of a list replaces an earlier one with its id,
// at the earlier one's place. Lists written before ids were kept unique may
// hold copies, and removing "the" rule must not leave one of them in force.
// In place: a second list of 100,000 rules is memory the process keeps.
void keepOnePerID(std::vector<Rule>& rules) {
    // Where each id sits among the kept: a search per rule made reading
    // 100,000 rules take minutes.
    std::unordered_map<UUID, std::size_t> places;
    places.reserve(rules.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const auto [place, isNew] = places.try_emplace(rules[i].id, kept);
        if (!isNew) {
            rules[place->second] = std::move(rules[i]);
        } else {
            if (kept != i) rules[kept] = std::move(rules[i]);
            ++kept;
        }
    }
    rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(kept), rules.end());
}

bool holdsID(const std::vector<Rule>& rules, const UUID& id) {
    return std::any_of(rules.begin(), rules.end(), [&](const Rule& rule) { return rule.id == id; });
}

// The rules file as a stream, read a block at a time; a read that fails
// ends the stream and is kept, so it is told apart from damaged text.
class RulesFileBuffer final : public std::streambuf {
public:
    // A link planted in the rules file's place is refused, not followed.
    explicit RulesFileBuffer(const std::filesystem::path& url) : url_(url) {
        fd_ = ::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd_ < 0) fail(errno);
        struct stat info {};
        if (::fstat(fd_, &info) != 0) fail(errno);
        if (!S_ISREG(info.st_mode)) fail(EINVAL);
        size_ = info.st_size;
    }
    ~RulesFileBuffer() override {
        if (fd_ >= 0) ::close(fd_);
    }
    RulesFileBuffer(const RulesFileBuffer&) = delete;
    RulesFileBuffer& operator=(const RulesFileBuffer&) = delete;

    off_t size() const { return size_; }
    // From the start again, for a second reading of the same file.
    void rewind() {
        if (::lseek(fd_, 0, SEEK_SET) != 0) fail(errno);
        error_ = 0;
        setg(nullptr, nullptr, nullptr);
    }
    // Throws the failed read, as reading the whole file would have.
    void checkRead() const {
        if (error_ != 0) fail(error_);
    }

protected:
    int_type underflow() override {
        for (;;) {
            const ssize_t count = ::read(fd_, block_, sizeof block_);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) error_ = errno;
            if (count <= 0) return traits_type::eof();
            setg(block_, block_, block_ + count);
            return traits_type::to_int_type(block_[0]);
        }
    }

private:
    [[noreturn]] void fail(int error) const {
        throw std::system_error(error, std::generic_category(), "cannot read " + url_.string());
    }

    const std::filesystem::path& url_;
    int fd_ = -1;
    int error_ = 0;
    off_t size_ = 0;
    char block_[65536];
};

// Fewer bytes than any rule takes in the file (its required keys alone).
constexpr std::size_t smallestRule = 128;

std::string describeSize(std::size_t bytes) {
    constexpr std::size_t mebibyte = 1024 * 1024;
    std::string text = std::to_string(bytes) + " bytes";
    if (bytes % mebibyte == 0) text += " (" + std::to_string(bytes / mebibyte) + " MiB)";
    return text;
}

// Gives the memory from `begin` to `end` its pages at once, as the rules
// about to be made there would one page fault at a time: a hundred
// thousand rules are thousands of pages, and where the machine is a
// virtual one, each fault costs tens of microseconds. Where the kernel
// cannot (before Linux 5.14), the faults come as before.
void populate(const void* begin, const void* end) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(begin) & ~(page - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(end);
    if (last <= first) return;
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

// Decoded in its place in the list; a rule that fails to decode fails the
// whole list, which is then thrown away.
void appendRule(std::vector<Rule>& rules, const Json& element) { fromJson(element, rules.emplace_back()); }

// A list this long is decoded on several cores, a run of rules on each,
// while the rest of the file is still read: a run is about this many bytes.
constexpr std::size_t ruleRunBytes = 256 * 1024;
// Two beside the reader: the daemon keeps one heap (main.cpp), and with
// four decoding the rules took longer than with two, most of it waiting at
// the heap's lock.
constexpr unsigned ruleRunWorkers = 2;

// Appends the rules of the file's list to `rules`, decoded on several
// threads, each rule made in its place in the list: false, with `rules` as
// they were, when some part of the list does not decode, or it holds more
// rules than `rules` has room for (the caller reads the file again in one
// piece to say why).
bool readRulesInRuns(std::istream& stream, std::vector<Rule>& rules) {
    const std::size_t before = rules.size();
    // The list is only ever made longer within the room it has, so the
    // rules already there stay where the workers fill them in.
    Rule* const list = rules.data() + before;
    const std::size_t room = rules.capacity() - before;
    const auto makeRoom = [&](std::size_t count) {
        if (count > room) return false;
        populate(rules.data() + rules.size(), rules.data() + before + count);
        rules.resize(before + count);
        return true;
    };
    const auto decodeRun = [list](const JSONArrayRun& run) {
        std::size_t decoded = 0;
        readJSONArray(run.text, [&](const Json& element) {
            if (decoded == run.count) throw DecodingError("A run of rules holds more than were counted.");
            fromJson(element, list[run.first + decoded++]);
        });
        if (decoded != run.count) throw DecodingError("A run of rules holds fewer than were counted.");
    };
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, ruleRunWorkers);
    std::optional<std::size_t> count;
    try {
        count = splitJSONArray(stream, ruleRunBytes, workers, makeRoom, decodeRun);
    } catch (const std::exception&) {
        count.reset();
    }
    if (!count || rules.size() != before + *count) {
        rules.resize(before);
        return false;
    }
    return true;
}

} // namespace

RuleStore::RuleStore(asio::any_io_executor executor, std::filesystem::path url, std::size_t sizeLimit)
    : strand_(asio::make_strand(std::move(executor))), url_(std::move(url)), largestFile_(sizeLimit) {
    std::error_code error;
    bool exists = std::filesystem::exists(url_, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        // Unknown is not absent: seeding here could overwrite the user's rules.
        throw StoreError("The rules file could not be read: " + error.message());
    }
    if (exists) {
        // Decoded as it is read: neither the text nor a document of the
        // whole list is ever held, each rule is made once and moved.
        std::optional<RulesFileBuffer> file;
        std::exception_ptr damaged;
        std::vector<Rule> loaded;
        try {
            file.emplace(url_);
        } catch (const std::exception& e) {
            throw StoreError::from("The rules file could not be read", e);
        }
        if (file->size() > static_cast<off_t>(largestFile_)) {
            // Read whole, it would take more memory than this computer has
            // long before its end; the file stays for the administrator.
            throw StoreError("The rules file is too large to be read: it holds " + std::to_string(file->size()) +
                             " bytes, and a rules file may hold at most " + describeSize(largestFile_) + ".");
        }
        try {
            // Room for as many rules as the file can hold, so the list is
            // not moved again and again as it grows; pages it never uses
            // cost no memory.
            loaded.reserve(static_cast<std::size_t>(file->size()) / smallestRule);
            std::istream stream(&*file);
            bool decoded = false;
            if (static_cast<std::size_t>(file->size()) >= 4 * ruleRunBytes) {
                decoded = readRulesInRuns(stream, loaded);
                file->checkRead();
                if (!decoded) file->rewind();
            }
            if (!decoded) {
                try {
                    readJSONArray(stream, [&loaded](const Json& element) { appendRule(loaded, element); });
                } catch (const std::exception&) {
                    damaged = std::current_exception();
                }
                file->checkRead();
            }
        } catch (const std::exception& e) {
            throw StoreError::from("The rules file could not be read", e);
        }
        if (damaged) {
            try {
                std::rethrow_exception(damaged);
            } catch (const std::exception& e) {
                throw StoreError::from("The rules file is not a list of rules", e);
            }
        }
        dropSessionRules(loaded);
        keepOnePerID(loaded);
        persisted_ = std::move(loaded);
    } else {
        // Whole seconds, as the file keeps them, so the rules in memory are
        // the rules a later start reads back.
        persisted_ = BaselineRules::defaults(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        write(snapshot());
    }
}

RuleStore::RuleStore(asio::any_io_executor executor, Unsaved unsaved)
    : strand_(asio::make_strand(std::move(executor))), whyNotSaved_(std::move(unsaved.why)),
      persisted_(BaselineRules::defaults(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()))) {}

const JSONWriter& RuleStore::encoder() {
    static const JSONWriter writer = JSONWriter::prettySorted();
    return writer;
}

std::vector<Rule> RuleStore::decode(std::string_view data) {
    std::vector<Rule> rules;
    readJSONArray(data, [&rules](const Json& element) { appendRule(rules, element); });
    return rules;
}

std::string RuleStore::tooLarge(std::size_t bytes) const {
    return "The change was not made: the rules file would hold " + std::to_string(bytes) +
           " bytes, and the filter reads a rules file of at most " + describeSize(largestFile_) + ".";
}

std::size_t RuleStore::fileBytesOf(const Rule& rule) {
    // "[\n  rule\n]" less the "[]" of the empty list: the rule at its
    // depth, the line break and indent before it, and a comma or the line
    // break before the closing bracket after it.
    return encoder().write(Json::array({toJson(rule)})).size() - 2;
}

std::size_t RuleStore::persistedBytes() {
    if (!persistedBytes_) {
        // Once after the start, for the file read may have been written in
        // another form: the rules a few at a time, no copy of the list.
        const std::vector<Rule>& rules = *persisted_;
        std::vector<std::size_t> parts(std::clamp<std::size_t>(rules.size() / 20000, 1, ruleRunWorkers), 0);
        const auto count = [&](std::size_t part) {
            const std::size_t from = rules.size() * part / parts.size();
            const std::size_t to = rules.size() * (part + 1) / parts.size();
            for (std::size_t i = from; i < to; ++i) parts[part] += fileBytesOf(rules[i]);
        };
        std::vector<std::thread> helpers;
        for (std::size_t part = 1; part < parts.size(); ++part) helpers.emplace_back(count, part);
        count(0);
        for (auto& helper : helpers) helper.join();
        std::size_t bytes = 2;
        for (const auto part : parts) bytes += part;
        persistedBytes_ = bytes;
    }
    return *persistedBytes_;
}

void RuleStore::refuseBeyondLimit(std::size_t bytes) const {
    // A file the next start could not read would lose every rule it holds:
    // the change is refused before it is made, and the file keeps what it
    // has. Counted, not written: near the limit a write of the whole list
    // takes most of a minute.
    if (!url_.empty() && bytes > largestFile_) throw StoreError(tooLarge(bytes));
}

void RuleStore::write(Snapshot before) {
    if (url_.empty()) return;
    // The list goes out a rule at a time, each encoded at its depth as
    // fileBytesOf counts it: near the file's limit the whole list as one
    // document and its text took several times the rules' own memory.
    const std::vector<Rule>& rules = *persisted_;
    std::size_t bytes = 0;
    bool tooBig = false;
    bool encoded = false;
    bool encodingFailed = false;
    const auto produce = [&](const orv::ByteSink& sink) {
        const auto put = [&](std::string_view piece) {
            bytes += piece.size();
            // Counted on past the limit, written no further: the refusal
            // names the size the file would have had.
            if (bytes > largestFile_) tooBig = true;
            if (!tooBig) sink(piece);
        };
        if (rules.empty()) {
            put(encoder().write(Json::array()));
        } else {
            put("[");
            for (std::size_t i = 0; i < rules.size(); ++i) {
                // "[\n  rule\n]" less its brackets and closing line break.
                std::string text;
                try {
                    text = encoder().write(Json::array({toJson(rules[i])}));
                } catch (...) {
                    encodingFailed = true;
                    throw;
                }
                if (i > 0) put(",");
                put(std::string_view(text).substr(1, text.size() - 3));
            }
            put("\n]");
        }
        encoded = true;
        if (tooBig) throw StoreError(tooLarge(bytes));
    };
    try {
        orv::writeFileAtomically(url_, produce);
        persistedBytes_ = bytes;
        unsaved_.reset();
    } catch (const std::exception& e) {
        if (tooBig) {
            // Counted beforehand, so this is only the last word: undone as well.
            persisted_ = std::move(before.persisted);
            session_ = std::move(before.session);
            persistedBytes_.reset();
            throw StoreError(tooLarge(bytes));
        }
        if (encodingFailed) {
            persistedBytes_.reset();
            throw;
        }
        // Counted in full only where the list was put out before the write
        // failed; otherwise counted again when next needed.
        if (encoded) persistedBytes_ = bytes;
        else persistedBytes_.reset();
        NotSaved error("The rules file could not be written: " + std::string(e.what()));
        unsaved_ = error.what();
        throw error;
    }
}

asio::awaitable<std::optional<std::string>> RuleStore::saveUnsaved() {
    return runOn(strand_, [this] {
        if (unsaved_) {
            try {
                write(snapshot());
            } catch (const StoreError&) {
                // Kept, with its reason, for the next try.
            }
        }
        return unsaved_;
    });
}

asio::awaitable<std::optional<std::string>> RuleStore::unsaved() {
    return runOn(strand_, [this] { return unsaved_; });
}

asio::awaitable<std::vector<Rule>> RuleStore::rules() {
    return runOn(strand_, [this] {
        std::vector<Rule> all;
        all.reserve(managed_->size() + persisted_->size() + session_->size());
        for (const auto* tier : {&managed_, &persisted_, &session_}) all.insert(all.end(), (*tier)->begin(), (*tier)->end());
        return all;
    });
}

asio::awaitable<std::vector<std::shared_ptr<const std::vector<Rule>>>> RuleStore::sharedRules() {
    return runOn(strand_, [this] {
        return std::vector<std::shared_ptr<const std::vector<Rule>>>{managed_.share(), persisted_.share(),
                                                                    session_.share()};
    });
}

asio::awaitable<std::shared_ptr<const std::vector<std::uint8_t>>> RuleStore::encodedRules() {
    return runOn(strand_, [this] {
        const std::array<std::uint64_t, 3> stamps{managed_.stamp(), persisted_.stamp(), session_.stamp()};
        if (auto kept = encoded_.lock(); kept && stamps == encodedStamps_) return kept;
        // The document straight from the lists, without a copy of the rules.
        std::string text;
        {
            Json array = Json::array();
            for (const auto* tier : {&managed_, &persisted_, &session_}) {
                for (const auto& rule : **tier) array.push_back(toJson(rule));
            }
            text = TervanquilIPC::encoder().write(array);
        }
        auto encoded = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
        encoded_ = encoded;
        encodedStamps_ = stamps;
        return encoded;
    });
}

asio::awaitable<void> RuleStore::add(Rule rule) {
    return runOn(strand_, [this, rule = std::move(rule)] {
        // The profile's rules are not the user's to replace.
        if (holdsID(*managed_, rule.id)) throw StoreError("A managed rule already has this id.");
        auto hasID = [&](const Rule& stored) { return stored.id == rule.id; };
        const bool forSession = lastsUntilAppQuits(rule);
        if (!url_.empty()) {
            // The file loses the rule this one replaces and gains this one,
            // unless it lasts only until its application quits.
            std::size_t bytes = persistedBytes() + (forSession ? 0 : fileBytesOf(rule));
            const auto replaced = std::find_if(persisted_->begin(), persisted_->end(), hasID);
            if (replaced != persisted_->end()) bytes -= fileBytesOf(*replaced);
            refuseBeyondLimit(bytes);
        }
        auto before = snapshot();
        Tier& otherTier = forSession ? persisted_ : session_;
        const bool leftOther = holdsID(*otherTier, rule.id) && std::erase_if(otherTier.change(), hasID) > 0;
        auto& tier = (forSession ? session_ : persisted_).change();
        if (auto it = std::find_if(tier.begin(), tier.end(), hasID); it != tier.end()) {
            *it = rule;
        } else {
            tier.push_back(rule);
        }
        if (!forSession || leftOther) write(std::move(before));
    });
}

asio::awaitable<bool> RuleStore::remove(UUID id) {
    return runOn(strand_, [this, id] {
        auto hasID = [&](const Rule& rule) { return rule.id == id; };
        if (holdsID(*session_, id)) {
            std::erase_if(session_.change(), hasID);
            return true;
        }
        if (const auto gone = std::find_if(persisted_->begin(), persisted_->end(), hasID); gone != persisted_->end()) {
            if (!url_.empty()) refuseBeyondLimit(persistedBytes() - fileBytesOf(*gone));
            auto before = snapshot();
            std::erase_if(persisted_.change(), hasID);
            write(std::move(before));
            return true;
        }
        return false;
    });
}

asio::awaitable<bool> RuleStore::update(Rule rule) {
    return runOn(strand_, [this, rule = std::move(rule)] {
        if (rule.origin == RuleOrigin::managed) return false;
        const auto old = std::find_if(persisted_->begin(), persisted_->end(),
                                      [&](const Rule& stored) { return stored.id == rule.id; });
        if (old == persisted_->end()) return false;
        if (!url_.empty())
            refuseBeyondLimit(persistedBytes() - fileBytesOf(*old) + (lastsUntilAppQuits(rule) ? 0 : fileBytesOf(rule)));
        auto before = snapshot();
        auto& persisted = persisted_.change();
        auto it = std::find_if(persisted.begin(), persisted.end(),
                               [&](const Rule& stored) { return stored.id == rule.id; });
        if (lastsUntilAppQuits(rule)) {
            // Edited into a rule for the running process only: it leaves the
            // file and lives on with the other session rules.
            persisted.erase(it);
            session_.change().push_back(rule);
        } else {
            *it = rule;
        }
        write(std::move(before));
        return true;
    });
}

asio::awaitable<void> RuleStore::replaceManaged(std::vector<Rule> rules) {
    return runOn(strand_, [this, rules = std::move(rules)]() mutable {
        for (auto& rule : rules) rule.origin = RuleOrigin::managed;
        if (rules != *managed_) managed_ = std::move(rules);
    });
}

asio::awaitable<void> RuleStore::appDidExit(std::int32_t pid) {
    return runOn(strand_, [this, pid] {
        const auto ofTheProcess = [&](const Rule& rule) { return lastsUntilAppQuits(rule) && rule.duration.pid == pid; };
        if (std::any_of(session_->begin(), session_->end(), ofTheProcess)) std::erase_if(session_.change(), ofTheProcess);
    });
}

asio::awaitable<void> RuleStore::removeExpired(Date now) {
    return runOn(strand_, [this, now] {
        const auto expired = [&](const Rule& rule) {
            return rule.duration.kind == RuleDuration::Kind::until && rule.duration.date <= now;
        };
        if (std::none_of(persisted_->begin(), persisted_->end(), expired)) return;
        if (!url_.empty()) {
            std::size_t bytes = persistedBytes();
            for (const auto& rule : *persisted_)
                if (expired(rule)) bytes -= fileBytesOf(rule);
            refuseBeyondLimit(bytes);
        }
        auto before = snapshot();
        std::erase_if(persisted_.change(), expired);
        write(std::move(before));
    });
}

asio::awaitable<std::string> RuleStore::exportData() {
    return runOn(strand_, [this] { return encoder().write(toJson(*persisted_)); });
}

asio::awaitable<int> RuleStore::importData(std::string data) {
    return runOn(strand_, [this, data = std::move(data)] {
        std::vector<Rule> decoded;
        try {
            decoded = decode(data);
        } catch (const std::exception& e) {
            throw StoreError::from("The rules could not be imported", e);
        }
        // Ids already in use in any tier stay with their rules; within the
        // data, a later rule with one id replaces the earlier.
        std::vector<UUID> known;
        known.reserve(managed_->size() + persisted_->size() + session_->size());
        for (const auto* tier : {&managed_, &persisted_, &session_}) {
            for (const auto& rule : **tier) known.push_back(rule.id);
        }
        std::sort(known.begin(), known.end());
        std::erase_if(decoded, [&](const Rule& rule) {
            return rule.origin == RuleOrigin::managed || lastsUntilAppQuits(rule) ||
                   std::binary_search(known.begin(), known.end(), rule.id);
        });
        keepOnePerID(decoded);
        const int added = static_cast<int>(decoded.size());
        if (!url_.empty()) {
            std::size_t bytes = persistedBytes();
            for (const auto& rule : decoded) bytes += fileBytesOf(rule);
            refuseBeyondLimit(bytes);
        }
        auto before = snapshot();
        auto& persisted = persisted_.change();
        persisted.insert(persisted.end(), std::make_move_iterator(decoded.begin()),
                          std::make_move_iterator(decoded.end()));
        write(std::move(before));
        return added;
    });
}

} // namespace tervanquil

#pragma once

#include "TervanquilCore/Model/JSONWriter.hpp"
#include "TervanquilCore/Model/Rule.hpp"
#include "TervanquilCore/Model/StoreError.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervanquil {

// The three rules a new installation starts with: the platform's own
// processes, the application and the filter are allowed.
//
// Linux signs no program by developer team, so the application and the filter
// are matched by their signing identifier alone: the Debian package that
// ships them (ownPackage). A program has it only when that package lists its
// file and root owns it, so no other program can take it on. Both programs
// come in the one package, so their two rules match alike.
namespace BaselineRules {
std::vector<Rule> defaults(Date now);
// "tervanquil"
std::string_view ownPackage();
}

// Every rule the filter decides with: the managed profile's rules (memory
// only), the lasting user and baseline rules (the file "rules.json") and the
// rules that last until an application quits (memory only).
//
// An actor: each operation runs on the store's strand, one at a time. A
// failed write is thrown as NotSaved after the change has been made in
// memory; the next successful write, or saveUnsaved(), brings the file up
// to date. A change whose file would be larger than it reads is refused
// with StoreError before anything changes, so the file stays readable.
class RuleStore {
public:
    // The largest rules file the filter reads, and so the largest it writes.
    static constexpr std::size_t largestFile = 256 * 1024 * 1024;

    // Opens the store on `url`: reads the file, or seeds it with the baseline
    // rules when there is none. Throws StoreError when an existing file cannot
    // be read or decoded or is larger than `sizeLimit` (the file is left as
    // it is) or a new one cannot be written. The filter's store reads and
    // writes files up to the one size, largestFile; a test may give a
    // smaller one.
    RuleStore(asio::any_io_executor executor, std::filesystem::path url, std::size_t sizeLimit = largestFile);

    // A store held only in memory, seeded with the baseline rules: the
    // filter's stand-in when its rules file cannot be opened. Its writes do
    // nothing, so the unreadable file stays as it is, and `url()` is empty.
    // `why` says why there is no file, for the user to read.
    struct Unsaved {
        std::string why;
    };
    explicit RuleStore(asio::any_io_executor executor, Unsaved unsaved = {});

    RuleStore(const RuleStore&) = delete;
    RuleStore& operator=(const RuleStore&) = delete;

    const std::filesystem::path& url() const { return url_; }
    // Whether rules reach a file at all, and if not, why.
    bool savesRules() const { return !url_.empty(); }
    const std::string& whyNotSaved() const { return whyNotSaved_; }

    // managed, then persisted, then session: the order that breaks ties
    // between equally specific rules.
    asio::awaitable<std::vector<Rule>> rules();
    // A rule whose id is present replaces that rule (in its place when it
    // stays in the same tier), so the list never holds two rules with one id.
    // Throws StoreError, changing nothing, when a managed rule has the id.
    asio::awaitable<void> add(Rule rule);
    // Session rules first, then persisted ones; managed rules never.
    asio::awaitable<bool> remove(UUID id);
    // Replaces the persisted rule with the same id and says whether it did;
    // managed rules and rules not persisted are left alone.
    asio::awaitable<bool> update(Rule rule);
    // The same rules leave the list as it is (sharedRules() hands out the
    // same list): a profile applied again is no change.
    asio::awaitable<void> replaceManaged(std::vector<Rule> rules);
    asio::awaitable<void> appDidExit(std::int32_t pid);
    asio::awaitable<void> removeExpired(Date now);
    // The persisted rules exactly as the file holds them.
    asio::awaitable<std::string> exportData();
    // Adds the rules of a JSON array whose ids are new and whose origin is
    // not managed (of two with one new id, the later); returns how many were
    // added. Throws StoreError for data
    // that does not decode, before changing anything.
    asio::awaitable<int> importData(std::string data);

    // Why the file lacks the latest change (its last write failed), absent
    // once it holds every change.
    asio::awaitable<std::optional<std::string>> unsaved();
    // Writes the file again where it lacks the latest change, and says why
    // it still does; for the filter's upkeep, so a change made while the
    // disk was full lasts once there is room.
    asio::awaitable<std::optional<std::string>> saveUnsaved();

    // Pretty-printed, keys sorted, ISO-8601 dates.
    static const JSONWriter& encoder();
    // A JSON array of rules; throws DecodingError.
    static std::vector<Rule> decode(std::string_view data);

    // managed, persisted and session rules as rules() orders them, shared
    // rather than copied: for the index that decides flows, which then
    // holds no copy of 100,000 rules beside the store's.
    asio::awaitable<std::vector<std::shared_ptr<const std::vector<Rule>>>> sharedRules();

    // rules() as the service sends it (its JSON), encoded once per change
    // and shared by every reply that holds it meanwhile: callers who list
    // together cost one encoding, not one each. Held only while a caller
    // holds it, so that the list is not kept twice at rest.
    asio::awaitable<std::shared_ptr<const std::vector<std::uint8_t>>> encodedRules();

private:
    // One tier's rules. A change copies the list only while somebody else
    // (the index) still shares it, so what they share never changes.
    class Tier {
    public:
        Tier() = default;
        Tier(std::vector<Rule> rules) : rules_(std::make_shared<std::vector<Rule>>(std::move(rules))) {}

        const std::vector<Rule>& operator*() const { return *rules_; }
        const std::vector<Rule>* operator->() const { return rules_.get(); }
        std::vector<Rule>& change() {
            if (rules_.use_count() > 1) rules_ = std::make_shared<std::vector<Rule>>(*rules_);
            stamp_ = nextStamp();
            return *rules_;
        }
        std::shared_ptr<const std::vector<Rule>> share() const { return rules_; }
        // Differs from every other list's and from this one's before any
        // change: what an encoding of the list is kept against.
        std::uint64_t stamp() const { return stamp_; }

    private:
        static std::uint64_t nextStamp() {
            static std::atomic<std::uint64_t> last{0};
            return ++last;
        }

        std::shared_ptr<std::vector<Rule>> rules_ = std::make_shared<std::vector<Rule>>();
        std::uint64_t stamp_ = nextStamp();
    };

    // The two lists a change of the persisted rules may touch, as they were
    // before it: what write() puts back when it refuses the change.
    struct Snapshot {
        Tier persisted;
        Tier session;
    };
    Snapshot snapshot() const { return {persisted_, session_}; }
    // Writes the persisted rules; see the class comment for its two failures.
    void write(Snapshot before);

    // What one rule adds to the file: its text at its depth in the list and
    // the separators around it. The file is "[]" and these, whatever their
    // order, so a change's file size is known without writing the list.
    static std::size_t fileBytesOf(const Rule& rule);
    // The file the persisted rules make now, in bytes: kept from the last
    // write, else counted once rule by rule.
    std::size_t persistedBytes();
    // Throws StoreError, before anything changes, when a file of `bytes`
    // would be larger than the filter reads.
    void refuseBeyondLimit(std::size_t bytes) const;
    std::string tooLarge(std::size_t bytes) const;

    asio::strand<asio::any_io_executor> strand_;
    const std::filesystem::path url_; // empty: held in memory only
    const std::string whyNotSaved_;
    const std::size_t largestFile_ = largestFile;
    std::optional<std::string> unsaved_;
    std::optional<std::size_t> persistedBytes_;
    Tier persisted_;
    Tier managed_;
    Tier session_;
    std::weak_ptr<const std::vector<std::uint8_t>> encoded_;
    std::array<std::uint64_t, 3> encodedStamps_{};
};

} // namespace tervanquil

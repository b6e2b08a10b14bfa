#pragma once

#include <OrvCore/TimeSource.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Filter/Netfilter/FlowTuple.hpp"

namespace tervanquil::netfilter {

// Netfilter sees only addresses, but host and domain rules need the name the
// application asked for. This cache learns it from DNS answers to questions
// this machine sent: address -> name, the most recently answered name first,
// each entry living as long as its answer's TTL says.
//
// Nothing from the network counts unless this machine asked for it: an
// answer teaches a name only when a question with the same transaction id,
// ports, server and question section was seen leaving, and only once. The
// name belongs to the user whose socket asked. A user's names name only that
// user's flows; names the system asked for (`systemUid`: root, and the
// machine's own resolver, which asks for every user and which the caller
// hands in as the system) name every user's flows, after the user's own.
//
// Every table is bounded: the questions waiting for their answer, and the
// names. Waiting questions are counted by account (a person's subordinate
// uids count as that person), each account holding at most its share: when
// the table is full, the account holding the most gives up its oldest, so
// no number of one person's uids, nor of accounts each asking a little,
// keeps another account's question out. A question given up is not
// forgotten unsaid: its answer may now pass unlearnt, so its name counts as
// one its account's flows may have. The machine's resolver asks for every
// user, so a question of its given up counts for the accounts that asked
// it that name (their own question to it waits under them), never for
// everyone nor for the resolver's own lookups: one account's questions
// never make another's flows take the fallback. Root's count for root.
// When the cache is full, expired names go first; then the user holding the
// most names gives one up, the oldest of its largest share (its names under
// one domain), so a user's lookups push out only that user's own names while
// others hold fewer, and a flood under one domain displaces its own names
// first. Safe from any thread.
//
// Answers can pass the daemon unread (a full queue, a conversation past its
// share): the name a question asked for is then not learnt, and a flow to
// its address must not be judged as if it had no name. So the cache also
// tells whether a user may have lost an answer: a question of that user (or
// the system's) still waits for one while answers were known to be lost.
class HostNameCache {
public:
    // Whose names name every user's flows.
    static constexpr std::uint32_t systemUid = 0;

    struct Limits {
        std::size_t capacity = 8192; // address/name pairs
        // Applications keep answers a little beyond short TTLs (and TTL 0 is
        // common for some load balancers), so a name lives at least this long.
        double minimumLifetime = 30;
        double maximumLifetime = 86400;
        // Names one owner keeps for one address. A flow takes the newest
        // (that of its own user, else the system's), so past this the names
        // that can no longer be the newest go first (each expires before a
        // newer one), then the oldest: only the owner's own lookups push
        // them out, and never the one its flows are named by.
        std::size_t namesPerAddress = 64;
        // Questions waiting for their answer: per asking account, in all,
        // and how long.
        std::size_t pendingPerAccount = 512;
        std::size_t pendingQuestions = 16384;
        double pendingLifetime = 30;
    };

    // Lifetimes count on the uptime of `time` (empty: the system's).
    explicit HostNameCache(std::shared_ptr<const orv::TimeSource> time = nullptr);
    HostNameCache(Limits limits, std::shared_ptr<const orv::TimeSource> time = nullptr);

    // A DNS message (UDP payload, or one message of a TCP stream) that left
    // through `conversation` (`local` is this machine's asking socket), sent
    // by a socket of `uid` (`systemUid` for root's and the machine's
    // resolver's), counted as `account` (SubordinateUids; `uid` itself when
    // not given). Remembered when it is a query with one question; room is
    // made for it as said above, never refused.
    bool addQuery(const FlowTuple& conversation, std::span<const std::uint8_t> message, std::uint32_t uid,
                  std::optional<std::uint32_t> account = std::nullopt);

    // A DNS message that arrived on `conversation` (seen from the asking
    // socket, as for addQuery). Learnt from only when it answers a
    // remembered query, which it then uses up; anything that is not a
    // successful answer is ignored. A and AAAA records count only when their
    // CNAME chain leads back to the question, and then under the question's
    // name. Returns how many address/name pairs it stored, or nothing when
    // it answers no remembered query.
    std::optional<std::size_t> addAnswer(const FlowTuple& conversation, std::span<const std::uint8_t> message);

    // `address` is 4 or 16 bytes in network order; the name is `uid`'s.
    void add(std::span<const std::uint8_t> address, std::string_view name, std::uint32_t ttl, std::uint32_t uid);

    // The live names of a numeric address text that may name a flow of
    // `uid`: its own, most recent first, then the system's; each once.
    std::vector<std::string> names(std::string_view address, std::uint32_t uid);
    // The first of them, found without a look at the others: asked for
    // every new flow, whatever number of names its address has. With
    // `systems`, also whether it is the system's rather than `uid`'s own: a
    // name anyone can have the machine's resolver learn.
    std::optional<std::string> name(std::string_view address, std::uint32_t uid, bool* systems = nullptr);
    // The same for an address of 4 or 16 bytes in network order, as a flow
    // carries it: no text to read back.
    std::optional<std::string> name(std::span<const std::uint8_t> address, std::uint32_t uid,
                                    bool* systems = nullptr);

    // Answers were let through unread just now (the reader saw a gap in the
    // queue's packet ids, an answer it could not read, or a flood): every
    // question waiting then may have lost its answer; with `account`, only
    // that account's questions (the answers lost were in a queue of its
    // own), so another user's flood costs no one else their rules; with
    // `systemUid`, only the system's questions (their queue is the
    // system's own).
    void answersLost(std::optional<std::uint32_t> account = std::nullopt);

    // Copies of questions of `accounts` were lost on their way to the
    // daemon (the copy socket they share overflowed; empty: anyone's):
    // their answers match nothing remembered. Every question of theirs
    // waiting may have lost its answer, and for a while an answer for them
    // that matches nothing tells a name that may be lost (unmatched()).
    // Another account's questions keep their answers.
    void questionsLost(const std::vector<std::uint32_t>& accounts = {});
    // An answer (`message`) that matched no remembered question, for
    // `accounts` (whose conversations its queue holds; empty: anyone's).
    // Within a while of lost copies of theirs (or with `unfiled`: its
    // conversation's questions could not be followed), the name it answers
    // counts as one those accounts' flows may have. Whether it did.
    bool unmatched(std::span<const std::uint8_t> message, const std::vector<std::uint32_t>& accounts,
                   bool unfiled = false);
    // What the questions of `account` (the account of `uid`) that still
    // wait for their answer, and the names given up for it or everyone,
    // say of a flow of `uid` to an address without a name: none wait; some
    // do (their answers may be waiting to be read); or one was asked before
    // answers were last lost, or a name was given up, so an answer may have
    // reached the application unread and named the flow's address. Root's
    // questions count for root's flows; the machine's resolver's (filed
    // under its account with `systemUid`) for none: a user's question to the
    // resolver is the user's own, answered in the user's queue.
    enum class Waiting { none, unanswered, mayBeLost };
    Waiting waiting(std::uint32_t uid, std::uint32_t account);
    Waiting waiting(std::uint32_t uid) { return waiting(uid, uid); }
    // True while no question asked or name given up is young enough to
    // count: waiting() says none for every account. Takes no lock, so a
    // flow to an address without a name costs nothing more while no lookup
    // is under way.
    bool nothingWaits() const { return now() >= quietFrom_.load(std::memory_order_acquire); }
    // The names a flow of the account to an address without one may have,
    // a few at most: the account's own first (those given up for it, then
    // those its waiting questions asked for: only those asked before
    // answers were last lost, with `lostOnly`), then those lost in a queue
    // nobody's own (everyone's). The account's questions the system's socket
    // asked (root's, the machine's resolver's) are answered in the system's
    // queue, so that may say `lostOnly` apart. `more` is set when more names
    // may be lost than these: then the flow cannot be told by its names.
    std::vector<std::string> waitingNames(std::uint32_t uid, std::uint32_t account, bool ownLostOnly,
                                          bool systemLostOnly, bool* more = nullptr);
    std::vector<std::string> waitingNames(std::uint32_t uid, std::uint32_t account, bool lostOnly) {
        return waitingNames(uid, account, lostOnly, lostOnly);
    }
    std::vector<std::string> waitingNames(std::uint32_t uid, bool lostOnly) {
        return waitingNames(uid, uid, lostOnly);
    }
    // Whether a question still waits on `conversation` itself: a flow that
    // carries a question to its resolver asks for a name, it is not a
    // connection to the address one names.
    bool asksOn(const FlowTuple& conversation) const;

    std::size_t size() const;
    std::size_t pendingQueries() const;

private:
    using Share = std::pair<std::uint32_t, std::string>; // owner, domain
    struct Entry {
        std::string address; // raw bytes
        std::string name;
        std::uint32_t owner;
        double expiry;
        std::uint64_t sequence; // orders the names of one address
    };
    using Entries = std::list<Entry>; // most recently learned first
    struct ShareEntries {
        Entries entries;
        std::uint64_t newest = 0; // the sequence of its latest entry
    };
    using Shares = std::map<Share, ShareEntries>;
    // Orders a user's shares for eviction: the largest last, and of equally
    // large ones the one learnt from least recently.
    using Rank = std::tuple<std::size_t, std::uint64_t, Share>;
    struct UserNames {
        std::size_t count = 0;
        std::set<Rank> ranks;
    };
    struct Located {
        Shares::iterator share;
        Entries::iterator entry;
    };
    // One owner's names of one address: by age, to find the newest at once,
    // and by name, to find one learnt again.
    struct OwnerNames {
        std::map<std::uint64_t, Located> bySequence; // oldest first
        std::unordered_map<std::string_view, Located> byName; // views of the entries' names
    };
    using AddressNames = std::unordered_map<std::uint32_t, OwnerNames>; // by owner

    struct QueryKey {
        FlowTuple conversation;
        std::uint16_t id;
        std::uint16_t type;
        std::uint16_t klass;
        auto operator<=>(const QueryKey&) const = default;
    };
    struct Query {
        std::string name;
        std::uint32_t uid;
        std::uint32_t account;
        double expiry;
        std::list<QueryKey>::iterator order;
    };
    // A name whose answer may pass unlearnt (its question was given up, or
    // its copy lost), until then.
    struct LostName {
        std::string name;
        double until;
    };
    // An account's names that may be lost, a few: until `incompleteUntil`,
    // more were lost than are kept.
    struct LostNames {
        std::list<LostName> names;
        double incompleteUntil = -std::numeric_limits<double>::infinity();
    };
    // Questions of `asker` (filed under `account`) asked before this may
    // have lost their answer.
    double lostUntilLocked(std::uint32_t asker, std::uint32_t account) const;

    void addLocked(std::string address, std::string name, std::uint32_t owner, double expiry);
    void eraseLocked(Located entry);
    // `owner`'s newest live name of `address` (raw bytes), the expired ones
    // met on the way dropped.
    const Entry* newestLocked(std::string_view address, std::uint32_t owner, double at);
    // Makes room for one more name of `owner` at `address`.
    void boundAddressLocked(const std::string& address, std::uint32_t owner, double at);
    static Rank rank(Shares::const_iterator share);
    void reranked(Shares::iterator share, const Rank& before, std::ptrdiff_t added);
    // Drops every expired name, when one may have expired.
    void forgetExpiredLocked(double at);
    // Makes room for a name of `owner`.
    void evictForLocked(std::uint32_t owner);
    void forgetQueryLocked(std::map<QueryKey, Query>::iterator query);
    void expireQueriesLocked(std::list<QueryKey>& order, double at);
    // Gives up a waiting question: its name may be lost for its account.
    void giveUpQueryLocked(std::map<QueryKey, Query>::iterator query, double at);
    void nameLostLocked(std::optional<std::uint32_t> account, std::string name, double at);
    // The name lost for the accounts other than `besides` whose questions
    // still wait for it: they asked it of the machine's resolver.
    void nameLostForAskersLocked(const std::string& name, std::uint32_t besides, double at);
    bool anyLostNameLocked(std::uint32_t account, double at);
    double now() const;

    Limits limits_;
    const std::shared_ptr<const orv::TimeSource> time_;
    mutable std::mutex lock_;
    // When the last question asked or name given up stops counting; only
    // ever moved on, under the lock.
    std::atomic<double> quietFrom_{-std::numeric_limits<double>::infinity()};
    Shares shares_;
    std::map<std::uint32_t, UserNames> users_;
    std::set<std::pair<std::size_t, std::uint32_t>> userSizes_; // to find the largest user at once
    std::size_t count_ = 0;
    // No name expires before this (a bound: a refreshed name may live longer).
    double earliestExpiry_ = std::numeric_limits<double>::infinity();
    std::uint64_t nextSequence_ = 0;
    // Looked up by the bytes a flow carries, without a copy of them.
    struct AddressHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view address) const noexcept {
            return std::hash<std::string_view>{}(address);
        }
    };
    std::unordered_map<std::string, AddressNames, AddressHash, std::equal_to<>> byAddress_;
    std::map<QueryKey, Query> queries_;
    std::map<std::uint32_t, std::list<QueryKey>> queriesByAccount_; // oldest first
    // (name, account): how many of the account's waiting questions ask it.
    std::map<std::pair<std::string, std::uint32_t>, std::size_t> askers_;
    // (questions waiting, account): the account holding the most, at once.
    std::set<std::pair<std::size_t, std::uint32_t>> accountSizes_;
    // Names that may be lost: an account's, a few each, for a few accounts;
    // past them, only when an account's names are more than can be told,
    // for many; and everyone's (lost in a queue whose holders are not known).
    std::map<std::uint32_t, LostNames> lostNames_;
    std::map<std::uint32_t, double> accountsIncompleteUntil_;
    LostNames everyoneLost_;
    // Until then, answers that match nothing may answer a lost copy: of
    // anyone's at all (the look without the lock), of everyone's, and of
    // one account's (a few at most; past them, everyone's).
    std::atomic<double> copiesLostUntil_{-std::numeric_limits<double>::infinity()};
    double everyonesCopiesLostUntil_ = -std::numeric_limits<double>::infinity();
    std::map<std::uint32_t, double> accountsCopiesLostUntil_;
    // Questions asked before this may have lost their answer: anyone's, and
    // one account's (while a question asked before may wait, a few at most).
    double lostUntil_ = -std::numeric_limits<double>::infinity();
    double systemLostUntil_ = -std::numeric_limits<double>::infinity();
    std::map<std::uint32_t, double> accountsLostUntil_;
};

} // namespace tervanquil::netfilter

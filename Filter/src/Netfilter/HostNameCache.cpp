#include "Filter/Netfilter/HostNameCache.hpp"

#include <ldns/ldns.h>

#include <algorithm>
#include <map>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "TervanquilCore/Model/Destination.hpp"
#include "TervanquilCore/Model/IPAddress.hpp"

namespace tervanquil::netfilter {

namespace {

struct PacketFree {
    void operator()(ldns_pkt* packet) const { ldns_pkt_free(packet); }
};

// A domain name as rules compare it: lower case, no trailing dot.
std::string nameText(const ldns_rdf* rdf) {
    std::unique_ptr<char, decltype(&free)> text(ldns_rdf2str(rdf), &free);
    return text ? Destination::normalize(text.get()) : std::string();
}

// A chain of CNAMEs longer than this is a loop or an attack, not an answer.
constexpr int maximumChain = 16;

// The part of a name one party controls, near enough: its last two labels,
// or three under a country's second level ("example.co.uk"). Whoever answers
// for a domain can answer for any number of names under it, so the names
// under it share one part of the cache.
std::string domainOf(std::string_view name) {
    std::vector<std::size_t> dots;
    for (std::size_t i = name.size(); i-- > 0;)
        if (name[i] == '.') dots.push_back(i);
    if (dots.size() < 2) return std::string(name);
    const std::string_view top = name.substr(dots[0] + 1);
    const std::size_t second = dots[0] - dots[1] - 1;
    if (top.size() == 2 && second <= 3 && dots.size() >= 3) return std::string(name.substr(dots[2] + 1));
    return std::string(name.substr(dots[1] + 1));
}

struct Parsed {
    std::unique_ptr<ldns_pkt, PacketFree> packet;
    std::string asked;
    std::uint16_t type = 0;
};

// A DNS message of the query opcode with exactly one question of class IN.
std::optional<Parsed> parse(std::span<const std::uint8_t> message) {
    ldns_pkt* raw = nullptr;
    if (ldns_wire2pkt(&raw, message.data(), message.size()) != LDNS_STATUS_OK) return std::nullopt;
    Parsed parsed;
    parsed.packet.reset(raw);
    if (ldns_pkt_get_opcode(raw) != LDNS_PACKET_QUERY) return std::nullopt;
    const ldns_rr_list* questions = ldns_pkt_question(raw);
    if (questions == nullptr || ldns_rr_list_rr_count(questions) != 1) return std::nullopt;
    const ldns_rr* question = ldns_rr_list_rr(questions, 0);
    if (ldns_rr_get_class(question) != LDNS_RR_CLASS_IN) return std::nullopt;
    parsed.asked = nameText(ldns_rr_owner(question));
    parsed.type = static_cast<std::uint16_t>(ldns_rr_get_type(question));
    if (parsed.asked.empty()) return std::nullopt;
    return parsed;
}

// A conversation's share is whole again a second after its flood, and the
// reader sees a loss a little after it: questions asked until then may still
// lose their answer.
constexpr double lossLingers = 2;

// Accounts with a loss of their own at once: one per queue of its own is
// far fewer. Past it, the loss counts for everyone rather than for no one.
constexpr std::size_t accountsLosing = 64;

// Accounts whose lost names are kept by name: past them, an account's loss
// says only that its names cannot be told, which costs no other account.
constexpr std::size_t accountsNamed = 64;

} // namespace

HostNameCache::HostNameCache(std::shared_ptr<const orv::TimeSource> time) : HostNameCache(Limits{}, std::move(time)) {}

HostNameCache::HostNameCache(Limits limits, std::shared_ptr<const orv::TimeSource> time)
    : limits_(limits), time_(time ? std::move(time) : orv::systemTime()) {}

double HostNameCache::now() const { return time_->uptime(); }

bool HostNameCache::addQuery(const FlowTuple& conversation, std::span<const std::uint8_t> message, std::uint32_t uid,
                             std::optional<std::uint32_t> account) {
    auto parsed = parse(message);
    if (!parsed || ldns_pkt_qr(parsed->packet.get())) return false;
    const QueryKey key{conversation, ldns_pkt_id(parsed->packet.get()), parsed->type, LDNS_RR_CLASS_IN};
    const std::uint32_t asker = account.value_or(uid);
    const double at = now();
    std::lock_guard guard(lock_);
    // Asked again (a retry on the same socket): only the latest counts.
    if (auto same = queries_.find(key); same != queries_.end()) forgetQueryLocked(same);
    auto& order = queriesByAccount_[asker];
    // An account's questions crowd out only its own.
    expireQueriesLocked(order, at);
    if (order.size() >= limits_.pendingPerAccount) giveUpQueryLocked(queries_.find(order.front()), at);
    if (queries_.size() >= limits_.pendingQuestions) {
        // Expired questions make room first, then the account holding the
        // most gives up its oldest: of accounts holding as many, the one
        // asking now, so nobody's questions cost another account one while
        // it holds no more than they do.
        for (auto& [someone, questions] : queriesByAccount_) expireQueriesLocked(questions, at);
        if (queries_.size() >= limits_.pendingQuestions && !accountSizes_.empty()) {
            std::uint32_t loser = accountSizes_.rbegin()->second;
            if (order.size() == accountSizes_.rbegin()->first) loser = asker;
            const auto& theirs = queriesByAccount_.at(loser);
            giveUpQueryLocked(queries_.find(theirs.front()), at);
        }
    }
    const std::size_t before = order.size();
    order.push_back(key);
    if (before > 0) accountSizes_.erase({before, asker});
    accountSizes_.insert({before + 1, asker});
    ++askers_[{parsed->asked, asker}];
    queries_.emplace(key, Query{std::move(parsed->asked), uid, asker, at + limits_.pendingLifetime,
                                std::prev(order.end())});
    quietFrom_.store(std::max(quietFrom_.load(std::memory_order_relaxed), at + limits_.pendingLifetime),
                     std::memory_order_release);
    // Accounts whose questions have all gone keep an empty list (callers may
    // hold on to it) until there are many.
    if (queriesByAccount_.size() > 4 * accountSizes_.size() + 64)
        std::erase_if(queriesByAccount_, [](const auto& someone) { return someone.second.empty(); });
    return true;
}

void HostNameCache::forgetQueryLocked(std::map<QueryKey, Query>::iterator query) {
    const std::uint32_t account = query->second.account;
    if (const auto asked = askers_.find({query->second.name, account}); asked != askers_.end() && --asked->second == 0)
        askers_.erase(asked);
    auto& order = queriesByAccount_.at(account);
    const std::size_t before = order.size();
    order.erase(query->second.order);
    accountSizes_.erase({before, account});
    if (before > 1) accountSizes_.insert({before - 1, account});
    queries_.erase(query);
}

void HostNameCache::expireQueriesLocked(std::list<QueryKey>& order, double at) {
    // Oldest first, all of one lifetime: the first that has not expired
    // was asked before any other that waits.
    while (!order.empty() && queries_.at(order.front()).expiry <= at) forgetQueryLocked(queries_.find(order.front()));
}

void HostNameCache::giveUpQueryLocked(std::map<QueryKey, Query>::iterator query, double at) {
    const std::uint32_t account = query->second.account;
    std::string name = query->second.name;
    const bool systems = query->second.uid == systemUid;
    forgetQueryLocked(query);
    // The machine's resolver asks for whoever asked it the name: lost for
    // them, never for everyone, nor for the resolver's own lookups, which
    // every user's wait on. Root's own questions are root's.
    if (systems) nameLostForAskersLocked(name, account, at);
    if (!systems || account == systemUid) nameLostLocked(account, std::move(name), at);
}

namespace {

// Names that may be lost, kept for one account: a flow is decided on a few.
constexpr std::size_t lostNamesKept = 16;

} // namespace

void HostNameCache::nameLostForAskersLocked(const std::string& name, std::uint32_t besides, double at) {
    std::vector<std::uint32_t> askers;
    for (auto asked = askers_.lower_bound({name, 0}); asked != askers_.end() && asked->first.first == name; ++asked)
        if (asked->first.second != besides) askers.push_back(asked->first.second);
    for (const std::uint32_t asker : askers) nameLostLocked(asker, name, at);
}

void HostNameCache::nameLostLocked(std::optional<std::uint32_t> account, std::string name, double at) {
    // As long as the question could have been answered.
    const double until = at + limits_.pendingLifetime;
    quietFrom_.store(std::max(quietFrom_.load(std::memory_order_relaxed), until), std::memory_order_release);
    const auto expired = [at](const LostName& lost) { return lost.until <= at; };
    if (account && !lostNames_.contains(*account) && lostNames_.size() >= accountsNamed) {
        for (auto someone = lostNames_.begin(); someone != lostNames_.end();) {
            std::erase_if(someone->second.names, expired);
            someone = someone->second.names.empty() && someone->second.incompleteUntil <= at ? lostNames_.erase(someone)
                                                                                             : std::next(someone);
        }
        if (lostNames_.size() >= accountsNamed) {
            // Past the accounts whose names are kept, the account's flows
            // cannot be told by their names: theirs take the fallback, and
            // nobody else's. Only past as many accounts as questions can
            // wait does the loss count for everyone rather than for no one.
            if (!accountsIncompleteUntil_.contains(*account) &&
                accountsIncompleteUntil_.size() >= limits_.pendingQuestions)
                std::erase_if(accountsIncompleteUntil_, [at](const auto& lost) { return lost.second <= at; });
            if (accountsIncompleteUntil_.contains(*account) ||
                accountsIncompleteUntil_.size() < limits_.pendingQuestions) {
                double& incomplete = accountsIncompleteUntil_[*account];
                incomplete = std::max(incomplete, until);
            } else {
                everyoneLost_.incompleteUntil = std::max(everyoneLost_.incompleteUntil, until);
            }
            return;
        }
    }
    LostNames& lost = account ? lostNames_[*account] : everyoneLost_;
    std::erase_if(lost.names, [&](const LostName& one) { return expired(one) || one.name == name; });
    lost.names.push_back({std::move(name), until});
    // A name no longer kept may still be lost: until it could no longer be
    // answered, the names kept do not tell them all.
    while (lost.names.size() > lostNamesKept) {
        lost.incompleteUntil = std::max(lost.incompleteUntil, lost.names.front().until);
        lost.names.pop_front();
    }
}

bool HostNameCache::anyLostNameLocked(std::uint32_t account, double at) {
    const auto live = [at](const LostNames& lost) {
        return lost.incompleteUntil > at ||
               std::any_of(lost.names.begin(), lost.names.end(), [at](const LostName& one) { return one.until > at; });
    };
    if (live(everyoneLost_)) return true;
    if (const auto own = lostNames_.find(account); own != lostNames_.end() && live(own->second)) return true;
    const auto incomplete = accountsIncompleteUntil_.find(account);
    return incomplete != accountsIncompleteUntil_.end() && incomplete->second > at;
}

std::optional<std::size_t> HostNameCache::addAnswer(const FlowTuple& conversation,
                                                    std::span<const std::uint8_t> message) {
    // Most of a flood answers nothing asked: a look at the transaction id
    // spares them the parse.
    if (message.size() < 12) return std::nullopt;
    {
        const auto id = static_cast<std::uint16_t>((message[0] << 8) | message[1]);
        std::lock_guard guard(lock_);
        const auto first = queries_.lower_bound(QueryKey{conversation, id, 0, 0});
        if (first == queries_.end() || first->first.conversation != conversation || first->first.id != id)
            return std::nullopt;
    }
    auto parsed = parse(message);
    if (!parsed) return std::nullopt;
    ldns_pkt* raw = parsed->packet.get();
    const std::string& asked = parsed->asked;
    std::uint32_t owner = 0;
    {
        std::lock_guard guard(lock_);
        const auto query = queries_.find(QueryKey{conversation, ldns_pkt_id(raw), parsed->type, LDNS_RR_CLASS_IN});
        if (query == queries_.end()) return std::nullopt;
        const bool matches = query->second.name == asked && query->second.expiry > now();
        if (!matches || !ldns_pkt_qr(raw)) return std::nullopt;
        // One answer per question: a second one is a forgery or a duplicate.
        owner = query->second.uid;
        forgetQueryLocked(query);
    }
    if (ldns_pkt_get_rcode(raw) != LDNS_RCODE_NOERROR || ldns_pkt_tc(raw)) return std::size_t{0};

    struct Link {
        std::string owner;
        std::uint32_t ttl;
    };
    std::map<std::string, Link> aliasOf; // CNAME target -> its owner
    struct Address {
        std::string owner;
        std::string bytes;
        std::uint32_t ttl;
    };
    std::vector<Address> addresses;

    const ldns_rr_list* answers = ldns_pkt_answer(raw);
    for (std::size_t i = 0; answers != nullptr && i < ldns_rr_list_rr_count(answers); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answers, i);
        if (ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN || ldns_rr_rd_count(rr) != 1) continue;
        const ldns_rdf* data = ldns_rr_rdf(rr, 0);
        switch (ldns_rr_get_type(rr)) {
        case LDNS_RR_TYPE_CNAME:
            aliasOf.insert_or_assign(nameText(data), Link{nameText(ldns_rr_owner(rr)), ldns_rr_ttl(rr)});
            break;
        case LDNS_RR_TYPE_A:
        case LDNS_RR_TYPE_AAAA: {
            const std::size_t size = ldns_rdf_size(data);
            if (size != 4 && size != 16) break;
            addresses.push_back({nameText(ldns_rr_owner(rr)),
                                 std::string(reinterpret_cast<const char*>(ldns_rdf_data(data)), size),
                                 ldns_rr_ttl(rr)});
            break;
        }
        default:
            break;
        }
    }

    std::size_t stored = 0;
    const double at = now();
    std::lock_guard guard(lock_);
    for (auto& address : addresses) {
        // Walk back from the record's owner to the name that was asked; the
        // pair lives no longer than the shortest-lived link.
        std::string name = address.owner;
        std::uint32_t ttl = address.ttl;
        int steps = 0;
        while (name != asked && steps++ < maximumChain) {
            auto link = aliasOf.find(name);
            if (link == aliasOf.end()) break;
            name = link->second.owner;
            ttl = std::min(ttl, link->second.ttl);
        }
        if (name != asked) continue;
        const double lifetime =
            std::clamp(static_cast<double>(ttl), limits_.minimumLifetime, limits_.maximumLifetime);
        addLocked(std::move(address.bytes), asked, owner, at + lifetime);
        ++stored;
    }
    return stored;
}

void HostNameCache::add(std::span<const std::uint8_t> address, std::string_view name, std::uint32_t ttl,
                        std::uint32_t uid) {
    if (address.size() != 4 && address.size() != 16) return;
    const double lifetime =
        std::clamp(static_cast<double>(ttl), limits_.minimumLifetime, limits_.maximumLifetime);
    const double expiry = now() + lifetime;
    std::lock_guard guard(lock_);
    addLocked(std::string(address.begin(), address.end()), Destination::normalize(name), uid, expiry);
}

void HostNameCache::addLocked(std::string address, std::string name, std::uint32_t owner, double expiry) {
    if (auto names = byAddress_.find(address); names != byAddress_.end()) {
        if (auto own = names->second.find(owner); own != names->second.end()) {
            if (auto known = own->second.byName.find(name); known != own->second.byName.end()) {
                // Learned again: it becomes the newest name and its share's newest entry.
                const auto [share, entry] = known->second;
                const Rank before = rank(share);
                own->second.bySequence.erase(entry->sequence);
                entry->expiry = expiry;
                entry->sequence = nextSequence_++;
                own->second.bySequence.emplace(entry->sequence, known->second);
                share->second.newest = entry->sequence;
                share->second.entries.splice(share->second.entries.begin(), share->second.entries, entry);
                reranked(share, before, 0);
                return;
            }
        }
    }
    const double at = now();
    boundAddressLocked(address, owner, at);
    if (count_ >= limits_.capacity) forgetExpiredLocked(at);
    if (count_ >= limits_.capacity && count_ > 0) evictForLocked(owner);
    auto share = shares_.try_emplace(Share{owner, domainOf(name)}).first;
    const Rank before = rank(share);
    share->second.newest = nextSequence_;
    share->second.entries.push_front(Entry{address, std::move(name), owner, expiry, nextSequence_++});
    const Located located{share, share->second.entries.begin()};
    OwnerNames& own = byAddress_[std::move(address)][owner];
    own.bySequence.emplace(located.entry->sequence, located);
    own.byName.emplace(located.entry->name, located);
    ++count_;
    earliestExpiry_ = std::min(earliestExpiry_, expiry);
    reranked(share, before, 1);
}

void HostNameCache::boundAddressLocked(const std::string& address, std::uint32_t owner, double at) {
    const auto names = byAddress_.find(address);
    if (names == byAddress_.end()) return;
    const auto own = names->second.find(owner);
    if (own == names->second.end() || own->second.bySequence.size() < std::max<std::size_t>(limits_.namesPerAddress, 1))
        return;
    // A name that expires before a newer one (or has expired) can never be
    // the newest live one again: the oldest such goes first, so the bound
    // changes no flow's name. Only when each outlives every newer one does
    // the oldest go, the one a flow would be named by last.
    const auto& bySequence = own->second.bySequence;
    Located loser = bySequence.begin()->second;
    double outlived = at;
    for (auto it = bySequence.rbegin(); it != bySequence.rend(); ++it) {
        const double expiry = it->second.entry->expiry;
        if (expiry <= outlived) loser = it->second;
        outlived = std::max(outlived, expiry);
    }
    eraseLocked(loser);
}

void HostNameCache::forgetExpiredLocked(double at) {
    if (at < earliestExpiry_) return;
    std::vector<Located> expired;
    double earliest = std::numeric_limits<double>::infinity();
    for (auto share = shares_.begin(); share != shares_.end(); ++share) {
        for (auto entry = share->second.entries.begin(); entry != share->second.entries.end(); ++entry) {
            if (entry->expiry <= at)
                expired.push_back({share, entry});
            else
                earliest = std::min(earliest, entry->expiry);
        }
    }
    for (const auto& entry : expired) eraseLocked(entry);
    earliestExpiry_ = earliest;
}

void HostNameCache::evictForLocked(std::uint32_t owner) {
    // The user with the most names gives one up; of users holding as many,
    // the one asking now, so that nobody's lookups cost another user a name
    // while that user holds no more than they do.
    std::uint32_t loser = userSizes_.rbegin()->second;
    if (auto asker = users_.find(owner); asker != users_.end() && asker->second.count == userSizes_.rbegin()->first)
        loser = owner;
    const auto& ranks = users_.at(loser).ranks;
    auto largest = shares_.find(std::get<2>(*ranks.rbegin()));
    eraseLocked({largest, std::prev(largest->second.entries.end())});
}

HostNameCache::Rank HostNameCache::rank(Shares::const_iterator share) {
    return {share->second.entries.size(), std::numeric_limits<std::uint64_t>::max() - share->second.newest,
            share->first};
}

void HostNameCache::reranked(Shares::iterator share, const Rank& before, std::ptrdiff_t added) {
    const std::uint32_t owner = share->first.first;
    auto& user = users_[owner];
    if (std::get<0>(before) > 0) user.ranks.erase(before);
    if (share->second.entries.empty())
        shares_.erase(share);
    else
        user.ranks.insert(rank(share));
    if (added == 0) return;
    userSizes_.erase({user.count, owner});
    user.count = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(user.count) + added);
    if (user.count == 0)
        users_.erase(owner);
    else
        userSizes_.insert({user.count, owner});
}

void HostNameCache::eraseLocked(Located located) {
    const Entry& entry = *located.entry;
    if (auto names = byAddress_.find(entry.address); names != byAddress_.end()) {
        if (auto own = names->second.find(entry.owner); own != names->second.end()) {
            own->second.bySequence.erase(entry.sequence);
            own->second.byName.erase(entry.name);
            if (own->second.bySequence.empty()) names->second.erase(own);
        }
        if (names->second.empty()) byAddress_.erase(names);
    }
    const Rank before = rank(located.share);
    located.share->second.entries.erase(located.entry);
    --count_;
    reranked(located.share, before, -1);
}

void HostNameCache::answersLost(std::optional<std::uint32_t> account) {
    const double at = now();
    std::lock_guard guard(lock_);
    // The system's answers have a queue of their own: a loss there is one
    // of the questions the system asked, whose names name everyone's flows,
    // not of every account's own questions.
    if (account == systemUid) {
        systemLostUntil_ = std::max(systemLostUntil_, at + lossLingers);
        return;
    }
    if (account) {
        // A mark matters while a question asked before it may still wait.
        std::erase_if(accountsLostUntil_,
                      [&](const auto& lost) { return lost.second + limits_.pendingLifetime <= at; });
        if (accountsLostUntil_.contains(*account) || accountsLostUntil_.size() < accountsLosing) {
            double& until = accountsLostUntil_[*account];
            until = std::max(until, at + lossLingers);
            return;
        }
    }
    lostUntil_ = std::max(lostUntil_, at + lossLingers);
}

double HostNameCache::lostUntilLocked(std::uint32_t asker, std::uint32_t account) const {
    // The system's questions are answered in the shared queue and the
    // system's own.
    if (asker == systemUid) return std::max(lostUntil_, systemLostUntil_);
    if (accountsLostUntil_.empty()) return lostUntil_;
    const auto lost = accountsLostUntil_.find(account);
    if (lost == accountsLostUntil_.end()) return lostUntil_;
    return std::max(lostUntil_, lost->second);
}

void HostNameCache::questionsLost(const std::vector<std::uint32_t>& accounts) {
    const double at = now();
    const double until = at + limits_.pendingLifetime;
    for (double seen = copiesLostUntil_.load(); seen < until && !copiesLostUntil_.compare_exchange_weak(seen, until);) {
    }
    bool everyone = accounts.empty();
    {
        std::lock_guard guard(lock_);
        std::erase_if(accountsCopiesLostUntil_, [&](const auto& lost) { return lost.second <= at; });
        for (const std::uint32_t account : accounts) {
            if (everyone) break;
            if (!accountsCopiesLostUntil_.contains(account) && accountsCopiesLostUntil_.size() >= accountsLosing)
                everyone = true;
            else
                accountsCopiesLostUntil_[account] = until;
        }
        if (everyone) everyonesCopiesLostUntil_ = until;
    }
    if (everyone) return answersLost();
    for (const std::uint32_t account : accounts) answersLost(account);
}

bool HostNameCache::unmatched(std::span<const std::uint8_t> message, const std::vector<std::uint32_t>& accounts,
                              bool unfiled) {
    const double at = now();
    if (!unfiled && at >= copiesLostUntil_.load()) return false;
    // Only an answer to one question of the query opcode tells a name.
    auto parsed = parse(message);
    if (!parsed || !ldns_pkt_qr(parsed->packet.get())) return false;
    std::lock_guard guard(lock_);
    // Copies lost in another account's socket were none of these accounts'
    // questions: their answers all match. The shared socket's and the
    // system's are everyone's.
    if (!unfiled && at >= everyonesCopiesLostUntil_ &&
        std::none_of(accounts.begin(), accounts.end(), [&](std::uint32_t account) {
            const auto lost = accountsCopiesLostUntil_.find(account);
            return lost != accountsCopiesLostUntil_.end() && at < lost->second;
        }))
        return false;
    // Whose answers a queue holds not known: everyone's. The system's queue
    // holds root's and the machine's resolver's, which asks for whoever
    // asked it the name.
    if (accounts.empty()) {
        nameLostLocked(std::nullopt, std::move(parsed->asked), at);
        return true;
    }
    for (const std::uint32_t account : accounts) {
        if (account == systemUid) nameLostForAskersLocked(parsed->asked, systemUid, at);
        nameLostLocked(account, parsed->asked, at);
    }
    return true;
}

HostNameCache::Waiting HostNameCache::waiting(std::uint32_t, std::uint32_t account) {
    const double at = now();
    std::lock_guard guard(lock_);
    if (anyLostNameLocked(account, at)) return Waiting::mayBeLost;
    // Only the account's own questions: another's, the system's included,
    // name none of its flows that its own do not.
    const auto found = queriesByAccount_.find(account);
    if (found == queriesByAccount_.end()) return Waiting::none;
    auto& order = found->second;
    expireQueriesLocked(order, at);
    if (order.empty()) return Waiting::none;
    // The machine's resolver's questions, asked for others, count for those
    // who asked it, not for its own lookups.
    if (account != systemUid && queries_.at(order.front()).uid == systemUid) return Waiting::none;
    // Asked on the flow path, so an account's hundreds of questions cost no
    // more than one while none was asked before a loss: oldest first, and
    // past the last loss of either queue none can have lost its answer. Its
    // questions the system's socket asked are answered in the system's.
    const double ownLost = lostUntilLocked(account, account), systemLost = lostUntilLocked(systemUid, account);
    for (const QueryKey& key : order) {
        const Query& query = queries_.at(key);
        const double asked = query.expiry - limits_.pendingLifetime;
        if (asked > std::max(ownLost, systemLost)) break;
        if (query.uid == systemUid && account != systemUid) continue;
        if (asked <= (query.uid == systemUid ? systemLost : ownLost)) return Waiting::mayBeLost;
    }
    return Waiting::unanswered;
}

std::vector<std::string> HostNameCache::waitingNames(std::uint32_t, std::uint32_t account, bool ownLostOnly,
                                                    bool systemLostOnly, bool* more) {
    // A flow is decided once for each: a few are enough to tell, and past
    // them the flow cannot be told by its names.
    constexpr std::size_t mostNames = 16;
    const double at = now();
    std::lock_guard guard(lock_);
    std::vector<std::string> result;
    bool incomplete = false;
    // Whether there was room for `name`.
    const auto add = [&](const std::string& name) {
        if (std::find(result.begin(), result.end(), name) != result.end()) return true;
        if (result.size() >= mostNames) {
            incomplete = true;
            return false;
        }
        result.push_back(name);
        return true;
    };
    const auto addLost = [&](const LostNames& lost) {
        incomplete = incomplete || lost.incompleteUntil > at;
        for (const LostName& one : lost.names)
            if (one.until > at && !add(one.name)) return false;
        return true;
    };
    const auto finish = [&] {
        if (more) *more = incomplete;
        return result;
    };
    // The account's own first: no bound of anyone else's hides them.
    if (const auto own = lostNames_.find(account); own != lostNames_.end() && !addLost(own->second)) return finish();
    if (const auto lost = accountsIncompleteUntil_.find(account); lost != accountsIncompleteUntil_.end())
        incomplete = incomplete || lost->second > at;
    if (const auto found = queriesByAccount_.find(account); found != queriesByAccount_.end()) {
        const double ownLostUntil =
            ownLostOnly ? lostUntilLocked(account, account) : std::numeric_limits<double>::infinity();
        const double systemLostUntil =
            systemLostOnly ? lostUntilLocked(systemUid, account) : std::numeric_limits<double>::infinity();
        for (const QueryKey& key : found->second) {
            const Query& query = queries_.at(key);
            if (query.expiry <= at) continue;
            const double asked = query.expiry - limits_.pendingLifetime;
            // Oldest first: past both losses, none of the rest lost theirs.
            if (asked > std::max(ownLostUntil, systemLostUntil)) break;
            if (query.uid == systemUid && account != systemUid) continue;
            if (asked > (query.uid == systemUid ? systemLostUntil : ownLostUntil)) continue;
            if (!add(query.name)) return finish();
        }
    }
    addLost(everyoneLost_);
    return finish();
}

bool HostNameCache::asksOn(const FlowTuple& conversation) const {
    const double at = now();
    std::lock_guard guard(lock_);
    // Questions are ordered by their conversation first: those on this one
    // follow the lowest key it can have.
    for (auto it = queries_.lower_bound(QueryKey{conversation, 0, 0, 0});
         it != queries_.end() && it->first.conversation == conversation; ++it)
        if (it->second.expiry > at) return true;
    return false;
}

const HostNameCache::Entry* HostNameCache::newestLocked(std::string_view address, std::uint32_t owner, double at) {
    // Each expired name is dropped the first time it is met, so a flow's
    // look costs a few steps whatever the address's names.
    while (true) {
        const auto names = byAddress_.find(address);
        if (names == byAddress_.end()) return nullptr;
        const auto own = names->second.find(owner);
        if (own == names->second.end()) return nullptr;
        const Located newest = own->second.bySequence.rbegin()->second;
        if (newest.entry->expiry > at) return &*newest.entry;
        eraseLocked(newest);
    }
}

std::vector<std::string> HostNameCache::names(std::string_view address, std::uint32_t uid) {
    std::vector<std::string> result;
    const auto bytes = addressBytes(address);
    if (!bytes) return result;
    const std::string key(bytes->begin(), bytes->end());
    const double at = now();
    std::lock_guard guard(lock_);
    const auto names = byAddress_.find(key);
    if (names == byAddress_.end()) return result;
    std::vector<Located> expired;
    std::unordered_set<std::string_view> listed;
    for (const std::uint32_t owner : {uid, systemUid}) {
        const auto own = names->second.find(owner);
        if (own == names->second.end()) continue;
        for (auto it = own->second.bySequence.rbegin(); it != own->second.bySequence.rend(); ++it) {
            const Entry& entry = *it->second.entry;
            if (entry.expiry <= at)
                expired.push_back(it->second);
            else if (listed.insert(entry.name).second)
                result.push_back(entry.name);
        }
        if (owner == systemUid) break;
    }
    for (const auto& entry : expired) eraseLocked(entry);
    return result;
}

std::optional<std::string> HostNameCache::name(std::string_view address, std::uint32_t uid, bool* systems) {
    if (systems) *systems = false;
    const auto bytes = addressBytes(address);
    if (!bytes) return std::nullopt;
    return name(std::span<const std::uint8_t>(*bytes), uid, systems);
}

std::optional<std::string> HostNameCache::name(std::span<const std::uint8_t> address, std::uint32_t uid,
                                               bool* systems) {
    if (systems) *systems = false;
    const std::string_view key(reinterpret_cast<const char*>(address.data()), address.size());
    const double at = now();
    std::lock_guard guard(lock_);
    // Most flows go to an address no answer named: one look tells.
    if (!byAddress_.contains(key)) return std::nullopt;
    const Entry* newest = newestLocked(key, uid, at);
    if (!newest && uid != systemUid) {
        newest = newestLocked(key, systemUid, at);
        if (systems) *systems = newest != nullptr;
    }
    if (!newest) return std::nullopt;
    return newest->name;
}

std::size_t HostNameCache::size() const {
    std::lock_guard guard(lock_);
    return count_;
}

std::size_t HostNameCache::pendingQueries() const {
    std::lock_guard guard(lock_);
    return queries_.size();
}

} // namespace tervanquil::netfilter

#include "Filter/Netfilter/HostNameCache.hpp"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using tervanquil::netfilter::FlowTuple;
using tervanquil::netfilter::HostNameCache;

namespace {

struct Answer {
    std::string question = "www.example.com.";
    std::vector<std::string> records{}; // zone-file lines
    bool response = true;
    ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR;
    bool truncated = false;
    std::uint16_t id = 4711;
    ldns_rr_type type = LDNS_RR_TYPE_A;
};

std::vector<std::uint8_t> wire(const Answer& answer) {
    ldns_pkt* packet = nullptr;
    EXPECT_EQ(ldns_pkt_query_new_frm_str(&packet, answer.question.c_str(), answer.type, LDNS_RR_CLASS_IN, LDNS_RD),
              LDNS_STATUS_OK);
    ldns_pkt_set_id(packet, answer.id);
    ldns_pkt_set_qr(packet, answer.response);
    ldns_pkt_set_rcode(packet, static_cast<std::uint8_t>(answer.rcode));
    ldns_pkt_set_tc(packet, answer.truncated);
    for (const auto& line : answer.records) {
        ldns_rr* rr = nullptr;
        EXPECT_EQ(ldns_rr_new_frm_str(&rr, line.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << line;
        ldns_pkt_push_rr(packet, LDNS_SECTION_ANSWER, rr);
    }
    std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(ldns_pkt2wire(&bytes, packet, &size), LDNS_STATUS_OK);
    std::vector<std::uint8_t> result(bytes, bytes + size);
    free(bytes);
    ldns_pkt_free(packet);
    return result;
}

// The uptime starts at 1000 s.
struct FakeClock {
    std::shared_ptr<orv::SimulatedTime> time = std::make_shared<orv::SimulatedTime>(orv::TimeSource::Date{}, 1000);
    std::shared_ptr<const orv::TimeSource> clock() const { return time; }
    // Moves the uptime to `uptime`, which lies ahead.
    void at(double uptime) { time->advance(uptime - time->uptime()); }
};

std::vector<std::uint8_t> v4(const char* text) {
    std::vector<std::uint8_t> bytes(4);
    inet_pton(AF_INET, text, bytes.data());
    return bytes;
}

// A UDP conversation with a resolver, as the asking socket sees it.
FlowTuple conversation(std::uint16_t localPort = 40000, std::uint8_t server = 53) {
    FlowTuple flow;
    flow.family = AF_INET;
    flow.protocol = IPPROTO_UDP;
    flow.local = {10, 0, 0, 1};
    flow.remote = {192, 0, 2, server};
    flow.localPort = localPort;
    flow.remotePort = 53;
    return flow;
}

// The question `answer` answers, as the application sent it.
std::vector<std::uint8_t> question(Answer answer) {
    answer.response = false;
    answer.records.clear();
    return wire(answer);
}

// Asks and answers on one conversation, as `uid`.
void learn(HostNameCache& cache, const Answer& answer, std::uint32_t uid = 0) {
    EXPECT_TRUE(cache.addQuery(conversation(), question(answer), uid)) << answer.question;
    cache.addAnswer(conversation(), wire(answer));
}

} // namespace

TEST(HostNameCache, LearnsTheAskedNameFromAnswers) {
    struct Case {
        const char* what;
        Answer answer;
        std::vector<std::pair<const char*, const char*>> expected; // address, name ("" = none)
    };
    const Case cases[] = {
        {"A and AAAA under the normalised question",
         {"WWW.Example.COM.",
          {"www.example.com. 300 IN A 192.0.2.1", "www.example.com. 300 IN AAAA 2001:DB8::1"}},
         {{"192.0.2.1", "www.example.com"}, {"2001:db8::1", "www.example.com"}}},
        {"a CNAME chain is followed back to the question",
         {"www.example.com.",
          {"www.example.com. 300 IN CNAME edge.cdn.net.", "edge.cdn.net. 60 IN CNAME e1.cdn.net.",
           "e1.cdn.net. 20 IN A 192.0.2.7"}},
         {{"192.0.2.7", "www.example.com"}}},
        {"records that do not lead to the question are not trusted",
         {"www.example.com.",
          {"www.example.com. 300 IN A 192.0.2.1", "bank.example.org. 300 IN A 192.0.2.66"}},
         {{"192.0.2.1", "www.example.com"}, {"192.0.2.66", ""}}},
        {"a CNAME loop ends without an answer",
         {"www.example.com.",
          {"a.loop.net. 300 IN CNAME b.loop.net.", "b.loop.net. 300 IN CNAME a.loop.net.",
           "a.loop.net. 300 IN A 192.0.2.9"}},
         {{"192.0.2.9", ""}}},
        {"a query is not an answer",
         {"www.example.com.", {"www.example.com. 300 IN A 192.0.2.1"}, false},
         {{"192.0.2.1", ""}}},
        {"an error answer is ignored",
         {"www.example.com.", {"www.example.com. 300 IN A 192.0.2.1"}, true, LDNS_RCODE_SERVFAIL},
         {{"192.0.2.1", ""}}},
        {"a truncated answer is ignored",
         {"www.example.com.", {"www.example.com. 300 IN A 192.0.2.1"}, true, LDNS_RCODE_NOERROR, true},
         {{"192.0.2.1", ""}}},
    };
    for (const auto& c : cases) {
        FakeClock time;
        HostNameCache cache(time.clock());
        learn(cache, c.answer);
        for (const auto& [address, name] : c.expected) {
            const auto found = cache.name(address, 0);
            EXPECT_EQ(found.value_or(""), name) << c.what << ": " << address;
        }
    }
}

TEST(HostNameCache, IgnoresMessagesThatAreNotDns) {
    FakeClock time;
    HostNameCache cache(time.clock());
    auto good = wire({"www.example.com.", {"www.example.com. 300 IN A 192.0.2.1"}});
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {0x12},
        std::vector<std::uint8_t>(good.begin(), good.end() - 3), // cut inside the record
        std::vector<std::uint8_t>(512, 0xff),
    };
    for (const auto& message : bad) {
        EXPECT_FALSE(cache.addQuery(conversation(), message, 0));
        EXPECT_FALSE(cache.addAnswer(conversation(), message));
    }
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.pendingQueries(), 0u);
    ASSERT_TRUE(cache.addQuery(conversation(), question({"www.example.com.", {}}), 0));
    EXPECT_EQ(cache.addAnswer(conversation(), good), std::optional<std::size_t>(1));
}

TEST(HostNameCache, EntriesExpireByTheShortestTtlOfTheChain) {
    FakeClock time;
    HostNameCache cache(HostNameCache::Limits{100, 30, 86400}, time.clock());
    learn(cache, {"www.example.com.",
                  {"www.example.com. 300 IN CNAME edge.cdn.net.", "edge.cdn.net. 120 IN A 192.0.2.7"}});
    learn(cache, {"zero.example.com.", {"zero.example.com. 0 IN A 192.0.2.8"}});
    learn(cache, {"long.example.com.", {"long.example.com. 2147483647 IN A 192.0.2.9"}});

    time.time->advance(29.9);
    EXPECT_EQ(cache.name("192.0.2.8", 0).value_or(""), "zero.example.com"); // a TTL of 0 still lives 30 s
    time.time->advance(0.2);
    EXPECT_FALSE(cache.name("192.0.2.8", 0));
    time.at(1000 + 119.9);
    EXPECT_EQ(cache.name("192.0.2.7", 0).value_or(""), "www.example.com");
    time.at(1000 + 120.1);
    EXPECT_FALSE(cache.name("192.0.2.7", 0));
    time.at(1000 + 86400.1); // huge TTLs are capped at a day
    EXPECT_FALSE(cache.name("192.0.2.9", 0));
}

TEST(HostNameCache, TheMostRecentNameComesFirst) {
    FakeClock time;
    HostNameCache cache(time.clock());
    const auto address = v4("192.0.2.1");
    cache.add(address, "first.example", 300, 0);
    time.time->advance(1);
    cache.add(address, "Second.Example.", 300, 0);
    EXPECT_EQ(cache.names("192.0.2.1", 0), (std::vector<std::string>{"second.example", "first.example"}));
    time.time->advance(1);
    cache.add(address, "first.example", 300, 0); // answered again: newest again, and lives longer
    EXPECT_EQ(cache.names("192.0.2.1", 0), (std::vector<std::string>{"first.example", "second.example"}));
    time.time->advance(299.5);
    EXPECT_EQ(cache.names("192.0.2.1", 0), (std::vector<std::string>{"first.example"}));
    EXPECT_EQ(cache.size(), 1u); // the expired one was dropped on the way
    EXPECT_FALSE(cache.name("not an address", 0));
}

TEST(HostNameCache, BoundedSizeDropsTheOldestFirst) {
    FakeClock time;
    HostNameCache::Limits limits;
    limits.capacity = 3;
    HostNameCache cache(limits, time.clock());
    cache.add(v4("192.0.2.1"), "one", 300, 0);
    cache.add(v4("192.0.2.2"), "two", 300, 0);
    cache.add(v4("192.0.2.3"), "three", 300, 0);
    cache.add(v4("192.0.2.1"), "one", 300, 0); // refreshed, so "two" is now the oldest
    cache.add(v4("192.0.2.4"), "four", 300, 0);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.name("192.0.2.2", 0));
    for (const char* kept : {"192.0.2.1", "192.0.2.3", "192.0.2.4"}) EXPECT_TRUE(cache.name(kept, 0)) << kept;
}

TEST(HostNameCache, AnAnswerCountsOnlyForTheQuestionThisMachineSent) {
    const Answer answer{"www.example.com.", {"www.example.com. 300 IN A 192.0.2.1"}};
    struct Case {
        const char* what;
        std::function<void(HostNameCache&, FakeClock&)> before; // after the question, before the answer
        FlowTuple answeredOn;
        Answer answered;
        bool learns;
    };
    Answer otherId = answer, otherName = answer, otherType = answer;
    otherId.id = 4712;
    otherName.question = "bank.example.org.";
    otherName.records = {"bank.example.org. 300 IN A 192.0.2.1"};
    otherType.type = LDNS_RR_TYPE_AAAA;
    const Case cases[] = {
        {"the answer to the question", nullptr, conversation(), answer, true},
        {"another transaction id", nullptr, conversation(), otherId, false},
        {"another question", nullptr, conversation(), otherName, false},
        {"another record type asked", nullptr, conversation(), otherType, false},
        {"another local port", nullptr, conversation(40001), answer, false},
        {"another server", nullptr, conversation(40000, 54), answer, false},
        {"a second answer, after the first was used",
         [&](HostNameCache& cache, FakeClock&) {
             Answer first = answer;
             first.records = {"www.example.com. 300 IN A 192.0.2.99"};
             ASSERT_EQ(cache.addAnswer(conversation(), wire(first)), std::optional<std::size_t>(1));
         },
         conversation(), answer, false},
        {"an answer after the question expired",
         [](HostNameCache&, FakeClock& time) { time.time->advance(30.1); }, conversation(), answer, false},
    };
    for (const auto& c : cases) {
        FakeClock time;
        HostNameCache cache(time.clock());
        ASSERT_TRUE(cache.addQuery(conversation(), question(answer), 1000));
        if (c.before) c.before(cache, time);
        const auto stored = cache.addAnswer(c.answeredOn, wire(c.answered));
        EXPECT_EQ(stored.has_value(), c.learns) << c.what;
        EXPECT_EQ(cache.name("192.0.2.1", 1000).has_value(), c.learns) << c.what;
    }
}

TEST(HostNameCache, AUsersNamesNameOnlyThatUsersFlowsAndTheSystemsNameEveryones) {
    FakeClock time;
    HostNameCache cache(time.clock());
    const auto address = v4("192.0.2.1");
    cache.add(address, "resolved.example", 300, 0);            // root's, or the system resolver's
    cache.add(v4("192.0.2.2"), "webserver.example", 300, 33);   // another system account's is its own
    cache.add(v4("192.0.2.3"), "own.example", 300, 1000);
    time.time->advance(1);
    cache.add(address, "mine.example", 300, 1001);
    time.time->advance(1);
    cache.add(address, "later.example", 300, 0);
    struct Case {
        const char* address;
        std::uint32_t uid;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"192.0.2.1", 1001, {"mine.example", "later.example", "resolved.example"}}, // its own first
        {"192.0.2.1", 1002, {"later.example", "resolved.example"}},
        {"192.0.2.1", 0, {"later.example", "resolved.example"}},
        {"192.0.2.2", 1002, {}},
        {"192.0.2.2", 0, {}},
        {"192.0.2.2", 33, {"webserver.example"}},
        {"192.0.2.3", 1000, {"own.example"}},
        {"192.0.2.3", 1001, {}},
        {"192.0.2.3", 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cache.names(c.address, c.uid), c.expected) << c.address << " for uid " << c.uid;
}

// A flow takes the newest live name its own user gave its address, else
// the newest live one of the system's; a name that expired gives way to the
// one before it. It says which: the system's is one any user can have the
// machine's resolver learn, and root's flows have none but their own.
TEST(HostNameCache, AFlowTakesTheNewestLiveNameOfItsOwnElseOfTheSystems) {
    struct Case {
        const char* what;
        std::vector<std::tuple<const char*, std::uint32_t, std::uint32_t>> added; // name, ttl, owner; a second apart
        double after;                                                          // seconds past the last
        const char* expected;                                                  // for uid 1000 ("" = none)
        bool systems = false;                                                  // the system's
    };
    const Case cases[] = {
        {"the newest own", {{"a.example", 300, 1000}, {"b.example", 300, 1000}, {"s.example", 300, 0}}, 0, "b.example"},
        {"own before a newer system name", {{"a.example", 300, 1000}, {"s.example", 300, 0}}, 0, "a.example"},
        {"another user's is none of its", {{"o.example", 300, 1001}}, 0, ""},
        {"the system's when no own one lives",
         {{"a.example", 30, 1000}, {"s.example", 300, 0}, {"t.example", 300, 0}}, 40, "t.example", true},
        {"the newest own expired: the one before it",
         {{"a.example", 300, 1000}, {"b.example", 30, 1000}, {"s.example", 300, 0}}, 40, "a.example"},
        {"the newest system name expired: the one before it",
         {{"s.example", 300, 0}, {"t.example", 30, 0}}, 40, "s.example", true},
        {"learnt again: the newest again",
         {{"a.example", 300, 1000}, {"b.example", 300, 1000}, {"a.example", 300, 1000}},
         0, "a.example"},
    };
    for (const auto& c : cases) {
        FakeClock time;
        HostNameCache cache(time.clock());
        for (const auto& [name, ttl, owner] : c.added) {
            cache.add(v4("192.0.2.1"), name, ttl, owner);
            time.time->advance(1);
        }
        time.time->advance(c.after);
        bool systems = !c.systems;
        EXPECT_EQ(cache.name("192.0.2.1", 1000, &systems).value_or(""), c.expected) << c.what;
        EXPECT_EQ(systems, c.systems) << c.what;
        systems = true;
        cache.name("192.0.2.1", 0, &systems);
        EXPECT_FALSE(systems) << c.what << ": root's";
        const auto all = cache.names("192.0.2.1", 1000);
        EXPECT_EQ(all.empty() ? "" : all.front(), c.expected) << c.what << ": the list starts with it";
    }
}

// One owner keeps a bounded number of names per address, and only its own
// lookups push them out: another user's flood at the same address, or the
// system's, costs a user neither its own name nor the system's it would
// fall back on. The names that go first are those that can never again be
// the newest live one, so a long-lived name outlasts a flood of short-lived
// ones of its own owner.
TEST(HostNameCache, AnAddressKeepsABoundedNumberOfNamesPerOwnerWithoutChangingAFlowsName) {
    FakeClock time;
    HostNameCache::Limits limits;
    limits.namesPerAddress = 64;
    HostNameCache cache(limits, time.clock());
    const auto address = v4("192.0.2.1");
    cache.add(address, "mine.example", 300, 1000);
    cache.add(address, "resolved.example", 3600, 0);
    time.time->advance(1);
    for (int i = 0; i < 5000; ++i) cache.add(address, "h" + std::to_string(i) + ".flood.example", 30, 65534);
    EXPECT_EQ(cache.names("192.0.2.1", 65534).size(), 64u + 1) << "its own 64, and the system's";
    EXPECT_EQ(cache.name("192.0.2.1", 65534).value_or(""), "h4999.flood.example");
    EXPECT_EQ(cache.names("192.0.2.1", 1000), (std::vector<std::string>{"mine.example", "resolved.example"}));
    EXPECT_EQ(cache.names("192.0.2.1", 1001), (std::vector<std::string>{"resolved.example"}));

    // The system's own flood of short-lived names: the newest names
    // everyone's flows while it lives, and once it has expired the
    // long-lived name it never pushed out is the newest again.
    for (int i = 0; i < 5000; ++i) cache.add(address, "s" + std::to_string(i) + ".flood.example", 30, 0);
    EXPECT_EQ(cache.name("192.0.2.1", 1001).value_or(""), "s4999.flood.example");
    EXPECT_EQ(cache.name("192.0.2.1", 1000).value_or(""), "mine.example");
    EXPECT_EQ(cache.names("192.0.2.1", 1001).size(), 64u);
    time.time->advance(60);
    EXPECT_EQ(cache.name("192.0.2.1", 1001).value_or(""), "resolved.example");
    EXPECT_EQ(cache.name("192.0.2.1", 65534).value_or(""), "resolved.example");

    // Names that each outlive every newer one: the oldest goes.
    for (int i = 0; i < 65; ++i)
        cache.add(address, "l" + std::to_string(i) + ".example", static_cast<std::uint32_t>(80000 - i * 100), 1001);
    const auto kept = cache.names("192.0.2.1", 1001);
    EXPECT_EQ(kept.size(), 64u + 1);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "l0.example"), 0);
    EXPECT_EQ(cache.size(), 1u + 1 + 64) << "mine, the system's, and user 1001's 64";
}

TEST(HostNameCache, AFloodOfNamesDisplacesItsOwnBeforeOthers) {
    FakeClock time;
    HostNameCache::Limits limits;
    limits.capacity = 100;
    HostNameCache cache(limits, time.clock());
    cache.add(v4("192.0.2.1"), "blocked.example.org", 300, 0);
    cache.add(v4("192.0.2.2"), "news.bbc.co.uk", 300, 0);
    cache.add(v4("192.0.2.3"), "mine.example.net", 300, 1001);
    // A user's own names, any number under domains of the user's own, and
    // the system resolver asked to look up names under one domain.
    struct Flood {
        std::uint32_t uid;
        const char* domain;
    };
    for (const Flood flood : {Flood{1001, "flood.example"}, Flood{1002, "a.co.uk"}, Flood{0, "attacker.example"}}) {
        for (int i = 0; i < 500; ++i) {
            const std::uint32_t value = htonl(0xc6120000u + static_cast<std::uint32_t>(i)); // 198.18.x.y
            std::vector<std::uint8_t> address(4);
            std::memcpy(address.data(), &value, 4);
            cache.add(address, "h" + std::to_string(i) + "." + flood.domain, 300, flood.uid);
        }
    }
    EXPECT_EQ(cache.size(), 100u);
    EXPECT_EQ(cache.name("192.0.2.1", 1002).value_or(""), "blocked.example.org");
    EXPECT_EQ(cache.name("192.0.2.2", 1002).value_or(""), "news.bbc.co.uk");
    EXPECT_EQ(cache.name("192.0.2.3", 1001).value_or(""), "mine.example.net");
}

// Waiting questions are counted by account: one account's questions crowd
// out only its own, and when the table is full the account holding the most
// gives up its oldest. However many uids or accounts ask, another account's
// question is filed and its answer learnt. A question given up is not
// dropped unsaid: its name is one its account's flows (root's, for root's)
// may have, as long as it could have been answered.
TEST(HostNameCache, WaitingQuestionsAreCountedByAccountAndOneGivenUpMayHaveLostItsName) {
    using Waiting = HostNameCache::Waiting;
    using Names = std::vector<std::string>;
    const auto named = [](int i) {
        const std::string name = "n" + std::to_string(i) + ".example.";
        return Answer{name, {name + " 300 IN A 192.0.2.1"}};
    };
    struct Asked {
        std::uint32_t uid, account;
        int name;
    };
    struct Case {
        const char* what;
        std::vector<Asked> asked;
        std::uint32_t loser, loserAccount; // whose question was given up
        Names lost;                          // the names its flows may have
        std::optional<std::uint32_t> untouched; // an account that lost nothing
    };
    constexpr std::uint32_t owner = 200000;
    std::vector<Asked> manyUids, manyAccounts;
    // 70 uids of one person, one question each: past the account's room of 8.
    for (std::uint32_t i = 1; i <= 70; ++i) manyUids.push_back({owner + i, owner, static_cast<int>(i)});
    // 16 accounts (the table's room) with one question each, and one more.
    for (std::uint32_t i = 0; i < 16; ++i) manyAccounts.push_back({3000 + i, 3000 + i, static_cast<int>(i)});
    const Case cases[] = {
        {"70 uids of one person", manyUids, owner + 5, owner, {"n47.example", "n62.example"}, 3000},
        {"the table full of accounts' questions", manyAccounts, 3015, 3015, {"n15.example"}, 3000},
        {"root's question given up", {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 4}, {0, 0, 5},
                                            {0, 0, 6}, {0, 0, 7}, {0, 0, 8}},
         0, 0, {"n0.example"}, 1002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock time;
        HostNameCache::Limits limits;
        limits.pendingPerAccount = 8;
        limits.pendingQuestions = 16;
        HostNameCache cache(limits, time.clock());
        std::uint16_t port = 1;
        for (const Asked& asked : c.asked)
            ASSERT_TRUE(cache.addQuery(conversation(port++), question(named(asked.name)), asked.uid, asked.account));
        // Another user's question is filed and answered, whoever holds the table.
        const Answer own{"mine.example.", {"mine.example. 300 IN A 192.0.2.7"}};
        ASSERT_TRUE(cache.addQuery(conversation(port), question(own), 1001));
        EXPECT_EQ(cache.addAnswer(conversation(port), wire(own)).value_or(0), 1u);
        EXPECT_EQ(cache.name("192.0.2.7", 1001).value_or(""), "mine.example");
        EXPECT_LE(cache.pendingQueries(), 16u);
        EXPECT_EQ(cache.waiting(c.loser, c.loserAccount), Waiting::mayBeLost);
        const auto lost = cache.waitingNames(c.loser, c.loserAccount, true);
        for (const auto& name : c.lost)
            EXPECT_NE(std::find(lost.begin(), lost.end(), name), lost.end()) << name;
        if (c.untouched) {
            EXPECT_NE(cache.waiting(*c.untouched, *c.untouched), Waiting::mayBeLost) << "lost for another account";
        }
        time.time->advance(30.1);
        EXPECT_EQ(cache.waiting(c.loser, c.loserAccount), Waiting::none) << "it could be answered no more";
    }
}

// No bound hides a flow's own names: the account's own lost and waiting
// names come before everyone's, and where more may be lost than a flow is
// told, it is told so. Names lost in a queue whose holders are not known
// fill everyone's list; the user's own question, waiting while its answers
// were lost, is still named.
TEST(HostNameCache, NoBoundHidesAnAccountsOwnLostNames) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* what;
        std::function<void(HostNameCache&)> steps;
        std::uint32_t account;
        Names named;   // among the names told
        bool more;     // more may be lost than told
    };
    const auto everyonesFull = [](HostNameCache& cache) {
        cache.questionsLost();
        for (int i = 0; i < 16; ++i)
            cache.unmatched(wire(Answer{"e" + std::to_string(i) + ".example.", {}}), {});
    };
    const auto ownWaiting = [](HostNameCache& cache, int count) {
        for (int i = 0; i < count; ++i)
            cache.addQuery(conversation(static_cast<std::uint16_t>(100 + i)),
                           question(Answer{"own" + std::to_string(i) + ".example."}), 1001);
    };
    const Case cases[] = {
        {"everyone's list full, the account's own question waiting through a loss",
         [&](HostNameCache& cache) {
             ownWaiting(cache, 1);
             cache.answersLost(1001);
             everyonesFull(cache);
         },
         1001, {"own0.example"}, true},
        {"more of the account's questions waiting through a loss than a flow is told",
         [&](HostNameCache& cache) {
             ownWaiting(cache, 17);
             cache.answersLost(1001);
         },
         1001, {"own0.example"}, true},
        {"sixteen waiting through a loss: each told", [&](HostNameCache& cache) {
             ownWaiting(cache, 16);
             cache.answersLost(1001);
         }, 1001, {"own0.example", "own15.example"}, false},
        {"more of the account's names given up than are kept",
         [&](HostNameCache& cache) { ownWaiting(cache, 8 + 20); }, 1001, {"own19.example"}, true},
        {"another account's names given up tell nothing of this one's", [&](HostNameCache& cache) {
             ownWaiting(cache, 8 + 20);
         }, 1002, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock time;
        HostNameCache::Limits limits;
        limits.pendingPerAccount = 8;
        HostNameCache cache(limits, time.clock());
        c.steps(cache);
        bool more = false;
        const auto named = cache.waitingNames(c.account, c.account, true, true, &more);
        for (const auto& name : c.named) EXPECT_NE(std::find(named.begin(), named.end(), name), named.end()) << name;
        EXPECT_EQ(more, c.more);
        EXPECT_EQ(cache.waiting(c.account), c.more || !c.named.empty() ? HostNameCache::Waiting::mayBeLost
                                                                       : HostNameCache::Waiting::none);
        time.time->advance(30.1);
        EXPECT_EQ(cache.waitingNames(c.account, c.account, true, true, &more), Names{});
        EXPECT_FALSE(more) << "the names could be answered no more";
    }
}

// One account's questions never make another account's flows take the
// fallback. The machine's resolver asks for whoever asked it: its question
// given up counts for the account that asked it the name, not for root's,
// another user's, nor the resolver's own lookups. Past the accounts
// whose lost names are kept, an account's flows cannot be told by their
// names, and nobody else's lose theirs.
TEST(HostNameCache, OneAccountsLostNamesCostNoOtherAccountsFlows) {
    using Waiting = HostNameCache::Waiting;
    constexpr std::uint32_t resolver = 953, asker = 1001, other = 1002;
    {
        SCOPED_TRACE("the resolver's questions given up");
        FakeClock time;
        HostNameCache::Limits limits;
        limits.pendingPerAccount = 8;
        HostNameCache cache(limits, time.clock());
        // The asker's question to the resolver, then the resolver's own for
        // it and eight more after it.
        const auto name = [](int i) { return Answer{"x" + std::to_string(i) + ".ads.example."}; };
        ASSERT_TRUE(cache.addQuery(conversation(1, 53), question(name(0)), asker));
        for (int i = 0; i < 9; ++i)
            ASSERT_TRUE(cache.addQuery(conversation(static_cast<std::uint16_t>(100 + i), 54), question(name(i)),
                                       HostNameCache::systemUid, resolver));
        EXPECT_EQ(cache.waiting(asker), Waiting::mayBeLost) << "the name it asked the resolver";
        EXPECT_EQ(cache.waitingNames(asker, true), std::vector<std::string>{"x0.ads.example"});
        // Nor do they cost the resolver's own lookups, which every user's
        // wait on.
        cache.answersLost(HostNameCache::systemUid);
        for (const std::uint32_t someone : {HostNameCache::systemUid, other, resolver}) {
            EXPECT_EQ(cache.waiting(someone), Waiting::none) << someone;
            EXPECT_EQ(cache.waitingNames(someone, false), std::vector<std::string>{}) << someone;
        }
    }
    {
        SCOPED_TRACE("the asker's question gone before the resolver's is given up");
        FakeClock time;
        HostNameCache::Limits limits;
        limits.pendingPerAccount = 1;
        HostNameCache cache(limits, time.clock());
        // Given up for one asked after it, and gone with it.
        ASSERT_TRUE(cache.addQuery(conversation(1, 53), question(Answer{"x0.ads.example."}), asker));
        ASSERT_TRUE(cache.addQuery(conversation(2, 53), question(Answer{"y.ads.example."}), asker));
        time.time->advance(30.1);
        for (std::uint16_t port = 100; port < 102; ++port)
            ASSERT_TRUE(cache.addQuery(conversation(port, 54), question(Answer{"x0.ads.example."}),
                                       HostNameCache::systemUid, resolver));
        EXPECT_EQ(cache.waiting(asker), Waiting::none);
    }
    {
        SCOPED_TRACE("70 accounts give up names");
        FakeClock time;
        HostNameCache::Limits limits;
        limits.pendingPerAccount = 1;
        HostNameCache cache(limits, time.clock());
        for (std::uint32_t account = 3000; account < 3070; ++account)
            for (int i = 0; i < 2; ++i)
                cache.addQuery(conversation(static_cast<std::uint16_t>(account), 53),
                               question(Answer{"x" + std::to_string(i) + ".ads.example.", {}, true,
                                               LDNS_RCODE_NOERROR, false, static_cast<std::uint16_t>(i)}),
                               account);
        for (const std::uint32_t account : {3000u, 3069u}) {
            bool more = false;
            const auto named = cache.waitingNames(account, account, true, true, &more);
            EXPECT_EQ(cache.waiting(account), Waiting::mayBeLost) << account;
            EXPECT_TRUE(more || named == std::vector<std::string>{"x0.ads.example"}) << account;
        }
        for (const std::uint32_t someone : {HostNameCache::systemUid, other}) {
            bool more = false;
            EXPECT_EQ(cache.waiting(someone), Waiting::none) << someone;
            EXPECT_EQ(cache.waitingNames(someone, someone, false, false, &more), std::vector<std::string>{});
            EXPECT_FALSE(more) << someone;
        }
    }
}

// A copy of a question lost on its way (the copy socket overflowed) leaves
// its answer matching nothing: for as long as the question could have been
// answered, such an answer tells a name that may be lost, for the accounts
// its queue holds the answers of (everyone, where that cannot be told).
TEST(HostNameCache, AnAnswerThatMatchesNothingAfterLostCopiesTellsANameThatMayBeLost) {
    using Waiting = HostNameCache::Waiting;
    FakeClock time;
    HostNameCache cache(time.clock());
    const Answer denied{"denied.example.", {"denied.example. 300 IN A 192.0.2.9"}};
    EXPECT_FALSE(cache.unmatched(wire(denied), {1001})) << "no copy was lost: an answer nobody asked for";
    EXPECT_EQ(cache.waiting(1001), Waiting::none);
    cache.questionsLost();
    EXPECT_TRUE(cache.unmatched(wire(denied), {1001}));
    EXPECT_EQ(cache.waiting(1001), Waiting::mayBeLost);
    EXPECT_EQ(cache.waitingNames(1001, true), std::vector<std::string>{"denied.example"});
    EXPECT_EQ(cache.waiting(1002), Waiting::none) << "another account's queue";
    const Answer other{"other.example.", {"other.example. 300 IN A 192.0.2.8"}};
    EXPECT_TRUE(cache.unmatched(wire(other), {}));
    EXPECT_EQ(cache.waitingNames(1002, true), std::vector<std::string>{"other.example"}) << "a shared queue's";
    EXPECT_FALSE(cache.unmatched(question(other), {})) << "a question answers nothing";
    time.time->advance(30.1);
    EXPECT_EQ(cache.waiting(1001), Waiting::none);
    EXPECT_FALSE(cache.unmatched(wire(denied), {1001})) << "the copies were lost long ago";

    // Copies lost in the socket of one account's slot were that account's
    // questions: another account's waiting question and unmatched answers
    // tell nothing lost.
    const Answer asked{"asked.example.", {"asked.example. 300 IN A 192.0.2.6"}};
    ASSERT_TRUE(cache.addQuery(conversation(40001), question(asked), 1002, 1002));
    cache.questionsLost({1001});
    EXPECT_EQ(cache.waiting(1002, 1002), Waiting::unanswered) << "another account's question";
    EXPECT_FALSE(cache.unmatched(wire(other), {1002})) << "another account's queue";
    EXPECT_TRUE(cache.unmatched(wire(denied), {1001}));
    EXPECT_EQ(cache.waiting(1001), Waiting::mayBeLost);
    EXPECT_FALSE(cache.unmatched(wire(other), {})) << "the shared socket lost no copy";
}

// The flow path skips its look at the waiting questions while nothing
// waits: that must never be while any account's question waits or a name
// may be lost, however it came to be lost (a question given up, or an
// answer that matched nothing after copies were lost), and must be again
// once none of them counts.
TEST(HostNameCache, NothingWaitsOnlyWhileNoAccountHasAQuestionWaitingOrANameLost) {
    using Waiting = HostNameCache::Waiting;
    FakeClock time;
    HostNameCache::Limits limits;
    limits.pendingPerAccount = 1;
    HostNameCache cache(limits, time.clock());
    const auto named = [](const char* name) {
        return Answer{name, {std::string(name) + " 300 IN A 192.0.2.9"}};
    };
    EXPECT_TRUE(cache.nothingWaits());
    struct Step {
        const char* what;
        std::function<void()> act;
        std::uint32_t account;
        Waiting waiting;
    };
    const Step steps[] = {
        {"a question asked", [&] { cache.addQuery(conversation(40001), question(named("a.example.")), 1002, 1002); },
         1002, Waiting::unanswered},
        {"an answer matching nothing once copies were lost",
         [&] {
             cache.questionsLost();
             cache.unmatched(wire(named("b.example.")), {1001});
         },
         1001, Waiting::mayBeLost},
        {"a question given up for a later one, which is then answered",
         [&] {
             cache.addQuery(conversation(40002), question(named("c.example.")), 1003, 1003);
             time.time->advance(20);
             const Answer later = named("d.example.");
             cache.addQuery(conversation(40003), question(later), 1003, 1003);
             cache.addAnswer(conversation(40003), wire(later));
             time.time->advance(20);
         },
         1003, Waiting::mayBeLost},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        ASSERT_EQ(cache.waiting(step.account, step.account), step.waiting);
        EXPECT_FALSE(cache.nothingWaits());
        time.time->advance(30.1);
        EXPECT_EQ(cache.waiting(step.account, step.account), Waiting::none);
        EXPECT_TRUE(cache.nothingWaits());
    }
}

namespace {

// 198.18.x.y, the i-th address of a flood.
std::vector<std::uint8_t> floodAddress(int i) {
    const std::uint32_t value = htonl(0xc6120000u + static_cast<std::uint32_t>(i));
    std::vector<std::uint8_t> address(4);
    std::memcpy(address.data(), &value, 4);
    return address;
}

} // namespace

TEST(HostNameCache, AUsersLookupsPushOutOnlyThatUsersOwnNames) {
    FakeClock time;
    HostNameCache::Limits limits;
    limits.capacity = 100;
    HostNameCache cache(limits, time.clock());
    // One user's domain with three addresses, and one name the system asked for.
    for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) cache.add(v4(address), "www.shop.example", 300, 1000);
    cache.add(v4("192.0.2.9"), "blocked.example.org", 300, 0);
    // Another user looks up 9,000 names, each under a domain of its own,
    // so each of its shares holds one name.
    for (int i = 0; i < 9000; ++i) cache.add(floodAddress(i), "h.flood" + std::to_string(i) + ".example", 300, 65534);
    EXPECT_EQ(cache.size(), 100u);
    for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"})
        EXPECT_EQ(cache.name(address, 1000).value_or(""), "www.shop.example") << address;
    EXPECT_EQ(cache.name("192.0.2.9", 1000).value_or(""), "blocked.example.org");
    EXPECT_TRUE(cache.name("198.18.35.39", 65534)) << "the flood's latest name (8999) stays";
    EXPECT_FALSE(cache.name("198.18.0.0", 65534)) << "the flood's first name gave way to its own";
}

TEST(HostNameCache, ExpiredNamesTakeNoRoom) {
    FakeClock time;
    HostNameCache::Limits limits;
    limits.capacity = 100;
    HostNameCache cache(limits, time.clock());
    for (int i = 0; i < 100; ++i) cache.add(floodAddress(i), "h.flood" + std::to_string(i) + ".example", 30, 65534);
    cache.add(v4("192.0.2.9"), "blocked.example.org", 300, 0);
    time.time->advance(90);
    // Nobody looked up the flood's addresses since they expired: they count
    // for nothing when another user's names come in.
    for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) cache.add(v4(address), "www.shop.example", 300, 1000);
    for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"})
        EXPECT_EQ(cache.name(address, 1000).value_or(""), "www.shop.example") << address;
    EXPECT_EQ(cache.name("192.0.2.9", 1000).value_or(""), "blocked.example.org");
    EXPECT_EQ(cache.size(), 4u);
}

// A question still waiting when answers were lost may have lost its own:
// its user's flows to an address without a name say so. The system's
// question says so for root's flows only, not for a user's: a user's
// question to the machine's resolver is the user's own, answered in the
// user's queue. A loss in a queue of one account's own counts only for
// that account's questions. What was answered, asked after the loss was
// over, or expired says so no more.
TEST(HostNameCache, AQuestionWaitingWhileAnswersWereLostMayHaveLostItsAnswer) {
    using Waiting = HostNameCache::Waiting;
    const Answer answer{"www.example.com.", {"www.example.com. 300 IN A 192.0.2.1"}};
    struct Case {
        const char* what;
        std::function<void(HostNameCache&, FakeClock&)> steps;
        Waiting for1001, for1002;
        Waiting forRoot = Waiting::none;
    };
    const Case cases[] = {
        {"nothing asked", [&](HostNameCache& cache, FakeClock&) { cache.answersLost(); }, Waiting::none, Waiting::none},
        {"no loss: the answer may still come", [&](HostNameCache& cache, FakeClock&) {
             cache.addQuery(conversation(1), question(answer), 1001);
         }, Waiting::unanswered, Waiting::none},
        {"lost while the user's question waited", [&](HostNameCache& cache, FakeClock&) {
             cache.addQuery(conversation(1), question(answer), 1001);
             cache.answersLost();
         }, Waiting::mayBeLost, Waiting::none},
        {"lost while the system's question waited", [&](HostNameCache& cache, FakeClock&) {
             cache.addQuery(conversation(1), question(answer), HostNameCache::systemUid);
             cache.answersLost();
         }, Waiting::none, Waiting::none, Waiting::mayBeLost},
        {"lost in another account's own queue", [&](HostNameCache& cache, FakeClock&) {
             cache.addQuery(conversation(1), question(answer), 1001);
             cache.addQuery(conversation(2), question(answer), 1002);
             cache.answersLost(1002);
         }, Waiting::unanswered, Waiting::mayBeLost},
        {"the system's question, lost in an account's own queue", [&](HostNameCache& cache, FakeClock&) {
             cache.addQuery(conversation(1), question(answer), HostNameCache::systemUid);
             cache.answersLost(1001);
         }, Waiting::none, Waiting::none, Waiting::unanswered},
        {"lost in the system's own queue", [&](HostNameCache& cache, FakeClock&) {
             cache.addQuery(conversation(1), question(answer), 1001);
             cache.addQuery(conversation(2), question(answer), 1002);
             cache.addQuery(conversation(3), question(answer), HostNameCache::systemUid);
             cache.answersLost(HostNameCache::systemUid);
         }, Waiting::unanswered, Waiting::unanswered, Waiting::mayBeLost},
        {"the machine resolver's question, lost in the system's own queue", [&](HostNameCache& cache, FakeClock&) {
             cache.addQuery(conversation(3), question(answer), HostNameCache::systemUid, 953);
             cache.answersLost(HostNameCache::systemUid);
         }, Waiting::none, Waiting::none, Waiting::none},
        {"the user's question, lost in the system's own queue", [&](HostNameCache& cache, FakeClock&) {
             cache.addQuery(conversation(1), question(answer), 1001);
             cache.answersLost(HostNameCache::systemUid);
         }, Waiting::unanswered, Waiting::none},
        {"the system's copies lost", [&](HostNameCache& cache, FakeClock&) {
             cache.addQuery(conversation(1), question(answer), 1001);
             cache.questionsLost({HostNameCache::systemUid});
         }, Waiting::unanswered, Waiting::none},
        {"an account's loss lingers as long as anyone's", [&](HostNameCache& cache, FakeClock& time) {
             cache.answersLost(1001);
             time.time->advance(1.5);
             cache.addQuery(conversation(1), question(answer), 1001);
             time.time->advance(20);
             cache.answersLost(1002);
         }, Waiting::mayBeLost, Waiting::none},
        {"the question was answered", [&](HostNameCache& cache, FakeClock&) {
             cache.addQuery(conversation(1), question(answer), 1001);
             cache.answersLost();
             cache.addAnswer(conversation(1), wire(answer));
         }, Waiting::none, Waiting::none},
        {"asked once the loss was over", [&](HostNameCache& cache, FakeClock& time) {
             cache.answersLost();
             time.time->advance(2.5);
             cache.addQuery(conversation(1), question(answer), 1001);
         }, Waiting::unanswered, Waiting::none},
        {"the question expired", [&](HostNameCache& cache, FakeClock& time) {
             cache.addQuery(conversation(1), question(answer), 1001);
             cache.answersLost();
             time.time->advance(30.1);
         }, Waiting::none, Waiting::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock time;
        HostNameCache cache(time.clock());
        c.steps(cache, time);
        EXPECT_EQ(cache.waiting(1001), c.for1001);
        EXPECT_EQ(cache.waiting(1002), c.for1002);
        EXPECT_EQ(cache.waiting(HostNameCache::systemUid), c.forRoot);
    }
}

// The names a flow without one may have: those of its account's questions
// still waiting, or only those asked before answers were last lost. Root's
// questions are answered in the system's queue, which says that apart.
TEST(HostNameCache, TheNamesOfQuestionsWaitingAreThoseAFlowMayHave) {
    FakeClock time;
    HostNameCache cache(time.clock());
    cache.addQuery(conversation(1), question(Answer{"a.example."}), 1001);
    cache.addQuery(conversation(2), question(Answer{"b.example."}), HostNameCache::systemUid);
    cache.addQuery(conversation(3), question(Answer{"c.example."}), 1002);
    cache.answersLost();
    time.time->advance(2.5);
    cache.addQuery(conversation(4), question(Answer{"d.example."}), 1001);
    cache.addQuery(conversation(5), question(Answer{"e.example."}), HostNameCache::systemUid);
    using Names = std::vector<std::string>;
    EXPECT_EQ(cache.waitingNames(1001, false), (Names{"a.example", "d.example"}));
    EXPECT_EQ(cache.waitingNames(1001, true), (Names{"a.example"}));
    EXPECT_EQ(cache.waitingNames(0, 0, true, false), (Names{"b.example", "e.example"}));
    EXPECT_EQ(cache.waitingNames(0, 0, false, true), (Names{"b.example"}));
}

// A flow that carries a question to the resolver is that question's
// conversation, not a connection to the address it asks about: only the
// very conversation a waiting question was asked on counts, and only while
// the question waits.
TEST(HostNameCache, AFlowCarryingAWaitingQuestionIsKnownAsItsConversation) {
    FakeClock time;
    HostNameCache cache(time.clock());
    cache.addQuery(conversation(40001), question(Answer{"denied.example."}), 1001);
    EXPECT_TRUE(cache.asksOn(conversation(40001)));
    EXPECT_FALSE(cache.asksOn(conversation(40002))) << "another local port";
    EXPECT_FALSE(cache.asksOn(conversation(40001, 54))) << "another server";
    cache.addAnswer(conversation(40001), wire(Answer{.question = "denied.example.", .records = {"denied.example. 60 IN A 192.0.2.9"}}));
    EXPECT_FALSE(cache.asksOn(conversation(40001))) << "the question was answered";
    cache.addQuery(conversation(40003), question(Answer{"late.example."}), 1001);
    time.time->advance(3600);
    EXPECT_FALSE(cache.asksOn(conversation(40003))) << "the question expired";
}

#include "Filter/Netfilter/HostNameCache.hpp"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

using tervanquil::netfilter::HostNameCache;

namespace {

struct Answer {
    std::string question = "www.example.com.";
    std::vector<std::string> records; // zone-file lines
    bool response = true;
    ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR;
    bool truncated = false;
};

std::vector<std::uint8_t> wire(const Answer& answer) {
    ldns_pkt* packet = nullptr;
    EXPECT_EQ(ldns_pkt_query_new_frm_str(&packet, answer.question.c_str(), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN,
                                         LDNS_RD),
              LDNS_STATUS_OK);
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
        cache.addResponse(wire(c.answer));
        for (const auto& [address, name] : c.expected) {
            const auto found = cache.name(address);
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
    for (const auto& message : bad) EXPECT_EQ(cache.addResponse(message), 0u);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.addResponse(good), 1u);
}

TEST(HostNameCache, EntriesExpireByTheShortestTtlOfTheChain) {
    FakeClock time;
    HostNameCache cache(HostNameCache::Limits{100, 30, 86400}, time.clock());
    cache.addResponse(wire({"www.example.com.",
                            {"www.example.com. 300 IN CNAME edge.cdn.net.", "edge.cdn.net. 120 IN A 192.0.2.7"}}));
    cache.addResponse(wire({"zero.example.com.", {"zero.example.com. 0 IN A 192.0.2.8"}}));
    cache.addResponse(wire({"long.example.com.", {"long.example.com. 2147483647 IN A 192.0.2.9"}}));

    time.time->advance(29.9);
    EXPECT_EQ(cache.name("192.0.2.8").value_or(""), "zero.example.com"); // a TTL of 0 still lives 30 s
    time.time->advance(0.2);
    EXPECT_FALSE(cache.name("192.0.2.8"));
    time.at(1000 + 119.9);
    EXPECT_EQ(cache.name("192.0.2.7").value_or(""), "www.example.com");
    time.at(1000 + 120.1);
    EXPECT_FALSE(cache.name("192.0.2.7"));
    time.at(1000 + 86400.1); // huge TTLs are capped at a day
    EXPECT_FALSE(cache.name("192.0.2.9"));
}

TEST(HostNameCache, TheMostRecentNameComesFirst) {
    FakeClock time;
    HostNameCache cache(time.clock());
    const auto address = v4("192.0.2.1");
    cache.add(address, "first.example", 300);
    time.time->advance(1);
    cache.add(address, "Second.Example.", 300);
    EXPECT_EQ(cache.names("192.0.2.1"), (std::vector<std::string>{"second.example", "first.example"}));
    time.time->advance(1);
    cache.add(address, "first.example", 300); // answered again: newest again, and lives longer
    EXPECT_EQ(cache.names("192.0.2.1"), (std::vector<std::string>{"first.example", "second.example"}));
    time.time->advance(299.5);
    EXPECT_EQ(cache.names("192.0.2.1"), (std::vector<std::string>{"first.example"}));
    EXPECT_EQ(cache.size(), 1u); // the expired one was dropped on the way
    EXPECT_FALSE(cache.name("not an address"));
}

TEST(HostNameCache, BoundedSizeDropsTheOldestFirst) {
    FakeClock time;
    HostNameCache::Limits limits;
    limits.capacity = 3;
    HostNameCache cache(limits, time.clock());
    cache.add(v4("192.0.2.1"), "one", 300);
    cache.add(v4("192.0.2.2"), "two", 300);
    cache.add(v4("192.0.2.3"), "three", 300);
    cache.add(v4("192.0.2.1"), "one", 300); // refreshed, so "two" is now the oldest
    cache.add(v4("192.0.2.4"), "four", 300);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.name("192.0.2.2"));
    for (const char* kept : {"192.0.2.1", "192.0.2.3", "192.0.2.4"}) EXPECT_TRUE(cache.name(kept)) << kept;
}

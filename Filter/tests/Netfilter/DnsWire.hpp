#pragma once

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tervanquil::netfilter::testing {

// A DNS answer for `name` (with its final dot) holding one A record, as the
// resolver sends it over UDP, or over TCP with its length in front; with no
// address, the question it answers.
inline std::vector<std::uint8_t> dnsAnswer(const std::string& name, const std::string& address, bool framed,
                                           std::uint16_t id = 4711) {
    ldns_pkt* packet = nullptr;
    EXPECT_EQ(ldns_pkt_query_new_frm_str(&packet, name.c_str(), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD),
              LDNS_STATUS_OK);
    ldns_pkt_set_id(packet, id);
    if (!address.empty()) {
        ldns_pkt_set_qr(packet, true);
        ldns_rr* rr = nullptr;
        EXPECT_EQ(ldns_rr_new_frm_str(&rr, (name + " 300 IN A " + address).c_str(), 0, nullptr, nullptr),
                  LDNS_STATUS_OK);
        ldns_pkt_push_rr(packet, LDNS_SECTION_ANSWER, rr);
    }
    std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(ldns_pkt2wire(&bytes, packet, &size), LDNS_STATUS_OK);
    const std::size_t prefix = framed ? 2 : 0;
    std::vector<std::uint8_t> wire(prefix + size);
    if (framed) {
        wire[0] = static_cast<std::uint8_t>(size >> 8);
        wire[1] = static_cast<std::uint8_t>(size);
    }
    std::copy(bytes, bytes + size, wire.begin() + static_cast<std::ptrdiff_t>(prefix));
    std::free(bytes);
    ldns_pkt_free(packet);
    return wire;
}

inline std::vector<std::uint8_t> dnsQuestion(const std::string& name, bool framed, std::uint16_t id = 4711) {
    return dnsAnswer(name, "", framed, id);
}

} // namespace tervanquil::netfilter::testing

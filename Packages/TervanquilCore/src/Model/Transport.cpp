/*
 * Renders a transport for display and converts it to and from JSON as an enum case, where tcp and
 * udp carry nothing and other carries its protocol number.
 */
#include "TervanquilCore/Model/Transport.hpp"

namespace tervanquil {

std::string Transport::displayName() const {
    switch (kind) {
    case Kind::tcp: return "TCP";
    case Kind::udp: return "UDP";
    // Any other protocol shows its number, so 47 gives "IP 47".
    case Kind::other: return "IP " + std::to_string(number);
    }
    return {};
}

Json toJson(const Transport& transport) {
    switch (transport.kind) {
    case Transport::Kind::tcp: return writeEnumCase("tcp");
    case Transport::Kind::udp: return writeEnumCase("udp");
    case Transport::Kind::other: return writeEnumCase("other", Json::object({{"_0", transport.number}}));
    }
    return {};
}

void fromJson(const Json& json, Transport& out) {
    auto found = readEnumCase(json, {"tcp", "udp", "other"});
    switch (found.index) {
    case 0: out = Transport::tcp(); break;
    case 1: out = Transport::udp(); break;
    // Case index 2, other, reads its number from the required "_0" field that toJson writes.
    default: out = Transport::other(ObjectReader(found.values).required<std::int64_t>("_0")); break;
    }
}

} // namespace tervanquil

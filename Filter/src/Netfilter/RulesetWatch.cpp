/*
 * Asks nf_tables over netlink for the rule set's generation number and whether a given chain
 * exists. nftablesRequest builds the nfnetlink header both queries share. Each query goes over the
 * one socket and reply buffer with a fresh sequence number. Any netlink error makes generation
 * return nothing and holdsChain return false.
 */
#include "Filter/Netfilter/RulesetWatch.hpp"
#include "Netlink.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

namespace tervanquil::netfilter {

namespace {

nlmsghdr* nftablesRequest(char* message, std::uint16_t type, int family) {
    nlmsghdr* header = mnl_nlmsg_put_header(message);
    // The subsystem goes in the high byte and the message in the low byte, which is why replies
    // are matched on their low byte only.
    header->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | type;
    header->nlmsg_flags = NLM_F_REQUEST;
    auto* generic = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    generic->nfgen_family = static_cast<std::uint8_t>(family);
    generic->version = NFNETLINK_V0;
    generic->res_id = 0;
    return header;
}

} // namespace

RulesetWatch::RulesetWatch() : buffer_(MNL_SOCKET_BUFFER_SIZE) {
    socket_ = netlink::open("The firewall rule set cannot be watched", false);
}

RulesetWatch::~RulesetWatch() {
    // The socket is closed only if one was opened.
    if (socket_) mnl_socket_close(socket_);
}

std::optional<std::uint32_t> RulesetWatch::generation() {
    char message[64];
    nlmsghdr* header = nftablesRequest(message, NFT_MSG_GETGEN, AF_UNSPEC);
    std::optional<std::uint32_t> found;
    // Each request takes the next sequence number, so replies to an earlier request are not taken
    // for this one.
    const int error = netlink::query(socket_, header, ++sequence_, buffer_, 1000, [&found](const nlmsghdr* reply) {
        if ((reply->nlmsg_type & 0xff) != NFT_MSG_NEWGEN) return;
        mnl_attr_parse(
            reply, sizeof(nfgenmsg),
            [](const nlattr* attribute, void* data) {
                // The generation arrives in network byte order; an attribute that fails validation
                // is ignored, leaving found empty.
                if (mnl_attr_get_type(attribute) == NFTA_GEN_ID && mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
                    *static_cast<std::optional<std::uint32_t>*>(data) = ntohl(mnl_attr_get_u32(attribute));
                return MNL_CB_OK;
            },
            &found);
    });
    // A successful query that brought no NEWGEN reply also yields nothing.
    return error == 0 ? found : std::nullopt;
}

bool RulesetWatch::holdsChain(int family, const std::string& table, const std::string& chain) {
    char message[512];
    // Capping both names together at 256 characters keeps the header, nfgenmsg and two
    // NUL-terminated attributes inside the 512 bytes. Longer names answer false without asking.
    if (table.size() + chain.size() > 256) return false;
    nlmsghdr* header = nftablesRequest(message, NFT_MSG_GETCHAIN, family);
    mnl_attr_put_strz(header, NFTA_CHAIN_TABLE, table.c_str());
    mnl_attr_put_strz(header, NFTA_CHAIN_NAME, chain.c_str());
    bool held = false;
    const int error = netlink::query(socket_, header, ++sequence_, buffer_, 1000, [&held](const nlmsghdr* reply) {
        // Each reply overwrites held, so one that is not NEWCHAIN leaves the chain reported as
        // absent.
        held = (reply->nlmsg_type & 0xff) == NFT_MSG_NEWCHAIN;
    });
    return error == 0 && held;
}

} // namespace tervanquil::netfilter

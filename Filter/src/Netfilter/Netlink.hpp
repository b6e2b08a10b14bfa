#pragma once

// The netlink plumbing that the packet queue, the packet copies, the
// connection marks and the socket lookup share: one layer owns the socket,
// the sequence numbers and the acknowledgements, and each protocol only
// builds its messages.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

struct mnl_socket;
struct nlmsghdr;
struct nlattr;

namespace tervanquil::netfilter::netlink {

inline constexpr int netfilterProtocol = 12; // NETLINK_NETFILTER

// A netlink socket of `protocol` (NETLINK_NETFILTER unless said otherwise)
// bound to a port id of its own. A `reader` socket does not block and has a
// large receive buffer without ENOBUFS, so a reader that falls behind loses
// messages rather than failing. Throws NetfilterError beginning with `what`
// when the socket cannot be had.
mnl_socket* open(const std::string& what, bool reader, int protocol = netfilterProtocol);

// Sends `request` with an acknowledgement asked for, and waits up to
// `milliseconds` for the kernel's answer to it; messages of other kinds that
// come meanwhile go to `other`, answers to this request (`sequence`) among
// them and late ones to an earlier request too. Returns 0 when the kernel accepted, the
// error number when it refused or the socket failed, ETIMEDOUT without an
// answer.
int request(mnl_socket* socket, nlmsghdr* request, std::uint32_t sequence, std::span<char> buffer,
            int milliseconds, const std::function<void(const nlmsghdr*)>& other = {});

// Sends a request whose answer is one message, without an acknowledgement
// (a lookup: the kernel answers with the object or with an error), and
// waits up to `milliseconds` in all for it. The answer of this `sequence`
// from the kernel goes to `answer`; late answers to earlier requests and
// messages from anyone but the kernel are skipped. The answer is usually
// queued before the send returns, so it is read before any wait. Returns 0
// when answered, the error number the kernel sent or the socket failed
// with, ETIMEDOUT without an answer.
int query(mnl_socket* socket, nlmsghdr* request, std::uint32_t sequence, std::span<char> buffer,
          int milliseconds, const std::function<void(const nlmsghdr*)>& answer);

// The bytes an attribute carries.
std::span<const std::uint8_t> payloadOf(const nlattr* attribute);

// Reads every message already waiting on a non-blocking socket and hands
// each to `each`; returns when nothing more waits. Each time the kernel says
// messages were lost (ENOBUFS, on a socket that asks to be told), `overflows`
// counts one.
void drain(mnl_socket* socket, std::span<char> buffer, const std::function<void(const nlmsghdr*)>& each);
void drain(mnl_socket* socket, std::span<char> buffer, std::uint64_t* overflows,
           const std::function<void(const nlmsghdr*)>& each);

} // namespace tervanquil::netfilter::netlink

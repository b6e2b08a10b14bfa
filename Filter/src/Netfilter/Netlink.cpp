/*
 * Wraps libmnl for the netfilter code: opening bound netlink sockets, sending a request and
 * waiting for its reply, and reading everything already queued. Requests carry a sequence number
 * the caller supplies, and replies are matched on it, so several request kinds can share one
 * socket. The `buffer` span each call receives into must hold a whole datagram, and any `nlmsghdr`
 * handed to a callback points into it, valid only until the next read.
 */
#include "Netlink.hpp"

#include "Filter/Netfilter/NetfilterError.hpp"

#include <libmnl/libmnl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace tervanquil::netfilter::netlink {

// Ties the header's literal to the system constant, so the header needs no netlink include.
static_assert(netfilterProtocol == NETLINK_NETFILTER);

mnl_socket* open(const std::string& what, bool reader, int protocol) {
    // Only readers are non-blocking, because drain() reads until the socket reports EAGAIN.
    mnl_socket* socket = mnl_socket_open2(protocol, SOCK_CLOEXEC | (reader ? SOCK_NONBLOCK : 0));
    if (socket == nullptr) throw NetfilterError(systemMessage(what, errno));
    // MNL_SOCKET_AUTOPID lets the kernel choose a free port id. errno is saved before closing,
    // since the close may overwrite it.
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        const int error = errno;
        mnl_socket_close(socket);
        throw NetfilterError(systemMessage(what, error));
    }
    if (reader) {
        int one = 1;
        // Setting NETLINK_NO_ENOBUFS to 1 stops overflow reports; a caller can clear it again
        // afterwards.
        mnl_socket_setsockopt(socket, NETLINK_NO_ENOBUFS, &one, sizeof one);
        const int bufferSize = 8 * 1024 * 1024;
        const int fd = mnl_socket_get_fd(socket);
        // SO_RCVBUFFORCE needs CAP_NET_ADMIN but ignores the system maximum; without it, SO_RCVBUF
        // asks for the same size and the kernel caps it at that maximum.
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof bufferSize) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    }
    return socket;
}

int request(mnl_socket* socket, nlmsghdr* request, std::uint32_t sequence, std::span<char> buffer,
            int milliseconds, const std::function<void(const nlmsghdr*)>& other) {
    // With NLM_F_ACK the kernel always ends with an NLMSG_ERROR message, whose error is 0 on
    // success, so both outcomes end the loop.
    request->nlmsg_flags |= NLM_F_ACK;
    request->nlmsg_seq = sequence;
    if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0) return errno;
    for (;;) {
        pollfd ready{mnl_socket_get_fd(socket), POLLIN, 0};
        if (::poll(&ready, 1, milliseconds) <= 0) return ETIMEDOUT;
        const ssize_t received = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno;
        }
        int remaining = static_cast<int>(received);
        for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(reply, remaining);
             reply = mnl_nlmsg_next(reply, &remaining)) {
            // The kernel stores a negated errno, so a refusal of -EPERM is returned as EPERM and
            // an acknowledgement as 0.
            if (reply->nlmsg_type == NLMSG_ERROR && reply->nlmsg_seq == sequence)
                return -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(reply))->error;
            // NLMSG_ERROR messages of other sequence numbers, late acknowledgements, are dropped
            // here.
            if (reply->nlmsg_type != NLMSG_ERROR && other) other(reply);
        }
    }
}

int query(mnl_socket* socket, nlmsghdr* request, std::uint32_t sequence, std::span<char> buffer,
          int milliseconds, const std::function<void(const nlmsghdr*)>& answer) {
    // Without the flag the kernel sends only the answer or an error, and no trailing
    // acknowledgement is left queued.
    request->nlmsg_flags &= ~NLM_F_ACK;
    request->nlmsg_seq = sequence;
    if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0) return errno;
    const int fd = mnl_socket_get_fd(socket);
    // The deadline is fixed once, so skipped messages and repeated waits share one time budget.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        sockaddr_nl sender{};
        iovec part{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // recvmsg is used directly to see the sender's port id and MSG_TRUNC; MSG_DONTWAIT keeps
        // the first read from blocking even on a blocking socket.
        const ssize_t received = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ETIMEDOUT;
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) == 0) return ETIMEDOUT;
            continue;
        }
        // A message cut short is no answer to trust.
        if (sender.nl_pid == 0 && (message.msg_flags & MSG_TRUNC) == 0) {
            int remaining = static_cast<int>(received);
            for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(reply, remaining);
                 reply = mnl_nlmsg_next(reply, &remaining)) {
                if (reply->nlmsg_seq != sequence) continue;
                if (reply->nlmsg_type == NLMSG_ERROR) {
                    // An error message too short to hold nlmsgerr is reported as EPROTO instead of
                    // reading past it.
                    if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
                    return -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(reply))->error;
                }
                // Only the first matching message is handed over; the rest of the datagram is not
                // read.
                answer(reply);
                return 0;
            }
        }
        // Skipped messages never keep the caller past its time.
        if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    }
}

std::span<const std::uint8_t> payloadOf(const nlattr* attribute) {
    // The span points into the receive buffer and is valid only until the next read into it.
    return {static_cast<const std::uint8_t*>(mnl_attr_get_payload(attribute)), mnl_attr_get_payload_len(attribute)};
}

void drain(mnl_socket* socket, std::span<char> buffer, const std::function<void(const nlmsghdr*)>& each) {
    // Without a counter, ENOBUFS is still skipped, just not counted.
    drain(socket, buffer, nullptr, each);
}

void drain(mnl_socket* socket, std::span<char> buffer, std::uint64_t* overflows,
           const std::function<void(const nlmsghdr*)>& each) {
    for (;;) {
        const ssize_t received = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
        if (received < 0) {
            // ENOBUFS: messages were lost, but what came after them waits.
            if (errno == ENOBUFS && overflows) ++*overflows;
            // Any error other than EINTR or ENOBUFS also ends the drain without a report.
            if (errno == EINTR || errno == ENOBUFS) continue;
            return; // EAGAIN: nothing more waits
        }
        int remaining = static_cast<int>(received);
        // One datagram may carry several messages; mnl_nlmsg_next shrinks `remaining` until
        // mnl_nlmsg_ok fails.
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(message, remaining);
             message = mnl_nlmsg_next(message, &remaining))
            each(message);
    }
}

} // namespace tervanquil::netfilter::netlink

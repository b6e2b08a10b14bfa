// tervanquil-probe: opens one outbound flow the way an application would and
// says what it saw. The demo and the daemon's end-to-end tests start it, so
// the filter sees a process of its own that no package owns.
//
//   tervanquil-probe tcp|udp|udplite|ping|raw HOST PORT [--dns SERVER] [--send TEXT] [--wait SECONDS]
//                    [--from-port PORT [--fin]] [--reuse address|port] [--hold] [--start-when FILE]
//                    [--datagrams N] [--burst N] [--gap MICROSECONDS] [--unconnected]
//                    [--from-child | --from-grandchild | --exit-after-send] [--after FILE]
//                    [--routing-header SEGMENTS] [--via ADDRESS | --via-once-connected ADDRESS [--keep SECONDS]]
//                    [--accept] [--hand-over FILE] [--fsuid UID]
//
// A HOST that is no address is looked up first with one DNS question (A, then
// AAAA) to SERVER. TCP connects and, with --send, sends TEXT and waits for the
// echo; UDP sends TEXT ("ping" by default) and waits for an answer. With
// --from-child a child made for it connects (and, for UDP, sends) and exits
// at once, and the probe waits for the outcome on the socket the child left
// it, after printing "the child is gone" (the way a program gets its
// connections out through short-lived children); with --from-grandchild the
// child's own child does so once the child has exited, so no parent of it
// is left running the probe. With --exit-after-send UDP
// sends and ends at once, with "sent". With --from-port the socket is bound
// to that local port first (SO_REUSEADDR and SO_REUSEPORT), a TCP
// connection from it ends with a reset, so the next process may take the
// same addresses and ports at once, and once the flow is on its way
// "from port PORT: " is printed; --reuse sets only one of the two options;
// with --fin the connection ends with a FIN as any other does.
// With --hold the bound socket sends nothing: "holding port PORT" is printed
// and the probe keeps the port for --wait seconds. With --start-when the
// socket, once made and bound ("bound: " is printed), waits until FILE
// exists before it reaches out. With --datagrams UDP
// sends N datagrams, each once the one before was answered (and, with
// --gap, that long after the answer); with --burst N
// datagrams go out at once, --gap apart (1,000 us by default; a full send
// buffer waits for room), and the answers that came within --wait are
// counted ("K of N answered: "); with --unconnected UDP sends without
// connecting its socket. udplite is UDP-Lite, with UDP's options; ping
// sends ICMP echo requests from a ping socket (PORT is not used); raw
// sends datagrams of the IP protocol PORT from a raw socket. The last line
// printed ends in the outcome, and so does the exit status.
// With --routing-header an IPv6 socket carries a segment routing header of
// SEGMENTS segments, none left to visit (any user may set one of up to 127).
// With --via an IPv6 socket carries a routing header of one segment,
// ADDRESS, none left to visit: its packets are addressed to ADDRESS, while
// the socket keeps HOST as its destination. With --via-once-connected the
// header is set once the socket is connected; TCP then sends TEXT (or
// "detour") in one segment with its FIN, and the outcome is "sent"; with
// --exit-after-send too it ends at once, closing the socket while the
// kernel still has the segment to send again; otherwise it keeps the socket
// --keep SECONDS after sending (by default as long as --wait, a second at
// most), however long the connection took within --wait. With --accept
// TCP listens on HOST and PORT instead ("listening: " is printed) and does
// the same on the first connection it accepts within --wait; with
// --start-when it prints "accepted: " and waits for FILE first.
// With --after the probe prints "waiting" and reaches out only once FILE
// exists (a minute at most), so a test can change the world around a
// program that is already running. With --hand-over the socket is made,
// passed to a child through a Unix socket, reaches out and is closed in
// the probe, which prints "handed over: ": no process holds it then. The
// child takes it once FILE exists and goes on with it; where FILE does not
// come within --wait, it ends with "not taken", and the socket with it.
// With --fsuid the socket is made under that file system uid (run as root).
// The outcome and exit status:
//   connected / answered   0
//   sent                   0
//   refused                1
//   timed out / no answer  2
//   anything else          3

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

// Last: it defines names that clash with the standard headers.
#include <ldns/ldns.h>

#include "../Netfilter/TestSockets.hpp"

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::printf("error: %s\n", message.c_str());
    std::fflush(stdout);
    std::exit(3);
}

std::optional<sockaddr_storage> numeric(const std::string& host, std::uint16_t port) {
    sockaddr_storage result{};
    auto* in = reinterpret_cast<sockaddr_in*>(&result);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&result);
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        return result;
    }
    result = {};
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        return result;
    }
    return std::nullopt;
}

socklen_t sizeOf(const sockaddr_storage& address) {
    return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

bool ready(int fd, short events, int milliseconds) {
    pollfd one{fd, events, 0};
    return ::poll(&one, 1, milliseconds) > 0;
}

// The first address of `type` that `server` gives for `name`.
std::optional<std::string> lookUp(const std::string& name, ldns_rr_type type, const sockaddr_storage& server,
                                  int milliseconds) {
    ldns_pkt* raw = nullptr;
    if (ldns_pkt_query_new_frm_str(&raw, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD) != LDNS_STATUS_OK)
        fail("not a host name: " + name);
    std::unique_ptr<ldns_pkt, decltype(&ldns_pkt_free)> query(raw, &ldns_pkt_free);
    ldns_pkt_set_random_id(raw);
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    if (ldns_pkt2wire(&wire, raw, &size) != LDNS_STATUS_OK) fail("the DNS question could not be written");
    const int fd = ::socket(server.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeOf(server)) == 0 &&
                      ::send(fd, wire, size, 0) == static_cast<ssize_t>(size);
    std::free(wire);
    std::uint8_t buffer[4096];
    const ssize_t count = sent && ready(fd, POLLIN, milliseconds) ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
    ::close(fd);
    if (count <= 0) fail("no answer from the DNS server");
    ldns_pkt* answerRaw = nullptr;
    if (ldns_wire2pkt(&answerRaw, buffer, static_cast<std::size_t>(count)) != LDNS_STATUS_OK)
        fail("the DNS answer could not be read");
    std::unique_ptr<ldns_pkt, decltype(&ldns_pkt_free)> answer(answerRaw, &ldns_pkt_free);
    const ldns_rr_list* records = ldns_pkt_answer(answerRaw);
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(records); ++i) {
        const ldns_rr* record = ldns_rr_list_rr(records, i);
        if (ldns_rr_get_type(record) != type || ldns_rr_rd_count(record) < 1) continue;
        std::unique_ptr<char, decltype(&free)> text(ldns_rdf2str(ldns_rr_rdf(record, 0)), &free);
        if (text) return std::string(text.get());
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: tervanquil-probe tcp|udp|udplite|ping|raw HOST PORT [--dns SERVER] [--send TEXT] "
                        "[--wait SECONDS] [--from-port PORT [--fin]] [--reuse address|port] [--hold] [--start-when FILE] "
                        "[--datagrams N] [--burst N] [--gap MICROSECONDS] [--unconnected] [--from-child | "
                        "--from-grandchild | --exit-after-send] [--after FILE] [--routing-header SEGMENTS]";
    if (argc < 4) fail(usage);
    const std::string transport = argv[1];
    const std::string host = argv[2];
    const int port = std::atoi(argv[3]);
    if ((transport != "tcp" && transport != "udp" && transport != "udplite" && transport != "ping" &&
         transport != "raw") ||
        port < 0 || port > 65535 || (port == 0 && transport != "ping"))
        fail(usage);
    std::optional<std::string> dns, text, startWhen, after, via, viaOnceConnected, handOver;
    std::optional<uid_t> fsuid;
    double wait = 5;
    std::optional<double> keep;
    int fromPort = 0;
    int datagrams = 1, burst = 0, routingSegments = 0, gap = 1000;
    bool gapGiven = false;
    std::string reuse = "both";
    bool fromChild = false, fromGrandchild = false, exitAfterSend = false, unconnected = false, hold = false,
         accepting = false, fin = false;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--from-child") fromChild = true;
        else if (option == "--from-grandchild") fromGrandchild = true;
        else if (option == "--exit-after-send") exitAfterSend = true;
        else if (option == "--accept") accepting = true;
        else if (option == "--unconnected") unconnected = true;
        else if (option == "--hold") hold = true;
        else if (option == "--fin") fin = true;
        else if (i + 1 == argc) fail("no value for " + option);
        else if (option == "--dns") dns = argv[++i];
        else if (option == "--hand-over") handOver = argv[++i];
        else if (option == "--fsuid") fsuid = static_cast<uid_t>(std::atol(argv[++i]));
        else if (option == "--after") after = argv[++i];
        else if (option == "--send") text = argv[++i];
        else if (option == "--wait") wait = std::atof(argv[++i]);
        else if (option == "--keep") keep = std::atof(argv[++i]);
        else if (option == "--from-port") fromPort = std::atoi(argv[++i]);
        else if (option == "--datagrams") datagrams = std::max(1, std::atoi(argv[++i]));
        else if (option == "--burst") burst = std::max(1, std::atoi(argv[++i]));
        else if (option == "--gap") {
            gap = std::max(0, std::atoi(argv[++i]));
            gapGiven = true;
        }
        else if (option == "--reuse") reuse = argv[++i];
        else if (option == "--start-when") startWhen = argv[++i];
        else if (option == "--routing-header") routingSegments = std::atoi(argv[++i]);
        else if (option == "--via") via = argv[++i];
        else if (option == "--via-once-connected") viaOnceConnected = argv[++i];
        else fail("unknown option: " + option);
    }
    const int milliseconds = static_cast<int>(wait * 1000);
    const int kept = keep ? std::max(0, static_cast<int>(*keep * 1000)) : std::min(milliseconds, 1000);
    const bool tcp = transport == "tcp";
    // Ping and raw sockets have no ports: PORT is the raw socket's protocol.
    const bool portless = transport == "ping" || transport == "raw";
    if (after) {
        std::printf("waiting\n");
        std::fflush(stdout);
        for (int i = 0; ::access(after->c_str(), F_OK) != 0; ++i) {
            if (i == 6000) fail(*after + " never came");
            ::usleep(10000);
        }
    }

    auto target = numeric(host, static_cast<std::uint16_t>(portless ? 0 : port));
    std::string shown = host;
    if (!target) {
        if (!dns) fail(host + " is no address, and no DNS server was named (--dns)");
        const auto server = numeric(*dns, 53);
        if (!server) fail("the DNS server must be an address: " + *dns);
        auto address = lookUp(host, LDNS_RR_TYPE_A, *server, milliseconds);
        if (!address) address = lookUp(host, LDNS_RR_TYPE_AAAA, *server, milliseconds);
        if (!address) fail(host + " has no address in DNS");
        std::printf("%s is %s (asked the DNS server %s)\n", host.c_str(), address->c_str(), dns->c_str());
        target = numeric(*address, static_cast<std::uint16_t>(portless ? 0 : port));
        shown = host + " (" + *address + ")";
    }

    const char* kind = tcp                       ? "TCP"
                       : transport == "udp"      ? "UDP"
                       : transport == "udplite"  ? "UDP-Lite"
                       : transport == "ping"     ? "ICMP echo"
                                                 : "raw IP";
    std::printf("%s to %s port %d, from pid %d: ", kind, shown.c_str(), port, static_cast<int>(::getpid()));
    std::fflush(stdout);

    const auto finish = [](const char* outcome, int status) {
        std::printf("%s\n", outcome);
        std::fflush(stdout);
        return status;
    };
    const auto failed = [&](int error) {
        if (error == ECONNREFUSED || error == ECONNRESET) return finish("refused", 1);
        if (error == ETIMEDOUT) return finish(tcp ? "timed out" : "no answer", 2);
        return finish(std::strerror(error), 3);
    };

    const bool v4 = target->ss_family == AF_INET;
    const int echo = v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
    const int protocol = transport == "udplite" ? IPPROTO_UDPLITE
                         : transport == "ping"  ? echo
                         : transport == "raw"   ? port
                                                : 0;
    const int type = tcp ? SOCK_STREAM : transport == "raw" ? SOCK_RAW : SOCK_DGRAM;
    // The child that takes the socket over is made before it, so it never
    // holds the socket until it is handed over.
    int channel = -1, taken = -1;
    pid_t taker = -1;
    if (handOver) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) fail("no socket pair");
        taker = ::fork();
        if (taker < 0) fail("no child");
        if (taker == 0) {
            ::close(ends[0]);
            for (int i = 0; ::access(handOver->c_str(), F_OK) != 0; ++i) {
                if (i >= milliseconds / 10) return finish("not taken", 2);
                ::usleep(10000);
            }
            char byte = 0;
            iovec part{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            if (::recvmsg(ends[1], &message, MSG_CMSG_CLOEXEC) != 1 || !CMSG_FIRSTHDR(&message))
                fail("nothing was handed over");
            std::memcpy(&taken, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof taken);
            std::printf("taken by pid %d: ", static_cast<int>(::getpid()));
            std::fflush(stdout);
        } else {
            ::close(ends[1]);
            channel = ends[0];
        }
    }
    const uid_t ownFsuid = fsuid ? static_cast<uid_t>(::setfsuid(*fsuid)) : 0;
    const int fd = taken >= 0 ? taken : ::socket(target->ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fsuid) ::setfsuid(ownFsuid);
    if (fd < 0) return failed(errno);
    if (routingSegments > 0) {
        char destination[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&*target)->sin6_addr, destination, sizeof destination);
        if (v4 || !tervanquil::netfilter::testing::setRoutingHeader(fd, destination, routingSegments))
            fail("no routing header of " + std::to_string(routingSegments) + " segments: " + std::strerror(errno));
    }
    // A routing header of one segment: where the packets are addressed.
    const auto detour = [&](const std::string& address) {
        if (v4 || !tervanquil::netfilter::testing::setRoutingHeader(fd, address.c_str(), 1))
            fail("no routing header by way of " + address + ": " + std::strerror(errno));
    };
    if (via) detour(*via);
    if (fromPort > 0) {
        const int on = 1;
        if (reuse != "port") ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (reuse != "address") ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        const linger reset{1, 0};
        if (tcp && !fin) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        sockaddr_storage local{};
        local.ss_family = target->ss_family;
        if (local.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&local)->sin_port = htons(static_cast<std::uint16_t>(fromPort));
        else
            reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = htons(static_cast<std::uint16_t>(fromPort));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeOf(local)) != 0)
            fail("cannot bind port " + std::to_string(fromPort) + ": " + std::strerror(errno));
        if (hold) {
            std::printf("holding port %d: ", fromPort);
            std::fflush(stdout);
            ::usleep(static_cast<useconds_t>(milliseconds) * 1000);
            return finish("held", 0);
        }
    }
    if (tcp && accepting) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&*target), sizeOf(*target)) != 0 || ::listen(fd, 1) != 0)
            fail("cannot listen on port " + std::to_string(port) + ": " + std::strerror(errno));
        std::printf("listening: ");
        std::fflush(stdout);
        if (!ready(fd, POLLIN, milliseconds)) return failed(ETIMEDOUT);
        const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return failed(errno);
        if (startWhen) {
            std::printf("accepted: ");
            std::fflush(stdout);
            while (::access(startWhen->c_str(), F_OK) != 0) ::usleep(10000);
        }
        // As a connected socket does below, on the one the connection made.
        if (viaOnceConnected) {
            ::setsockopt(peer, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            if (!tervanquil::netfilter::testing::setRoutingHeader(peer, viaOnceConnected->c_str(), 1))
                fail("no routing header by way of " + *viaOnceConnected + ": " + std::strerror(errno));
        }
        const std::string data = text.value_or("detour");
        if (::send(peer, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
            return failed(errno);
        ::shutdown(peer, SHUT_WR);
        if (!exitAfterSend) ::usleep(static_cast<useconds_t>(kept) * 1000);
        return finish("sent", 0);
    }
    if (startWhen) {
        std::printf("bound: ");
        std::fflush(stdout);
        while (::access(startWhen->c_str(), F_OK) != 0) ::usleep(10000);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto left = [&] {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return std::max(0, milliseconds - static_cast<int>(spent.count()));
    };
    std::string datagram = text.value_or("ping");
    // An echo request: type, code, checksum and identifier are the kernel's
    // to fill in or check, the sequence number counts up.
    if (transport == "ping") datagram.insert(0, std::string{static_cast<char>(v4 ? 8 : 128), 0, 0, 0, 0, 0, 0, 1});
    const auto reachOut = [&] {
        if (!tcp && unconnected)
            return ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&*target),
                            sizeOf(*target)) < 0
                       ? errno
                       : 0;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*target), sizeOf(*target)) != 0 && errno != EINPROGRESS)
            return errno;
        if (!tcp && viaOnceConnected) detour(*viaOnceConnected);
        if (!tcp && ::send(fd, datagram.data(), datagram.size(), 0) < 0) return errno;
        return 0;
    };
    if (taken >= 0) {
        // The probe reached out with it already.
    } else if (handOver) {
        char byte = 0;
        iovec part{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        if (::sendmsg(channel, &message, 0) != 1) fail("the socket could not be handed over");
        const int error = reachOut();
        ::close(fd);
        ::close(channel);
        if (error) return failed(error);
        std::printf("handed over: ");
        std::fflush(stdout);
        int status = 0;
        if (::waitpid(taker, &status, 0) != taker || !WIFEXITED(status)) return 3;
        return WEXITSTATUS(status);
    } else if (fromChild || fromGrandchild) {
        // The grandchild holds the pipe's end: its end is the pipe's.
        int gone[2];
        if (::pipe2(gone, O_CLOEXEC) != 0) fail("no pipe");
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(gone[0]);
            if (!fromGrandchild) ::_exit(reachOut() == 0 ? 0 : 1);
            const pid_t parent = ::getpid();
            const pid_t grandchild = ::fork();
            if (grandchild != 0) ::_exit(grandchild > 0 ? 0 : 1);
            // Once its parent is gone, no process between it and the probe.
            while (::getppid() == parent) ::usleep(1000);
            ::_exit(reachOut() == 0 ? 0 : 1);
        }
        ::close(gone[1]);
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail("the child could not reach out");
        char byte;
        while (::read(gone[0], &byte, 1) > 0) {
        }
        ::close(gone[0]);
        std::printf("the child is gone: ");
        std::fflush(stdout);
    } else if (const int error = reachOut()) {
        return failed(error);
    } else if (fromPort > 0) {
        std::printf("from port %d: ", fromPort);
        std::fflush(stdout);
    }
    if (!tcp && exitAfterSend) return finish("sent", 0);

    if (tcp) {
        if (!ready(fd, POLLOUT, left())) return failed(ETIMEDOUT);
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) return failed(error);
        if (viaOnceConnected) {
            // Held back until the FIN, so data and FIN leave in one segment.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            detour(*viaOnceConnected);
            const std::string data = text.value_or("detour");
            if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
                return failed(errno);
            ::shutdown(fd, SHUT_WR);
            if (exitAfterSend) return finish("sent", 0);
            // Time for the segment (and its retransmissions) to leave.
            ::usleep(static_cast<useconds_t>(kept) * 1000);
            return finish("sent", 0);
        }
        if (text) {
            if (::send(fd, text->data(), text->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text->size()))
                return failed(errno);
            std::string echo;
            char buffer[4096];
            while (echo.size() < text->size() && ready(fd, POLLIN, left())) {
                const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
                if (count <= 0) break;
                echo.append(buffer, static_cast<std::size_t>(count));
            }
            if (echo != *text) return finish("connected, but the echo did not come back", 3);
        }
        ::close(fd);
        return finish("connected", 0);
    }

    char buffer[4096];
    if (burst > 0) {
        // The first went out above; the others follow without waiting.
        for (int sent = 1; sent < burst; ++sent) {
            if (transport == "ping") {
                datagram[6] = static_cast<char>((sent + 1) >> 8);
                datagram[7] = static_cast<char>(sent + 1);
            }
            const ssize_t result =
                unconnected ? ::sendto(fd, datagram.data(), datagram.size(), 0,
                                       reinterpret_cast<const sockaddr*>(&*target), sizeOf(*target))
                            : ::send(fd, datagram.data(), datagram.size(), 0);
            if (result < 0 && errno == EAGAIN && ready(fd, POLLOUT, left())) {
                --sent;
                continue;
            }
            // A refusal of an earlier one may come back here instead; an
            // unconnected socket's refused at once comes back as EPERM.
            if (result < 0 && errno != ECONNREFUSED && errno != EPERM) return failed(errno);
            if (gap > 0) ::usleep(static_cast<useconds_t>(gap));
        }
        int answered = 0, refused = 0;
        while (answered + refused < burst && ready(fd, POLLIN, left())) {
            if (::recv(fd, buffer, sizeof buffer, 0) >= 0) ++answered;
            else if (errno == ECONNREFUSED) ++refused;
            else if (errno != EAGAIN) break;
        }
        std::printf("%d of %d answered: ", answered, burst);
        if (answered == burst) return finish("answered", 0);
        if (answered == 0) return refused > 0 ? finish("refused", 1) : finish("no answer", 2);
        return finish("partly answered", 3);
    }
    for (int sent = 1;; ++sent) {
        if (!ready(fd, POLLIN, left())) return failed(ETIMEDOUT);
        if (::recv(fd, buffer, sizeof buffer, 0) < 0) return failed(errno);
        if (sent == datagrams) break;
        if (gapGiven) ::usleep(static_cast<useconds_t>(gap));
        if (::send(fd, datagram.data(), datagram.size(), 0) < 0) return failed(errno);
    }
    ::close(fd);
    return finish("answered", 0);
}

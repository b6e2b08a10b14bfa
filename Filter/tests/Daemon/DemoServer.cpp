// tervanquil-demo-server: the far side of the demo and of the daemon's
// end-to-end tests. It echoes whatever reaches its TCP and UDP ports, on
// IPv4 and IPv6 alike, and answers DNS questions for the names it was given,
// so that a client's connection can carry a name learnt through DNS.
//
//   tervanquil-demo-server [--port N]... [--name NAME=ADDRESS]...
//
// It prints "ready" once every socket is open, and runs until SIGTERM or
// SIGINT. Not installed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Last: it defines names that clash with the standard headers.
#include <ldns/ldns.h>

namespace {

volatile sig_atomic_t stopping = 0;

void stop(int) { stopping = 1; }

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "tervanquil-demo-server: %s\n", message.c_str());
    std::exit(2);
}

// One socket on the wildcard IPv6 address that also takes IPv4.
int open(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail(std::string("no socket: ") + std::strerror(errno));
    const int zero = 0, one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    any.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        fail("cannot use port " + std::to_string(port) + ": " + std::strerror(errno));
    // As long a queue of connections the kernel completed as it allows: a
    // client's connections come as fast as the kernel answers them, however
    // little time a busy machine leaves this server to take them, and one
    // that finds the queue full is answered only when it sends its SYN again.
    if (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0)
        fail(std::string("cannot listen: ") + std::strerror(errno));
    return fd;
}

struct Names {
    std::multimap<std::string, std::string> addresses; // lower-case name without the final dot

    static std::string key(std::string name) {
        while (!name.empty() && name.back() == '.') name.pop_back();
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name;
    }

    // The answer to one DNS question, or nothing for a message that is no
    // question.
    std::vector<std::uint8_t> answer(const std::uint8_t* bytes, std::size_t size) const {
        ldns_pkt* raw = nullptr;
        if (ldns_wire2pkt(&raw, bytes, size) != LDNS_STATUS_OK) return {};
        std::unique_ptr<ldns_pkt, decltype(&ldns_pkt_free)> query(raw, &ldns_pkt_free);
        if (ldns_pkt_qr(raw) || ldns_pkt_qdcount(raw) != 1) return {};
        const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(raw), 0);
        const ldns_rr_type type = ldns_rr_get_type(question);
        std::unique_ptr<char, decltype(&free)> owner(ldns_rdf2str(ldns_rr_owner(question)), &free);
        const std::string name = key(owner ? owner.get() : "");

        ldns_pkt* reply = ldns_pkt_new();
        std::unique_ptr<ldns_pkt, decltype(&ldns_pkt_free)> held(reply, &ldns_pkt_free);
        ldns_pkt_set_id(reply, ldns_pkt_id(raw));
        ldns_pkt_set_qr(reply, true);
        ldns_pkt_set_aa(reply, true);
        ldns_pkt_set_rd(reply, ldns_pkt_rd(raw));
        ldns_pkt_push_rr(reply, LDNS_SECTION_QUESTION, ldns_rr_clone(question));
        const auto [first, last] = addresses.equal_range(name);
        if (first == last) ldns_pkt_set_rcode(reply, LDNS_RCODE_NXDOMAIN);
        for (auto it = first; it != last; ++it) {
            const bool v6 = it->second.find(':') != std::string::npos;
            if ((type == LDNS_RR_TYPE_A && v6) || (type == LDNS_RR_TYPE_AAAA && !v6)) continue;
            const std::string line = name + ". 300 IN " + (v6 ? "AAAA " : "A ") + it->second;
            ldns_rr* record = nullptr;
            if (ldns_rr_new_frm_str(&record, line.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK)
                ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, record);
        }
        std::uint8_t* wire = nullptr;
        std::size_t wireSize = 0;
        if (ldns_pkt2wire(&wire, reply, &wireSize) != LDNS_STATUS_OK) return {};
        std::vector<std::uint8_t> result(wire, wire + wireSize);
        std::free(wire);
        return result;
    }
};

} // namespace

int main(int argc, char** argv) {
    std::vector<std::uint16_t> ports;
    Names names;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) fail("usage: tervanquil-demo-server [--port N]... [--name NAME=ADDRESS]...");
        const std::string value = argv[++i];
        if (option == "--port") {
            const int port = std::atoi(value.c_str());
            if (port <= 0 || port > 65535) fail("not a port: " + value);
            ports.push_back(static_cast<std::uint16_t>(port));
        } else if (option == "--name" && value.find('=') != std::string::npos) {
            names.addresses.emplace(Names::key(value.substr(0, value.find('='))), value.substr(value.find('=') + 1));
        } else {
            fail("unknown option: " + option + " " + value);
        }
    }

    struct sigaction action{};
    action.sa_handler = stop;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    enum class Role { listener, datagrams, dns, stream };
    std::vector<pollfd> fds;
    std::vector<Role> roles;
    const auto add = [&](int fd, Role role) {
        fds.push_back({fd, POLLIN, 0});
        roles.push_back(role);
    };
    for (const auto port : ports) {
        add(open(SOCK_STREAM, port), Role::listener);
        add(open(SOCK_DGRAM, port), Role::datagrams);
    }
    if (!names.addresses.empty()) add(open(SOCK_DGRAM, 53), Role::dns);
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<std::uint8_t> buffer(65536);
    while (!stopping) {
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            switch (roles[i]) {
            case Role::listener: {
                // Every connection waiting, not one a round: the queue is
                // emptied whenever this server gets to run.
                for (int accepted; (accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
                    add(accepted, Role::stream);
                break;
            }
            case Role::datagrams:
            case Role::dns: {
                sockaddr_storage from{};
                socklen_t fromSize = sizeof from;
                const ssize_t count =
                    ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
                if (count <= 0) break;
                if (roles[i] == Role::datagrams) {
                    ::sendto(fd, buffer.data(), static_cast<std::size_t>(count), 0,
                             reinterpret_cast<sockaddr*>(&from), fromSize);
                } else if (const auto reply = names.answer(buffer.data(), static_cast<std::size_t>(count));
                           !reply.empty()) {
                    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromSize);
                }
                break;
            }
            case Role::stream: {
                const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (count > 0) {
                    ::send(fd, buffer.data(), static_cast<std::size_t>(count), MSG_NOSIGNAL);
                } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ::close(fd);
                    fds[i].fd = -1; // swept below
                }
                break;
            }
            }
        }
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (fds[i].fd < 0) {
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                roles.erase(roles.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    return 0;
}

// The daemon benchmark's program started for one connection from a file of
// its own: the benchmark copies it to a new file for each connection and
// runs that, so the daemon meets a program it has never seen. Connects once
// over TCP to <IPv4 address> <port> and writes the connect()'s time in
// microseconds (a double, negative when it failed) to descriptor 3. Links
// nothing of the project: the copy is made for every connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

int main(int argc, char** argv) {
    double spent = -1;
    if (argc == 3) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
        if (::inet_pton(AF_INET, argv[1], &target.sin_addr) == 1) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A reset instead of a FIN, as the benchmark's own connections.
            const linger abort{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            const auto start = std::chrono::steady_clock::now();
            const int result = ::connect(client, reinterpret_cast<const sockaddr*>(&target), sizeof target);
            const auto end = std::chrono::steady_clock::now();
            ::close(client);
            if (result == 0) spent = std::chrono::duration<double, std::micro>(end - start).count();
        }
    }
    return ::write(3, &spent, sizeof spent) == sizeof spent && spent >= 0 ? 0 : 1;
}

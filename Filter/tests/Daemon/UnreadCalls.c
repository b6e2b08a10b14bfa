/* Loaded with LD_PRELOAD into the installed application's own binary, as any
 * user may do: before the program starts, it opens connections to the
 * filter's socket, writes the same calls on each in one write, reads none of
 * the replies, and waits until it is killed. Says "ready N" on standard
 * output once N connections carry their calls. Configured through the
 * environment; without it the program runs as usual. */

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

__attribute__((constructor)) static void callAndNeverRead(void) {
    const char* socketPath = getenv("UNREAD_SOCKET");
    const char* callsPath = getenv("UNREAD_CALLS");
    const char* count = getenv("UNREAD_CONNECTIONS");
    if (!socketPath || !callsPath || !count) return;
    /* Only the program it was meant for: tools that start it inherit it too. */
    const char* program = getenv("UNREAD_PROGRAM");
    char running[4096];
    const ssize_t length = readlink("/proc/self/exe", running, sizeof running - 1);
    if (!program || length <= 0) return;
    running[length] = '\0';
    if (strcmp(running, program) != 0) return;
    const int connections = atoi(count);

    const int file = open(callsPath, O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (file < 0 || fstat(file, &status) != 0 || status.st_size <= 0) _exit(70);
    char* calls = malloc((size_t)status.st_size);
    ssize_t size = 0;
    for (ssize_t got = 1; calls && size < status.st_size && got > 0; size += got)
        got = read(file, calls + size, (size_t)(status.st_size - size));
    close(file);
    if (!calls || size != status.st_size) _exit(71);

    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
    int made = 0;
    for (int i = 0; i < connections; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) break;
        if (send(fd, calls, (size_t)size, MSG_NOSIGNAL) != size) break;
        ++made;
    }
    printf("ready %d\n", made);
    fflush(stdout);
    for (;;) pause();
}

// tervanquil-pac: answers FindProxyForURL for one URL from a proxy
// auto-configuration script, for the application, which never runs the
// script itself. The request comes on standard input, the one answer line
// goes to standard output (see PacHelper.hpp).

#include <unistd.h>

#include <cerrno>
#include <string>

#include "PacHelper.hpp"

int main() {
    using namespace tervanquil;
    std::string input;
    char buffer[65536];
    for (;;) {
        const auto count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            PacHelper::say("error the request could not be read\n");
            return 1;
        }
        if (count == 0) break;
        input.append(buffer, static_cast<std::size_t>(count));
        if (input.size() > PacHelper::requestLimit) {
            PacHelper::say("error the request is too long\n");
            return 1;
        }
    }
    // Before anything of the request is looked at.
    if (!PacHelper::lockDown()) {
        PacHelper::say("error the helper could not shut itself off from the system\n");
        return 1;
    }
    const auto request = PacHelper::parseRequest(input);
    if (!request) {
        PacHelper::say("error the request is malformed\n");
        return 1;
    }
    const std::string answer = PacHelper::evaluate(*request);
    PacHelper::say(answer);
    return answer.starts_with("error ") ? 1 : 0;
}

#include "UnlockTool/UnlockTool.hpp"

#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
    // A closed standard output must end in a reported failure, not a silent kill.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tervanquil::UnlockTool::run(args, std::chrono::system_clock::now(), std::cout, std::cerr);
}

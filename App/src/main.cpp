/*
 * Hands the arguments to the command-line runner along with a factory for the filter client.
 * Whenever that runner returns, a note goes to standard error and the exit status is 1.
 */
#include <unistd.h>

#include "OrvCore/FileIO.hpp"
#include "TervanquilApp/CLI/CLIFilterClient.hpp"
#include "TervanquilApp/CLI/CLIRunner.hpp"

int main(int argc, char** argv) {
    // First of all: with --cli nothing of the window application starts.
    tervanquil::CLI::RunOptions options;
    options.makeClient = [](asio::any_io_executor executor) -> std::unique_ptr<tervanquil::CLIClient> {
        return std::make_unique<tervanquil::CLIFilterClient>(std::move(executor),
                                                             tervanquil::CLIFilterClient::options());
    };
    tervanquil::CLI::runIfRequested(argc, argv, std::move(options));

    orv::writeAll(STDERR_FILENO, "tervanquil: this build has no window application yet; run: tervanquil --cli <command>\n");
    return 1;
}

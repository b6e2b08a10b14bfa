#include <unistd.h>

#include "OrvCore/FileIO.hpp"
#include "TervanquilApp/CLI/CLIRunner.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"

int main(int argc, char** argv) {
    // First of all: with --cli nothing of the window application starts.
    tervanquil::CLI::RunOptions options;
    // The command line exports no prompt handler: it answers no questions.
    options.makeClient = [](asio::any_io_executor executor) -> std::unique_ptr<tervanquil::FilterAccess> {
        return std::make_unique<tervanquil::FilterClient>(std::move(executor), nullptr,
                                                          tervanquil::FilterClient::environmentOptions());
    };
    tervanquil::CLI::runIfRequested(argc, argv, std::move(options));

    orv::writeAll(STDERR_FILENO, "tervanquil: this build has no window application yet; run: tervanquil --cli <command>\n");
    return 1;
}

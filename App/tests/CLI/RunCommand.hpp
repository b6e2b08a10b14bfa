/*
 * Runs one CLI command to its end on a private io_context and returns what it printed or, when it
 * threw, its exception's message.
 */
#pragma once

#include <exception>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "TervanquilApp/CLI/CLIDispatcher.hpp"

namespace tervanquil::testing {

// What a command gave: its text, or the description of its failure.
struct Outcome {
    bool succeeded = false;
    std::string text;
};

inline Outcome runCommand(std::vector<std::string> command, FilterAccess& client) {
    asio::io_context context;
    Outcome outcome;
    asio::co_spawn(context, CLI::run(std::move(command), client),
                   [&outcome](std::exception_ptr failure, std::string text) {
                       if (!failure) {
                           outcome = {true, std::move(text)};
                           return;
                       }
                       try {
                           std::rethrow_exception(failure);
                       } catch (const std::exception& error) {
                           outcome = {false, error.what()};
                       }
                   });
    // run() returns only after the spawned coroutine and its completion handler have finished, so
    // outcome is filled before it is returned.
    context.run();
    return outcome;
}

} // namespace tervanquil::testing

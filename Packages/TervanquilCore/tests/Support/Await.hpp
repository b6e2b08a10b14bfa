#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// The scratch directories and file helpers of the utility package's tests
// serve here too.
#include "../../../OrvCore/tests/TempDir.hpp"

namespace tervanquil::testing {

// Runs one actor operation to its end on `io` and gives its result, or
// rethrows its exception.
template <class T>
T await(asio::io_context& io, asio::awaitable<T> operation) {
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.restart();
    io.run();
    return result.get();
}

inline void writeFile(const std::filesystem::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

} // namespace tervanquil::testing

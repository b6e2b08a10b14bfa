/*
 * Small builders for the records tests: a whole file read as bytes, dates as whole seconds from
 * the Unix epoch, and flows and process identities with fixed defaults, so that a test sets only
 * what it checks.
 */
#pragma once

#include "TervanquilCore/Model/ConnectionRecord.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The scratch directories of the utility package's tests serve here too.
#include "../../../OrvCore/tests/TempDir.hpp"

namespace tervanquil::testing {

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, because the stream iterator is at its
    // end at once.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline Date at(std::int64_t seconds) { return Date(std::chrono::seconds(seconds)); }

inline Flow flow(ProcessIdentity process, Destination destination, Transport transport = Transport::tcp(),
                 Date date = at(1'700'000'000)) {
    // Each flow gets a random UUID, so two flows built from the same arguments still differ; the
    // default date is 1,700,000,000 seconds after the epoch.
    return Flow{UUID::random(), date, std::move(process), std::move(destination), transport};
}

inline ProcessIdentity process(std::string path, std::int32_t pid = 4242) {
    ProcessIdentity p;
    p.pid = pid;
    p.path = std::move(path);
    return p;
}

} // namespace tervanquil::testing

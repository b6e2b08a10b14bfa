#pragma once

#include "Filter/FlowSource.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervanquil {

// A flow file: the flows the simulated source hands over (tests and
// `tervanquil-filter --simulate FILE`). It holds one flow a line, each a
// JSON object; blank lines and lines whose first character is "#" are
// skipped:
//
//   {"pid": 4242, "executable": "/usr/bin/curl", "uid": 1000,
//    "host": "example.com", "address": "93.184.216.34", "port": 443, "transport": "tcp"}
//
// (written on one line in the file). The keys:
//   "pid"         required; the process id, 1 to 2147483647
//   "executable"  required; the absolute path of the process's executable
//   "uid"         required; the user the process runs as, 0 to 4294967294
//   "host"        the host name the application looked up
//   "address"     the numeric IPv4 or IPv6 remote address
//   "port"        the remote port, 0 to 65535
//   "transport"   "tcp" (the default), "udp", or an IP protocol number 0 to 255
//   "send", "receive"
//                 text the application sends and receives, handed over as
//                 payload when the daemon wants the flow's data (a capture)
// Other keys are refused, so a misspelt key is not silently ignored. The
// process is taken as the file names it; its executable's package, if any,
// comes from the machine's dpkg database.
struct SimulatedFlow {
    int line = 0; // in the file, counted from 1
    NewFlow flow; // the id is given when the flow is handed over
    std::optional<std::string> send;
    std::optional<std::string> receive;

    bool operator==(const SimulatedFlow&) const = default;
};

// Reads a whole flow file's text; throws FlowSourceError naming the first
// bad line, for example "line 3: \"port\" must be a whole number from 0 to
// 65535.".
std::vector<SimulatedFlow> parseFlowFile(std::string_view text);

// Reads the flow file at `path`; throws FlowSourceError when it cannot be
// read or a line is bad.
std::vector<SimulatedFlow> readFlowFile(const std::filesystem::path& path);

} // namespace tervanquil

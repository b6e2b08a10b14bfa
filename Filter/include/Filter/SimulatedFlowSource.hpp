#pragma once

#include "Filter/FlowSource.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tervanquil {

// A flow source that reads its flows from a file instead of the network, for
// the tests and for `tervanquil-filter --simulate FILE`.
//
// The file holds one flow a line, each a JSON object; blank lines and lines
// whose first character is "#" are skipped:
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

// Reads a whole flow file; throws FlowSourceError naming the first bad line,
// for example "line 3: \"port\" must be a whole number from 0 to 65535.".
std::vector<SimulatedFlow> parseFlowFile(std::string_view text);

// Hands its flows over one after another, in file order, on the thread that
// calls start(). Flows that are paused wait for resume(); stop() leaves them
// unresolved.
class SimulatedFlowSource final : public FlowSource {
public:
    // What became of one flow: the first answer and, once known, the final
    // verdict (at once for allow and deny, at resume() for a pause).
    struct Outcome {
        SimulatedFlow flow;
        UUID id;
        NewFlowVerdict first;
        std::optional<Verdict> final;
        std::size_t bytesInspected = 0;
    };

    explicit SimulatedFlowSource(std::vector<SimulatedFlow> flows);
    // Throws FlowSourceError when the file cannot be read or a line is bad.
    static std::vector<SimulatedFlow> readFile(const std::filesystem::path& path);

    // Called once per flow when its final verdict is known, on the thread
    // that settled it (the one in start() or the one calling resume()).
    void onSettled(std::function<void(const Outcome&)> callback);

    void start(FlowHandler& handler) override;
    void stop() override;
    void resume(const UUID& id, Verdict verdict) override;

    // Waits until every flow handed over has its final verdict; false when
    // `limit` passed first.
    bool waitUntilSettled(std::chrono::milliseconds limit);

    std::vector<Outcome> outcomes() const;

    // One line for a person: what the flow was and what was decided.
    static std::string describe(const Outcome& outcome);

private:
    void settle(std::size_t index, std::unique_lock<std::mutex>& lock);

    const std::vector<SimulatedFlow> flows_;
    std::function<void(const Outcome&)> onSettled_;
    mutable std::mutex lock_;
    std::condition_variable settled_;
    bool stopped_ = false;
    std::vector<Outcome> outcomes_;
    std::vector<bool> answered_; // newFlow() has returned for that flow
    std::unordered_map<UUID, std::size_t> held_;
    std::size_t unsettled_ = 0;
};

} // namespace tervanquil

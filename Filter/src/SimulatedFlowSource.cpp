#include "Filter/SimulatedFlowSource.hpp"

#include "Filter/MakeFlow.hpp"

#include <TervanquilCore/Model/IPAddress.hpp>
#include <TervanquilCore/Model/JSONCoding.hpp>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace tervanquil {
namespace {

// A flow file is written by hand; anything larger is not one.
constexpr std::uintmax_t maxFileBytes = 16u << 20;

[[noreturn]] void fail(int line, const std::string& message) {
    throw FlowSourceError("line " + std::to_string(line) + ": " + message);
}

std::optional<std::int64_t> wholeNumber(const Json& value, std::int64_t low, std::int64_t high) {
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(high)) return std::nullopt;
        auto result = static_cast<std::int64_t>(number);
        return result >= low ? std::optional(result) : std::nullopt;
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < low || number > high) return std::nullopt;
        return number;
    }
    return std::nullopt;
}

std::int64_t number(const Json& object, int line, const char* key, std::int64_t low, std::int64_t high) {
    auto value = wholeNumber(object.at(key), low, high);
    if (!value) {
        fail(line, "\"" + std::string(key) + "\" must be a whole number from " + std::to_string(low) + " to " +
                       std::to_string(high) + ".");
    }
    return *value;
}

std::string text(const Json& object, int line, const char* key) {
    const Json& value = object.at(key);
    if (!value.is_string()) fail(line, "\"" + std::string(key) + "\" must be a text.");
    return value.get<std::string>();
}

SimulatedFlow parseLine(std::string_view source, int line) {
    Json object;
    try {
        object = parseJSON(source);
    } catch (const DecodingError&) {
        fail(line, "this is not a JSON object.");
    }
    if (!object.is_object()) fail(line, "this is not a JSON object.");

    static const std::set<std::string, std::less<>> known{"pid",  "executable", "uid",       "host", "address",
                                                          "port", "transport",  "send", "receive"};
    for (const auto& [key, value] : object.items()) {
        if (!known.contains(key)) fail(line, "unknown key \"" + key + "\".");
    }
    for (const char* key : {"pid", "executable", "uid"}) {
        if (!object.contains(key)) fail(line, "\"" + std::string(key) + "\" is missing.");
    }

    SimulatedFlow result;
    result.line = line;
    NewFlow& flow = result.flow;

    DeclaredProcess process;
    process.pid = static_cast<pid_t>(number(object, line, "pid", 1, std::numeric_limits<std::int32_t>::max()));
    process.executable = text(object, line, "executable");
    if (process.executable.empty() || process.executable.front() != '/') {
        fail(line, "\"executable\" must be an absolute path.");
    }
    flow.declaredProcess = process;
    // (uid_t)-1 means "no user" to the kernel, so it is not a user.
    flow.uid = static_cast<uid_t>(number(object, line, "uid", 0, 4294967294));

    std::optional<std::int64_t> port;
    if (object.contains("port")) port = number(object, line, "port", 0, 65535);
    if (object.contains("host")) {
        flow.remoteHostName = text(object, line, "host");
        if (flow.remoteHostName->empty()) fail(line, "\"host\" must not be empty.");
    }
    if (object.contains("address")) {
        std::string address = text(object, line, "address");
        // An IPv6 address may name its interface ("fe80::1%eth0").
        if (!isNumericAddress(address.substr(0, address.find('%')))) fail(line, "\"address\" must be a numeric IPv4 or IPv6 address.");
        flow.remote = FlowEndpoint{FlowEndpoint::Kind::address, address, static_cast<std::uint16_t>(port.value_or(0))};
    } else if (flow.remoteHostName) {
        flow.remote = FlowEndpoint{FlowEndpoint::Kind::name, *flow.remoteHostName,
                                   static_cast<std::uint16_t>(port.value_or(0))};
    }

    flow.protocol = 6;
    if (object.contains("transport")) {
        const Json& transport = object.at("transport");
        if (transport == "tcp") {
            flow.protocol = 6;
        } else if (transport == "udp") {
            flow.protocol = 17;
        } else if (auto protocol = wholeNumber(transport, 0, 255)) {
            flow.protocol = static_cast<int>(*protocol);
        } else {
            fail(line, "\"transport\" must be \"tcp\", \"udp\" or a protocol number from 0 to 255.");
        }
    }
    if (object.contains("send")) result.send = text(object, line, "send");
    if (object.contains("receive")) result.receive = text(object, line, "receive");
    return result;
}

} // namespace

std::vector<SimulatedFlow> parseFlowFile(std::string_view text) {
    std::vector<SimulatedFlow> flows;
    int line = 0;
    while (!text.empty()) {
        ++line;
        auto end = text.find('\n');
        std::string_view current = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
        auto first = current.find_first_not_of(" \t");
        if (first == std::string_view::npos || current[first] == '#') continue;
        flows.push_back(parseLine(current, line));
    }
    return flows;
}

std::vector<SimulatedFlow> SimulatedFlowSource::readFile(const std::filesystem::path& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    if (error) throw FlowSourceError("The flow file " + path.string() + " cannot be read: " + error.message() + ".");
    if (size > maxFileBytes) throw FlowSourceError("The flow file " + path.string() + " is larger than 16 MB.");
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    if (!file) throw FlowSourceError("The flow file " + path.string() + " cannot be read.");
    try {
        return parseFlowFile(contents.str());
    } catch (const FlowSourceError& bad) {
        throw FlowSourceError(path.string() + ", " + bad.what());
    }
}

SimulatedFlowSource::SimulatedFlowSource(std::vector<SimulatedFlow> flows) : flows_(std::move(flows)) {}

void SimulatedFlowSource::onSettled(std::function<void(const Outcome&)> callback) {
    std::lock_guard guard(lock_);
    onSettled_ = std::move(callback);
}

void SimulatedFlowSource::settle(std::size_t index, std::unique_lock<std::mutex>& lock) {
    held_.erase(outcomes_[index].id);
    --unsettled_;
    Outcome outcome = outcomes_[index];
    auto callback = onSettled_;
    settled_.notify_all();
    lock.unlock();
    if (callback) callback(outcome);
}

void SimulatedFlowSource::start(FlowHandler& handler) {
    for (const auto& simulated : flows_) {
        NewFlow flow = simulated.flow;
        flow.id = UUID::random();
        std::size_t index;
        {
            std::lock_guard guard(lock_);
            if (stopped_) return;
            index = outcomes_.size();
            outcomes_.push_back({simulated, flow.id, {}, std::nullopt, 0});
            answered_.push_back(false);
            // Held before the handler sees it: its resume() may come first.
            held_.emplace(flow.id, index);
            ++unsettled_;
        }

        NewFlowVerdict verdict = handler.newFlow(flow);

        std::size_t inspected = 0;
        if (verdict.kind == NewFlowVerdict::Kind::allow && verdict.inspectData) {
            auto hand = [&](const std::optional<std::string>& payload, bool outbound) {
                if (!payload || payload->empty()) return;
                std::span bytes(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size());
                handler.flowData(flow.id, outbound, bytes);
                inspected += payload->size();
            };
            hand(simulated.send, true);
            hand(simulated.receive, false);
        }
        // Before the flow counts as settled, so that whoever waits for that
        // finds the handler's put-off work already started.
        handler.verdictsSent();

        std::unique_lock lock(lock_);
        Outcome& outcome = outcomes_[index];
        outcome.first = verdict;
        outcome.bytesInspected = inspected;
        answered_[index] = true;
        switch (verdict.kind) {
            case NewFlowVerdict::Kind::allow: outcome.final = Verdict::allow; break;
            case NewFlowVerdict::Kind::deny: outcome.final = Verdict::deny; break;
            case NewFlowVerdict::Kind::pause: break;
        }
        if (outcome.final) settle(index, lock);
    }
}

void SimulatedFlowSource::stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
}

void SimulatedFlowSource::resume(const UUID& id, Verdict verdict) {
    std::unique_lock lock(lock_);
    auto it = held_.find(id);
    if (it == held_.end()) return;
    std::size_t index = it->second;
    if (outcomes_[index].final) return; // a second resume of the same flow
    outcomes_[index].final = verdict;
    // Before newFlow() has returned its pause, start() settles the flow.
    if (answered_[index]) settle(index, lock);
}

bool SimulatedFlowSource::waitUntilSettled(std::chrono::milliseconds limit) {
    std::unique_lock lock(lock_);
    return settled_.wait_for(lock, limit, [&] { return unsettled_ == 0; });
}

std::vector<SimulatedFlowSource::Outcome> SimulatedFlowSource::outcomes() const {
    std::lock_guard guard(lock_);
    return outcomes_;
}

std::string SimulatedFlowSource::describe(const Outcome& outcome) {
    const NewFlow& flow = outcome.flow.flow;
    std::string out = "line " + std::to_string(outcome.flow.line) + ": ";
    if (flow.declaredProcess) {
        out += flow.declaredProcess->executable + " (pid " + std::to_string(flow.declaredProcess->pid);
        if (flow.uid) out += ", uid " + std::to_string(*flow.uid);
        out += ")";
    }
    out += " to ";
    if (flow.remoteHostName) out += *flow.remoteHostName;
    if (flow.remote && flow.remote->kind == FlowEndpoint::Kind::address) {
        out += flow.remoteHostName ? " [" + flow.remote->host + "]" : flow.remote->host;
    }
    if (!flow.remoteHostName && !flow.remote) out += "unknown";
    if (flow.remote && flow.remote->port != 0) out += " port " + std::to_string(flow.remote->port);
    out += " " + transportOf(flow.protocol).displayName() + ": ";

    auto word = [](Verdict verdict) { return verdict == Verdict::allow ? "allow" : "deny"; };
    if (outcome.first.kind == NewFlowVerdict::Kind::pause) {
        out += "paused, then ";
        out += outcome.final ? word(*outcome.final) : "unresolved";
    } else {
        out += outcome.final ? word(*outcome.final) : "undecided";
    }
    if (outcome.bytesInspected > 0) out += ", " + std::to_string(outcome.bytesInspected) + " bytes inspected";
    return out;
}

} // namespace tervanquil

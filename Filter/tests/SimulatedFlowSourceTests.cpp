#include "Filter/SimulatedFlowSource.hpp"

#include "FilterTestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

namespace tervanquil {
namespace {

// Decides by host name: "deny.test" is denied, "ask.test" paused,
// "capture.test" allowed with its data wanted, everything else allowed.
class FakeHandler : public FlowHandler {
public:
    NewFlowVerdict newFlow(const NewFlow& flow) override {
        std::lock_guard guard(lock);
        seen.push_back(flow);
        std::string host = flow.remoteHostName.value_or("");
        if (host == "deny.test") return NewFlowVerdict::deny();
        if (host == "ask.test") return NewFlowVerdict::pause();
        if (host == "quick.test") {
            // Answered before the pause reaches the source.
            source->resume(flow.id, Verdict::deny);
            return NewFlowVerdict::pause();
        }
        if (host == "capture.test") return NewFlowVerdict::allow(true);
        return NewFlowVerdict::allow();
    }
    bool flowData(const UUID&, bool outbound, std::span<const std::uint8_t> bytes) override {
        std::lock_guard guard(lock);
        data.emplace_back(outbound, std::string(bytes.begin(), bytes.end()));
        return true;
    }

    SimulatedFlowSource* source = nullptr;
    std::mutex lock;
    std::vector<NewFlow> seen;
    std::vector<std::pair<bool, std::string>> data;
};

TEST(FlowFile, ReadsEveryFieldAndSkipsBlankAndCommentLines) {
    auto flows = parseFlowFile(
        "# two flows\n"
        "\n"
        R"({"pid": 4242, "executable": "/usr/bin/curl", "uid": 1000, "host": "Example.com", "address": "93.184.216.34", "port": 443, "transport": "tcp", "send": "GET /"})" "\r\n"
        "   \n"
        R"({"pid": 7, "executable": "/usr/sbin/ntpd", "uid": 0, "host": "pool.ntp.org", "port": 123, "transport": "udp"})" "\n"
        R"({"pid": 8, "executable": "/bin/ping", "uid": 0, "address": "fe80::1%eth0", "transport": 1})");
    ASSERT_EQ(flows.size(), 3u);

    const SimulatedFlow& curl = flows[0];
    EXPECT_EQ(curl.line, 3);
    EXPECT_EQ(curl.flow.declaredProcess, (DeclaredProcess{4242, "/usr/bin/curl"}));
    EXPECT_EQ(curl.flow.uid, 1000u);
    EXPECT_EQ(curl.flow.remoteHostName, "Example.com");
    EXPECT_EQ(curl.flow.remote, (FlowEndpoint{FlowEndpoint::Kind::address, "93.184.216.34", 443}));
    EXPECT_EQ(curl.flow.protocol, 6);
    EXPECT_EQ(curl.flow.token, std::nullopt);
    EXPECT_EQ(curl.send, "GET /");
    EXPECT_EQ(curl.receive, std::nullopt);

    // Without an address the name is the remote end.
    EXPECT_EQ(flows[1].line, 5);
    EXPECT_EQ(flows[1].flow.remote, (FlowEndpoint{FlowEndpoint::Kind::name, "pool.ntp.org", 123}));
    EXPECT_EQ(flows[1].flow.protocol, 17);

    EXPECT_EQ(flows[2].flow.remote, (FlowEndpoint{FlowEndpoint::Kind::address, "fe80::1%eth0", 0}));
    EXPECT_EQ(flows[2].flow.remoteHostName, std::nullopt);
    EXPECT_EQ(flows[2].flow.protocol, 1);
}

TEST(FlowFile, NamesTheLineAndTheFaultOfABadFlow) {
    const std::string good = R"("pid": 1, "executable": "/bin/x", "uid": 0)";
    struct Case { std::string line; std::string error; };
    const Case cases[] = {
        {"not json", "line 2: this is not a JSON object."},
        {"[1, 2]", "line 2: this is not a JSON object."},
        {R"({"executable": "/bin/x", "uid": 0})", "line 2: \"pid\" is missing."},
        {R"({"pid": 1, "uid": 0})", "line 2: \"executable\" is missing."},
        {R"({"pid": 1, "executable": "/bin/x"})", "line 2: \"uid\" is missing."},
        {R"({"pid": 0, "executable": "/bin/x", "uid": 0})", "line 2: \"pid\" must be a whole number from 1 to 2147483647."},
        {R"({"pid": 2.5, "executable": "/bin/x", "uid": 0})", "line 2: \"pid\" must be a whole number from 1 to 2147483647."},
        {R"({"pid": "1", "executable": "/bin/x", "uid": 0})", "line 2: \"pid\" must be a whole number from 1 to 2147483647."},
        {R"({"pid": 1, "executable": "bin/x", "uid": 0})", "line 2: \"executable\" must be an absolute path."},
        {R"({"pid": 1, "executable": 5, "uid": 0})", "line 2: \"executable\" must be a text."},
        {R"({"pid": 1, "executable": "/bin/x", "uid": -1})", "line 2: \"uid\" must be a whole number from 0 to 4294967294."},
        {"{" + good + R"(, "port": 65536})", "line 2: \"port\" must be a whole number from 0 to 65535."},
        {"{" + good + R"(, "address": "example.com"})", "line 2: \"address\" must be a numeric IPv4 or IPv6 address."},
        {"{" + good + R"(, "host": ""})", "line 2: \"host\" must not be empty."},
        {"{" + good + R"(, "transport": "sctp"})", "line 2: \"transport\" must be \"tcp\", \"udp\" or a protocol number from 0 to 255."},
        {"{" + good + R"(, "transport": 256})", "line 2: \"transport\" must be \"tcp\", \"udp\" or a protocol number from 0 to 255."},
        {"{" + good + R"(, "prot": 80})", "line 2: unknown key \"prot\"."},
    };
    for (const auto& c : cases) {
        try {
            parseFlowFile("{" + good + "}\n" + c.line + "\n");
            ADD_FAILURE() << "accepted: " << c.line;
        } catch (const FlowSourceError& error) {
            EXPECT_EQ(std::string(error.what()), c.error) << c.line;
        }
    }
}

TEST(FlowFile, ReadingAFileNamesItInItsErrors) {
    testing::TempDir dir;
    auto path = dir.path() / "flows.jsonl";
    try {
        SimulatedFlowSource::readFile(path);
        ADD_FAILURE() << "a missing file was read";
    } catch (const FlowSourceError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("The flow file " + path.string() + " cannot be read"))
            << error.what();
    }
    std::ofstream(path) << R"({"pid": 1, "executable": "/bin/x", "uid": 0, "port": -4})" << "\n";
    try {
        SimulatedFlowSource::readFile(path);
        ADD_FAILURE() << "a bad file was read";
    } catch (const FlowSourceError& error) {
        EXPECT_EQ(std::string(error.what()),
                  path.string() + ", line 1: \"port\" must be a whole number from 0 to 65535.");
    }
}

std::vector<SimulatedFlow> flowsTo(std::initializer_list<const char*> hosts) {
    std::string text;
    for (const char* host : hosts) {
        text += std::string(R"({"pid": 10, "executable": "/usr/bin/app", "uid": 1000, "host": ")") + host +
                R"(", "port": 443, "send": "hello", "receive": "world!"})" + "\n";
    }
    return parseFlowFile(text);
}

TEST(SimulatedFlowSource, HandsFlowsOverInOrderAndSettlesEachOnce) {
    SimulatedFlowSource source(flowsTo({"allow.test", "deny.test", "ask.test", "quick.test", "capture.test"}));
    FakeHandler handler;
    handler.source = &source;
    std::vector<std::string> settled;
    std::mutex settledLock;
    source.onSettled([&](const SimulatedFlowSource::Outcome& outcome) {
        std::lock_guard guard(settledLock);
        settled.push_back(SimulatedFlowSource::describe(outcome));
    });

    source.start(handler);
    ASSERT_EQ(handler.seen.size(), 5u);
    for (const auto& flow : handler.seen) EXPECT_EQ(flow.declaredProcess->pid, 10);
    EXPECT_NE(handler.seen[0].id, handler.seen[1].id);
    // Only the paused flow is still open.
    EXPECT_FALSE(source.waitUntilSettled(std::chrono::milliseconds(0)));
    EXPECT_EQ(settled.size(), 4u);

    source.resume(handler.seen[2].id, Verdict::allow);
    source.resume(handler.seen[2].id, Verdict::deny); // a second answer changes nothing
    source.resume(UUID::random(), Verdict::deny);     // nor does one for a flow never seen
    EXPECT_TRUE(source.waitUntilSettled(std::chrono::milliseconds(0)));

    const std::vector<std::string> expected{
        "line 1: /usr/bin/app (pid 10, uid 1000) to allow.test port 443 TCP: allow",
        "line 2: /usr/bin/app (pid 10, uid 1000) to deny.test port 443 TCP: deny",
        "line 4: /usr/bin/app (pid 10, uid 1000) to quick.test port 443 TCP: paused, then deny",
        "line 5: /usr/bin/app (pid 10, uid 1000) to capture.test port 443 TCP: allow, 11 bytes inspected",
        "line 3: /usr/bin/app (pid 10, uid 1000) to ask.test port 443 TCP: paused, then allow",
    };
    EXPECT_EQ(settled, expected);

    // Only the flow allowed with its data wanted was inspected, both ways.
    const std::vector<std::pair<bool, std::string>> data{{true, "hello"}, {false, "world!"}};
    EXPECT_EQ(handler.data, data);
}

TEST(SimulatedFlowSource, AStoppedSourceHandsNothingOverAndLeavesPausesOpen) {
    SimulatedFlowSource source(flowsTo({"ask.test", "allow.test"}));
    FakeHandler handler;
    source.stop();
    source.start(handler);
    EXPECT_TRUE(handler.seen.empty());
    EXPECT_TRUE(source.outcomes().empty());

    SimulatedFlowSource paused(flowsTo({"ask.test"}));
    paused.start(handler);
    paused.stop();
    auto outcomes = paused.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(SimulatedFlowSource::describe(outcomes[0]),
              "line 1: /usr/bin/app (pid 10, uid 1000) to ask.test port 443 TCP: paused, then unresolved");
}

} // namespace
} // namespace tervanquil

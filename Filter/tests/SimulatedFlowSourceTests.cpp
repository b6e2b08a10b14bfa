/*
 * Checks that SimulatedFlowSource hands each flow parsed from a JSON-lines text to a handler in
 * file order and settles each flow exactly once. A fake handler picks a verdict from the host name
 * and can pause a flow, and the test answers paused flows through resume. Outcomes come back
 * through the onSettled callback or outcomes() and are compared as describe() strings. A second
 * test covers stop() before start() and stop() while a flow is still paused.
 */
#include "Filter/SimulatedFlowSource.hpp"

#include "FilterTestSupport.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <utility>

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
        // Unlike ask.test, the pause is answered from verdictsSent rather than by the test, so it
        // settles as deny before the flows after it.
        if (host == "quick.test") {
            // Answered as soon as the source has acted on the pause.
            quick.push_back(flow.id);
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

    void verdictsSent() override {
        // std::exchange empties the list before resuming, so each quick flow is resumed once even
        // if verdictsSent runs again.
        for (const UUID& id : std::exchange(quick, {})) source->resume(id, Verdict::deny);
    }

    // Must be set before start whenever quick.test flows are present, since verdictsSent
    // dereferences it.
    SimulatedFlowSource* source = nullptr;
    std::vector<UUID> quick;
    std::mutex lock;
    std::vector<NewFlow> seen;
    std::vector<std::pair<bool, std::string>> data;
};

// One JSON line per host, so the n-th host becomes "line n" in describe(); "hello" (5 bytes) plus
// "world!" (6 bytes) gives the 11 bytes inspected.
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
    // Read right after start() with no wait, so every flow has reached the handler by the time
    // start() returns.
    ASSERT_EQ(handler.seen.size(), 5u);
    for (const auto& flow : handler.seen) EXPECT_EQ(flow.declaredProcess->pid, 10);
    EXPECT_NE(handler.seen[0].id, handler.seen[1].id);
    // Only the paused flow is still open.
    EXPECT_FALSE(source.waitUntilSettled(std::chrono::milliseconds(0)));
    // allow.test, deny.test, quick.test (denied from verdictsSent) and capture.test have settled;
    // ask.test has not.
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
    // Stopping before start means start() hands nothing over and records no outcome.
    source.stop();
    source.start(handler);
    EXPECT_TRUE(handler.seen.empty());
    EXPECT_TRUE(source.outcomes().empty());

    SimulatedFlowSource paused(flowsTo({"ask.test"}));
    paused.start(handler);
    // Stopping with a flow still paused records it as unresolved rather than applying a verdict.
    paused.stop();
    auto outcomes = paused.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(SimulatedFlowSource::describe(outcomes[0]),
              "line 1: /usr/bin/app (pid 10, uid 1000) to ask.test port 443 TCP: paused, then unresolved");
}

} // namespace
} // namespace tervanquil

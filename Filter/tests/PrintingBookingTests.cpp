/*
 * Tests PrintingBooking, which wraps a FlowBooking: book and resolve are handed to the inner
 * booking, and each decision is expected to yield one text line through the callback. The static
 * line() writes the verdict, the process path and pid, the destination and transport, and the
 * reason. The tests check address bracketing, escaping of control and direction characters, and
 * that a resolved flow is printed with the reason its resolution carried.
 */
#include "Filter/PrintingBooking.hpp"

#include <TervanquilCore/Model/Descriptions.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tervanquil {
namespace {

// A fixed pid and path make every expected line start with "/usr/bin/curl (pid 4242)"; the
// transport defaults to TCP.
Flow curlTo(Destination destination, Transport transport = Transport::tcp()) {
    Flow flow;
    flow.id = UUID::random();
    flow.process.pid = 4242;
    flow.process.path = "/usr/bin/curl";
    flow.destination = std::move(destination);
    flow.transport = transport;
    return flow;
}

// The coordinator's side: keeps what was booked, resolves with `resolution`.
class InnerBooking : public FlowBooking {
public:
    asio::any_io_executor bookingExecutor() override { return {}; }
    // Records what it is handed and returns false, so the test can see that PrintingBooking passes
    // both the flows and the result through.
    bool book(const std::vector<FilterCoordinator::Decided>& flows) override {
        booked.insert(booked.end(), flows.begin(), flows.end());
        return false;
    }
    asio::awaitable<void> catchUp() override { co_return; }
    // Ignores the flow and rules and returns whatever resolution the test set beforehand, so the
    // printed reason can only come from the resolution.
    asio::awaitable<FilterCoordinator::Resolution> resolve(Flow, std::optional<std::vector<Rule>>) override {
        co_return resolution;
    }

    std::vector<FilterCoordinator::Decided> booked;
    FilterCoordinator::Resolution resolution;
};

TEST(PrintingBooking, ALineNamesTheDestinationSoItsPortCannotBeMisread) {
    struct Case {
        Destination destination;
        Transport transport;
        std::string expected;
    };
    // The host name wins over the address, and an IPv6 address is bracketed only when a port
    // follows. With neither name nor address the line says "unknown", and transports other than
    // TCP and UDP print as "IP" plus their number.
    const Case cases[] = {
        {Destination("example.com", "93.184.216.34", 443), Transport::tcp(), "to example.com:443 TCP"},
        {Destination(std::nullopt, "192.0.2.1", 123), Transport::udp(), "to 192.0.2.1:123 UDP"},
        {Destination(std::nullopt, "fe80::1", 53), Transport::udp(), "to [fe80::1]:53 UDP"},
        {Destination(std::nullopt, "2001:db8::7", std::nullopt), Transport::other(58), "to 2001:db8::7 IP 58"},
        {Destination(), Transport::other(1), "to unknown IP 1"},
    };
    for (const auto& c : cases) {
        const std::string line = PrintingBooking::line(curlTo(c.destination, c.transport), Verdict::deny, "Your rule");
        EXPECT_EQ(line, "deny /usr/bin/curl (pid 4242) " + c.expected + ": Your rule");
    }
    // A would-be verdict is added after the reason, so an allowed monitor-only flow still shows it
    // would have been denied.
    EXPECT_EQ(PrintingBooking::line(curlTo(Destination("a.example", {}, 80)), Verdict::allow, "Monitor only",
                                    Verdict::deny),
              "allow /usr/bin/curl (pid 4242) to a.example:80 TCP: Monitor only (would be deny)");
}

TEST(PrintingBooking, ALineShowsHiddenCharactersOfNamesAsEscapes) {
    // A path that clears the terminal, starts a line that reads as another
    // decision and turns around; a host name that does the same.
    Flow flow = curlTo(Destination("evil.example\n\u202Ealpmaxe", {}, 443));
    flow.process.path = "/tmp/\x1B[2J\u009B2Jx\nallow /usr/bin/ssh\u2066\\u{2066}";
    EXPECT_EQ(PrintingBooking::line(flow, Verdict::allow, "Your rule"),
              "allow /tmp/\\u{001B}[2J\\u{009B}2Jx\\nallow /usr/bin/ssh\\u{2066}\\\\u{2066} (pid 4242) to "
              "evil.example\\n\\u{202E}alpmaxe:443 TCP: Your rule");
}

TEST(PrintingBooking, PrintsEachDecisionWithTheReasonItWasBookedWith) {
    asio::io_context io;
    InnerBooking inner;
    std::vector<std::string> lines;
    PrintingBooking printing(inner, [&](const std::string& line) { lines.push_back(line); });
    // io.restart() lets the context run again after an earlier run() returned; done.get() then
    // yields the coroutine's result or rethrows its exception.
    auto run = [&](auto operation) {
        auto done = asio::co_spawn(io, std::move(operation), asio::use_future);
        io.restart();
        io.run();
        return done.get();
    };

    const Flow decided = curlTo(Destination("a.example", {}, 443));
    const Reason blocked = Reason::mode(FilterMode::Kind::blockEverything);
    EXPECT_FALSE(printing.book({FilterCoordinator::Decided{decided, Verdict::deny, blocked, {}}}));
    ASSERT_EQ(inner.booked.size(), 1u);
    EXPECT_EQ(inner.booked[0].flow, decided);

    // The reason comes with the resolution: nothing is read back.
    inner.resolution = {Verdict::deny, Reason::noPromptApp()};
    const auto resolved = run(printing.resolve(curlTo(Destination(std::nullopt, "fe80::1", 53), Transport::udp()), {}));
    EXPECT_EQ(resolved, inner.resolution);

    // One line comes from book and one from resolve. The second ends with the noPromptApp reason
    // text, which shows the reason was taken from the resolution.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "deny /usr/bin/curl (pid 4242) to a.example:443 TCP: " + summary(blocked));
    EXPECT_EQ(lines[1],
              "deny /usr/bin/curl (pid 4242) to [fe80::1]:53 UDP: Tervanquil app not connected (after a question)");
}

} // namespace
} // namespace tervanquil

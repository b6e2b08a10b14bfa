// The PAC helper's own parts: the functions a script may call, the request
// it accepts, and the walls it puts up before running foreign code.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "PacHelper.hpp"

namespace tervanquil {
namespace {

// Friday 15 March 2024, 10:30:00 UTC.
constexpr std::int64_t friday = 1710498600000;

// Builds a request whose script returns String(expression), so each prelude call's result comes
// back as text. The name table lets isInNet, isResolvable and dnsResolve be checked without a real
// lookup: one name resolves, and one maps to nullopt and so does not.
PacHelper::Request requestFor(const std::string& expression) {
    PacHelper::Request request;
    request.url = "https://www.example.com/";
    request.host = "www.example.com";
    request.myAddress = "192.0.2.10";
    // The time is in milliseconds since the epoch, and every weekdayRange, dateRange and timeRange
    // case below is measured in 'GMT' against this instant.
    request.time = friday;
    request.names = {{"intranet.example.com", "10.1.2.3"}, {"gone.example.com", std::nullopt}};
    request.script = "function FindProxyForURL(url, host) { return String(" + expression + "); }";
    return request;
}

// Each expression gets its own request, and evaluate must print exactly one line: "answer ", the
// text, then a newline.
TEST(PacHelperPrelude, StandardFunctionsFollowThePacConvention) {
    struct Case { std::string expression; std::string expected; };
    const Case cases[] = {
        {"isPlainHostName('www')", "true"},
        {"isPlainHostName('www.example.com')", "false"},
        {"dnsDomainIs('www.Example.com', '.example.com')", "true"},
        {"dnsDomainIs('www.example.org', '.example.com')", "false"},
        {"localHostOrDomainIs('www', 'www.example.com')", "true"},
        {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
        {"localHostOrDomainIs('home.example.com', 'www.example.com')", "false"},
        {"dnsDomainLevels('www.example.com')", "2"},
        {"dnsDomainLevels('www')", "0"},
        {"shExpMatch('http://home.example.com/a/b', '*/a/*')", "true"},
        {"shExpMatch('www.example.com', '*.example.?om')", "true"},
        // Every other character stands for itself, regex syntax included.
        {"shExpMatch('wwwXexample', 'www.example')", "false"},
        {"shExpMatch('a+b', 'a+b')", "true"},
        {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')", "true"},
        {"isInNet('192.168.1.1', '10.0.0.0', '255.0.0.0')", "false"},
        {"isInNet('intranet.example.com', '10.1.0.0', '255.255.0.0')", "true"},
        {"isInNet('200.1.2.3', '200.1.0.0', '255.255.0.0')", "true"}, // above 2^31
        {"isInNet('gone.example.com', '0.0.0.0', '0.0.0.0')", "false"},
        {"isResolvable('intranet.example.com')", "true"},
        {"isResolvable('gone.example.com')", "false"},
        {"dnsResolve('intranet.example.com')", "10.1.2.3"},
        {"dnsResolve('10.9.8.7')", "10.9.8.7"},
        {"myIpAddress()", "192.0.2.10"},
        {"weekdayRange('FRI', 'GMT')", "true"},
        {"weekdayRange('MON', 'THU', 'GMT')", "false"},
        {"weekdayRange('THU', 'MON', 'GMT')", "true"}, // wraps past Sunday
        {"dateRange(15, 'GMT')", "true"},
        {"dateRange('MAR', 'GMT')", "true"},
        {"dateRange('DEC', 'FEB', 'GMT')", "false"},
        {"dateRange('NOV', 'MAR', 'GMT')", "true"},
        {"dateRange(1, 'MAR', 20, 'MAR', 'GMT')", "true"},
        {"dateRange(16, 'MAR', 2024, 1, 'APR', 2024, 'GMT')", "false"},
        {"dateRange(2023, 2025, 'GMT')", "true"},
        {"dateRange(2025, 2023, 'GMT')", "false"},
        {"dateRange(1, 'MAR', 'GMT')", "false"}, // odd count of bounds
        {"timeRange(10, 'GMT')", "true"},
        {"timeRange(9, 17, 'GMT')", "true"},
        {"timeRange(11, 17, 'GMT')", "false"},
        {"timeRange(22, 11, 'GMT')", "true"},
        {"timeRange(10, 30, 10, 31, 'GMT')", "true"},
        {"timeRange(10, 30, 1, 11, 0, 0, 'GMT')", "false"},
    };
    // The streamed expression names the failing case in the test output.
    for (const auto& c : cases) {
        EXPECT_EQ(PacHelper::evaluate(requestFor(c.expression)), "answer " + c.expected + "\n") << c.expression;
    }
}

// Only the start of each error line is compared, so the rest of the line can carry detail without
// breaking these cases.
TEST(PacHelperPrelude, ScriptFaultsAreReasonsNotCrashes) {
    struct Case { std::string script; std::string starts; };
    const Case cases[] = {
        {"function FindProxyForURL(url, host) {", "error the script does not compile"},
        {"throw new Error('no');", "error the script failed"},
        {"var x = 1;", "error the script defines no FindProxyForURL"},
        {"function FindProxyForURL(url, host) { return 42; }", "error FindProxyForURL did not return a text"},
        {"function FindProxyForURL(url, host) { return 'PROXY a:1\\nDIRECT'; }", "error the answer holds"},
        // The engine has no way out: no requests, no modules, no files.
        {"function FindProxyForURL(url, host) { new XMLHttpRequest(); return 'DIRECT'; }",
         "error FindProxyForURL failed: ReferenceError"},
        {"function FindProxyForURL(url, host) { require('net'); return 'DIRECT'; }",
         "error FindProxyForURL failed: ReferenceError"},
        {"function FindProxyForURL(url, host) { var s = 'x'; for (;;) s += s; }",
         "error FindProxyForURL failed"}, // the heap is bounded
    };
    for (const auto& c : cases) {
        // requestFor("1") only fills in the other fields; its script is replaced on the next line.
        auto request = requestFor("1");
        request.script = c.script;
        // gtest streams the message only on failure, so evaluate runs a second time just to show
        // the full output of a failing case.
        EXPECT_TRUE(PacHelper::evaluate(request).starts_with(c.starts)) << c.script << "\n"
                                                                        << PacHelper::evaluate(request);
    }
}

// The format, as exercised here, is one "key value" line each for url, host, my-address and time,
// in that order. Then come any name lines, with "-" for a name that does not resolve. Last is
// "script N" followed by exactly N bytes.
TEST(PacHelperRequest, OnlyAWellFormedRequestIsAccepted) {
    const std::string head = "url https://a.example/\nhost a.example\nmy-address 192.0.2.1\ntime 5\n";
    const auto good = PacHelper::parseRequest(head + "name b.example 10.0.0.1\nname c.example -\nscript 3\nabc");
    // "abc" is 3 bytes, which matches "script 3".
    ASSERT_TRUE(good);
    EXPECT_EQ(good->url, "https://a.example/");
    EXPECT_EQ(good->names.at("b.example"), "10.0.0.1");
    EXPECT_EQ(good->names.at("c.example"), std::nullopt);
    EXPECT_EQ(good->script, "abc");
    EXPECT_EQ(good->time, 5);

    // Each text breaks one rule. The first two give a script length one more and one less than the
    // bytes sent. Then come a name given twice, a name with a slash, a three-part address, a host
    // with a space, an IPv6 my-address, host and url swapped, and a length of 999999999 with no
    // body.
    const std::string bad[] = {
        head + "script 4\nabc",                                   // length differs
        head + "script 2\nabc",
        head + "name b.example 10.0.0.1\nname b.example -\nscript 0\n", // twice
        head + "name b/example 10.0.0.1\nscript 0\n",
        head + "name b.example 10.0.0\nscript 0\n",
        "url https://a.example/\nhost a example\nmy-address 192.0.2.1\ntime 5\nscript 0\n",
        "url https://a.example/\nhost a.example\nmy-address ::1\ntime 5\nscript 0\n",
        "host a.example\nurl https://a.example/\nmy-address 192.0.2.1\ntime 5\nscript 0\n",
        head + "script 999999999\n",
    };
    for (const auto& text : bad) EXPECT_FALSE(PacHelper::parseRequest(text)) << text;
}

// Runs `probe` in a child after the lock-down; its exit code is the
// number of the first probe that got through, 0 when none did.
int afterLockDown(int (*probe)()) {
    // Forking keeps the lock-down in the child, so the test process keeps its sockets, files and
    // fork.
    const pid_t child = ::fork();
    if (child == 0) {
        // 100 marks that lockDown itself reported failure, kept apart from the probe numbers.
        if (!PacHelper::lockDown()) ::_exit(100);
        ::_exit(probe());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal maps to 200 plus the signal number, so it is also nonzero and
    // cannot be taken for a probe number.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// Each probe returns its own number if the call it tries succeeds. The first probe also demands
// EPERM, so a socket refused for some other reason still counts as getting through.
TEST(PacHelperLockDown, NoSocketFileProgramOrChildAfterwards) {
    const int escaped = afterLockDown([] {
        if (::socket(AF_INET, SOCK_STREAM, 0) >= 0 || errno != EPERM) return 1;
        if (::socket(AF_INET6, SOCK_DGRAM, 0) >= 0) return 2;
        if (::socket(AF_UNIX, SOCK_STREAM, 0) >= 0) return 3;
        if (::socket(AF_NETLINK, SOCK_RAW, 0) >= 0) return 4;
        if (::open("/etc/hostname", O_RDONLY) >= 0) return 5;
        if (::open("/tmp/tervanquil-pac-written", O_WRONLY | O_CREAT, 0600) >= 0) return 6;
        // A grandchild that does get created exits at once, and only the parent goes on to report
        // 7.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) ::_exit(0);
        if (grandchild >= 0) return 7;
        // execv returns only on failure. If /bin/sh does start, it exits with 9, which reads as
        // probe 9.
        char* const arguments[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                                   const_cast<char*>("exit 9"), nullptr};
        ::execv("/bin/sh", arguments); // exits with 9 if it runs
        // What the engine needs still works.
        if (::write(STDOUT_FILENO, "", 0) != 0) return 8;
        // Reaching here means every forbidden call failed and a zero-length write to standard
        // output returned 0.
        return 0;
    });
    // The message decodes the exit code for whoever reads a failure.
    EXPECT_EQ(escaped, 0) << "probe " << escaped << " got through (100: lock-down failed)";
}

} // namespace
} // namespace tervanquil

/*
 * Checks the parser and reader for flow files, in which each line is one JSON object describing a
 * simulated flow. parseFlowFile turns text into SimulatedFlow records that carry the source line
 * number, the flow fields and optional send text. On a bad line it throws FlowSourceError naming
 * the line and the fault. readFlowFile adds the file path to those messages and refuses files that
 * are missing or larger than the size limit.
 */
#include "Filter/FlowFile.hpp"

#include "FilterTestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tervanquil {
namespace {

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
    // The host name is kept exactly as written, capitals included.
    EXPECT_EQ(curl.flow.remoteHostName, "Example.com");
    // With an address present, the endpoint is the address and the port, while the host stays
    // apart in remoteHostName.
    EXPECT_EQ(curl.flow.remote, (FlowEndpoint{FlowEndpoint::Kind::address, "93.184.216.34", 443}));
    // "tcp" maps to protocol number 6, and "udp" in the next flow maps to 17.
    EXPECT_EQ(curl.flow.protocol, 6);
    EXPECT_EQ(curl.flow.token, std::nullopt);
    EXPECT_EQ(curl.send, "GET /");
    EXPECT_EQ(curl.receive, std::nullopt);

    // Without an address the name is the remote end.
    EXPECT_EQ(flows[1].line, 5);
    EXPECT_EQ(flows[1].flow.remote, (FlowEndpoint{FlowEndpoint::Kind::name, "pool.ntp.org", 123}));
    EXPECT_EQ(flows[1].flow.protocol, 17);

    // With no port the port becomes 0, the IPv6 scope suffix is kept verbatim, and a numeric
    // transport is used as the protocol number itself.
    EXPECT_EQ(flows[2].flow.remote, (FlowEndpoint{FlowEndpoint::Kind::address, "fe80::1%eth0", 0}));
    EXPECT_EQ(flows[2].flow.remoteHostName, std::nullopt);
    EXPECT_EQ(flows[2].flow.protocol, 1);
}

TEST(FlowFile, NamesTheLineAndTheFaultOfABadFlow) {
    // These are the three required keys with valid values, reused so that each case breaks one
    // field or adds one key.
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
            // The message is compared exactly, down to its quotes and closing full stop.
            EXPECT_EQ(std::string(error.what()), c.error) << c.line;
        }
    }
}

TEST(FlowFile, ReadingAFileNamesItInItsErrors) {
    TempDir dir;
    auto path = dir.path / "flows.jsonl";
    try {
        readFlowFile(path);
        ADD_FAILURE() << "a missing file was read";
    } catch (const FlowSourceError& error) {
        // Only the prefix is fixed by the test, so any text after "cannot be read" may vary.
        EXPECT_TRUE(std::string(error.what()).starts_with("The flow file " + path.string() + " cannot be read"))
            << error.what();
    }
    std::ofstream(path) << R"({"pid": 1, "executable": "/bin/x", "uid": 0, "port": -4})" << "\n";
    try {
        readFlowFile(path);
        ADD_FAILURE() << "a bad file was read";
    } catch (const FlowSourceError& error) {
        EXPECT_EQ(std::string(error.what()),
                  path.string() + ", line 1: \"port\" must be a whole number from 0 to 65535.");
    }
    // One byte past the limit, which is 16 MiB, not 16 MB.
    std::filesystem::resize_file(path, (16u << 20) + 1);
    // resize_file pads the file with zero bytes to 16 × 1048576 + 1 = 16777217 bytes, and the size
    // message must be reported instead of a parse fault.
    try {
        readFlowFile(path);
        ADD_FAILURE() << "a file past the limit was read";
    } catch (const FlowSourceError& error) {
        EXPECT_EQ(std::string(error.what()), "The flow file " + path.string() + " is larger than 16 MiB.");
    }
}

} // namespace
} // namespace tervanquil

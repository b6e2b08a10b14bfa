/*
 * Checks CaptureSession, which writes the traffic of matching flows into a private pcapng file as
 * synthetic frames. A session's request starts at the simulated clock's now, and that shared clock
 * also decides expiry. begin writes a TCP handshake or, for UDP, only counts the flow, while
 * record appends payload chunks for a known flow as long as budget and window allow. stop or a
 * failure finishes the session with a reason that status reports. The helpers read the file back
 * block by block and finally hand it to tshark.
 */
#include "TervanquilCore/Records/CaptureSession.hpp"
#include "RecordsTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <sstream>

using namespace tervanquil;
using namespace tervanquil::testing;
using Pcapng::Bytes;

namespace {

// Byte length of Pcapng::header() as these tests expect it; a file of exactly this size holds no
// packets.
constexpr std::size_t headerSize = 176;

struct Fixture {
    TempDir dir;
    // Shared with every session, so a test can move wall time with setWall and cross the expiry.
    std::shared_ptr<orv::SimulatedTime> time = std::make_shared<orv::SimulatedTime>(at(1000));
    // Every session the fixture makes writes to this same path, replacing whatever is there.
    std::filesystem::path file() const { return dir.path / "captures" / "capture-1A2B3C4D.pcapng"; }
    // Builds the request with make, so maxBytes and duration are clamped as CaptureRequest does.
    std::unique_ptr<CaptureSession> session(std::int64_t maxBytes = 1'000'000, double duration = 300) {
        auto request = CaptureRequest::make(AppMatch::any(), DestinationMatch::anything(), std::nullopt, duration,
                                            maxBytes, time->now());
        return std::make_unique<CaptureSession>(request, file(), time);
    }
};

Flow tcpFlow() { return flow(process("/opt/tools/probe"), Destination(std::nullopt, "192.0.2.7", 443)); }
// Local port 50000 is given, so no ephemeral port is allocated for flows using these endpoints.
Pcapng::Endpoints endpoints() { return Pcapng::Endpoints("192.0.2.1", "192.0.2.7", 50000, 443); }

// Reads a little-endian 32-bit value; the top byte is widened first, since shifting a promoted int
// left by 24 could reach its sign bit.
std::uint32_t le32At(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The blocks after the header, as (frame, comment).
std::vector<std::pair<Bytes, std::string>> packets(const Bytes& file) {
    std::vector<std::pair<Bytes, std::string>> out;
    // Walks pcapng enhanced packet blocks: total length at +4, captured length at +20, and frame
    // data from +28 padded to four bytes. Options follow if the block has not yet reached its
    // trailing length field.
    for (std::size_t at = headerSize; at + 12 <= file.size();) {
        const std::uint32_t total = le32At(file, at + 4);
        const std::uint32_t length = le32At(file, at + 20);
        Bytes frame(file.begin() + at + 28, file.begin() + at + 28 + length);
        std::size_t options = at + 28 + (length + 3) / 4 * 4;
        std::string comment;
        // Reads only the first option and takes it as the comment, with its 16-bit length at +2; a
        // block without options gives an empty comment.
        if (options < at + total - 4) {
            const std::size_t size = file[options + 2] | file[options + 3] << 8;
            comment.assign(file.begin() + options + 4, file.begin() + options + 4 + size);
        }
        out.emplace_back(std::move(frame), std::move(comment));
        // The total length covers the whole block, so this lands on the next one.
        at += total;
    }
    return out;
}

// After a 14-byte Ethernet header and a 20-byte IPv4 header, the TCP or UDP source port sits at
// bytes 34 and 35 in network order.
std::uint16_t sourcePort(const Bytes& frame) { return static_cast<std::uint16_t>(frame[34] << 8 | frame[35]); }

std::string run(const std::string& command) {
    std::string out;
    // Returns whatever the command printed; when the pipe cannot be opened the result is empty.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

std::string tshark() {
    // TERVANQUIL_TSHARK may be an empty text; such a candidate is skipped, and the first
    // executable path wins.
    for (const char* candidate : {TERVANQUIL_TSHARK, "/usr/bin/tshark", "/usr/local/bin/tshark"}) {
        if (*candidate && ::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

// Caps the size of files this process writes, and turns the signal that
// would kill it into an EFBIG error.
struct FileSizeLimit {
    rlimit saved{};
    void (*savedHandler)(int);
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the
        // process; the old handler is kept for the destructor.
        savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        // Only the soft limit is lowered, leaving the hard limit so the destructor can raise it
        // back.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores both the limit and the handler, so later writes are no longer capped.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, savedHandler);
    }
};

} // namespace

TEST(CaptureSession, CreatesAPrivateFileHoldingOnlyTheHeaderReplacingAnyOther) {
    Fixture f;
    std::filesystem::create_directories(f.file().parent_path());
    {
        std::ofstream old(f.file());
        old << "an older capture that is much longer than a header ...............................";
    }
    // Opens the old file's mode up so the check below shows that the session sets it back to 0600.
    std::filesystem::permissions(f.file(), std::filesystem::perms(0644));
    auto session = f.session();
    // The longer old content is gone; the file holds the header and nothing else.
    EXPECT_EQ(readBytes(f.file()), Pcapng::header());
    struct stat info {};
    ASSERT_EQ(::stat(f.file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(session->isRunning());
    EXPECT_EQ(session->status().path, f.file().string());

    // A link planted at the path is replaced, not written through.
    const auto target = f.dir.path / "target";
    { std::ofstream(target) << "keep"; }
    std::filesystem::remove(f.file());
    // The path now links to a separate file whose four bytes must stay untouched.
    std::filesystem::create_symlink(target, f.file());
    auto second = f.session();
    EXPECT_FALSE(std::filesystem::is_symlink(f.file()));
    EXPECT_EQ(readBytes(target).size(), 4u);
}

TEST(CaptureSession, CreationFailsClearlyWhenTheFolderCannotBeMade) {
    // A regular file named captures blocks making the folder, and the error text must name it.
    Fixture f;
    { std::ofstream(f.dir.path / "captures") << "a file where the folder should be"; }
    try {
        f.session();
        FAIL() << "expected CaptureError";
    } catch (const CaptureError& error) {
        EXPECT_NE(std::string(error.what()).find("captures"), std::string::npos) << error.what();
    }
}

TEST(CaptureSession, BeginWritesTheHandshakeWithADescriptiveComment) {
    Fixture f;
    auto session = f.session();
    auto id = UUID::random();
    auto tcp = tcpFlow();
    EXPECT_TRUE(session->wants(tcp));
    // A TCP begin writes three handshake frames and puts the description only on the first.
    session->begin(id, tcp, endpoints(), "allowed");
    auto blocks = packets(readBytes(f.file()));
    ASSERT_EQ(blocks.size(), 3u);
    // The description is the last path component, pid, address and port, transport and the verdict
    // passed in.
    EXPECT_EQ(blocks[0].second, "probe pid 4242 to 192.0.2.7:443 TCP, allowed");
    EXPECT_EQ(blocks[1].second, "");
    EXPECT_EQ(blocks[2].second, "");

    auto named = tcpFlow();
    named.process.signingID = "probe-tool";
    named.process.teamID = "T1";
    // The host is lowered and loses its trailing dot, and a missing port prints as ?. Signing and
    // team IDs replace the path name.
    named.destination = Destination("Example.ORG.", "192.0.2.7", std::nullopt);
    named.transport = Transport::tcp();
    session->begin(UUID::random(), named, endpoints(), "allowed");
    // Index 3 is the first frame of the second begin.
    EXPECT_EQ(packets(readBytes(f.file()))[3].second, "probe-tool team T1 pid 4242 to example.org:? TCP, allowed");

    // Only payload bytes count toward bytes, while connections counts both begins.
    EXPECT_TRUE(session->record(id, true, Bytes(10, 'x')));
    EXPECT_EQ(session->status().connections, 2);
    EXPECT_EQ(session->status().bytes, 10);
}

TEST(CaptureSession, UdpFlowIsCountedButWritesNothingUntilData) {
    Fixture f;
    auto session = f.session();
    auto udp = flow(process("/usr/bin/dig"), Destination(std::nullopt, "192.0.2.53", 53), Transport::udp());
    auto id = UUID::random();
    // A local port of 0 is treated like a missing one, so the data frame takes the first allocated
    // port, 49153.
    session->begin(id, udp, Pcapng::Endpoints("192.0.2.1", "192.0.2.53", 0, 53), "allowed");
    EXPECT_EQ(readBytes(f.file()).size(), headerSize);
    EXPECT_EQ(session->status().connections, 1);
    EXPECT_TRUE(session->record(id, true, Bytes(30, 'q')));
    auto blocks = packets(readBytes(f.file()));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].second, "");
    // 42 bytes of Ethernet, IPv4 and UDP headers come before the 30 payload bytes.
    EXPECT_EQ(blocks[0].first.size(), 42u + 30);
    EXPECT_EQ(sourcePort(blocks[0].first), 49153);
}

TEST(CaptureSession, LocalPortsCycleThroughTheEphemeralRange) {
    Fixture f;
    auto session = f.session();
    auto noLocalPort = Pcapng::Endpoints("192.0.2.1", "192.0.2.7", std::nullopt, 443);
    // Without a local port each begin takes the next allocated port, starting at 49153.
    session->begin(UUID::random(), tcpFlow(), noLocalPort, "allowed");
    EXPECT_EQ(sourcePort(packets(readBytes(f.file()))[0].first), 49153);
    // Runs begins up to the 15999th, so the next one is the 16000th.
    for (int n = 2; n < 16000; ++n) session->begin(UUID::random(), tcpFlow(), noLocalPort, "allowed");
    const auto before = readBytes(f.file()).size();
    session->begin(UUID::random(), tcpFlow(), noLocalPort, "allowed");
    auto file = readBytes(f.file());
    // Puts the header before the bytes the last begin added, so packets() parses only its three
    // blocks.
    Bytes tail(file.begin(), file.begin() + headerSize);
    tail.insert(tail.end(), file.begin() + static_cast<std::ptrdiff_t>(before), file.end());
    auto last = packets(tail);
    ASSERT_EQ(last.size(), 3u);
    // The 16000th connection has wrapped round to 49152.
    EXPECT_EQ(sourcePort(last[0].first), 49152);
    EXPECT_GT(file.size(), before);
    EXPECT_EQ(session->status().connections, 16000);
}

TEST(CaptureSession, ByteBudgetCutsTheChunkAndFinishes) {
    {
        Fixture f;
        auto session = f.session(1024);
        auto id = UUID::random();
        session->begin(id, tcpFlow(), endpoints(), "allowed");
        // A 1500-byte chunk against a 1024-byte budget is cut to 1024 bytes; false reports that
        // the session finished.
        EXPECT_FALSE(session->record(id, true, Bytes(1500, 'a')));
        auto status = session->status();
        EXPECT_EQ(status.bytes, 1024);
        EXPECT_EQ(status.reason, "size limit reached");
        EXPECT_EQ(status.state, CaptureStatus::State::finished);
        const auto size = readBytes(f.file()).size();
        // Once finished, record writes nothing and wants turns flows down.
        EXPECT_FALSE(session->record(id, true, Bytes(10, 'b')));
        EXPECT_EQ(readBytes(f.file()).size(), size);
        EXPECT_FALSE(session->wants(tcpFlow()));
    }
    {
        Fixture f;
        auto session = f.session(1024);
        auto id = UUID::random();
        session->begin(id, tcpFlow(), endpoints(), "allowed");
        EXPECT_TRUE(session->record(id, true, Bytes(1000, 'a')));
        // 1000 plus 24 reaches the budget exactly; the call still succeeds and the session keeps
        // running.
        EXPECT_TRUE(session->record(id, false, Bytes(24, 'b')));
        EXPECT_TRUE(session->isRunning());
        const auto size = readBytes(f.file()).size();
        // The next record, even an empty one, finds no budget left and finishes without writing.
        EXPECT_FALSE(session->record(id, true, {}));
        EXPECT_EQ(readBytes(f.file()).size(), size);
        auto status = session->status();
        EXPECT_EQ(status.bytes, 1024);
        EXPECT_EQ(status.reason, "size limit reached");
    }
}

TEST(CaptureSession, UnknownFlowAndEmptyChunk) {
    Fixture f;
    auto session = f.session();
    // An ID that was never begun is refused and writes nothing.
    EXPECT_FALSE(session->record(UUID::random(), true, Bytes(10, 'x')));
    EXPECT_EQ(readBytes(f.file()).size(), headerSize);
    auto id = UUID::random();
    session->begin(id, tcpFlow(), endpoints(), "allowed");
    const auto size = readBytes(f.file()).size();
    // An empty chunk for a known flow succeeds and adds no frame.
    EXPECT_TRUE(session->record(id, true, {}));
    EXPECT_EQ(readBytes(f.file()).size(), size);
}

TEST(CaptureSession, ExpiryStopsRecordingAndTheNextStatusFinishes) {
    Fixture f;
    auto session = f.session(1'000'000, 60);
    auto id = UUID::random();
    session->begin(id, tcpFlow(), endpoints(), "allowed");
    // One second before the 60 s window closes, flows are still wanted and recorded.
    f.time->setWall(at(1059));
    EXPECT_TRUE(session->wants(tcpFlow()));
    EXPECT_TRUE(session->record(id, true, Bytes(5, 'x')));
    // At exactly startedAt plus 60 the session stops taking data.
    f.time->setWall(at(1060));
    EXPECT_FALSE(session->isRunning());
    EXPECT_FALSE(session->wants(tcpFlow()));
    EXPECT_FALSE(session->record(id, true, Bytes(5, 'y')));
    f.time->setWall(at(1000)); // the file was left open: a running status again
    EXPECT_EQ(session->status().state, CaptureStatus::State::running);
    f.time->setWall(at(1060));
    // The first status call after expiry finishes the session and gives the reason.
    auto status = session->status();
    EXPECT_EQ(status.state, CaptureStatus::State::finished);
    EXPECT_EQ(status.reason, "time is up");
    EXPECT_EQ(status.bytes, 5);

    // Stopping an already finished session keeps the first reason.
    session->stop("stopped by the user");
    EXPECT_EQ(session->status().reason, "time is up");
}

TEST(CaptureSession, StopFinishesOnceAndIgnoresLaterFlows) {
    Fixture f;
    auto session = f.session();
    session->stop("stopped by the user");
    // A second stop does not overwrite the reason of the first.
    session->stop("replaced by a new capture");
    auto status = session->status();
    EXPECT_EQ(status.reason, "stopped by the user");
    EXPECT_EQ(status.state, CaptureStatus::State::finished);
    // Begins after finishing are not counted and write nothing.
    session->begin(UUID::random(), tcpFlow(), endpoints(), "allowed");
    EXPECT_EQ(session->status().connections, 0);
    EXPECT_EQ(readBytes(f.file()).size(), headerSize);
}

TEST(CaptureSession, WriteFailureFinishesWithTheReasonAndKeepsWholeBlocks) {
    Fixture f;
    auto session = f.session();
    auto id = UUID::random();
    session->begin(id, tcpFlow(), endpoints(), "allowed");
    const auto before = readBytes(f.file()).size();
    // Block size of one 1454-byte frame, which is a TCP frame with 54 bytes of headers and 1400
    // payload bytes; a zero date is enough for sizing.
    const auto oneFrame = Pcapng::packet(Bytes(1454, 0), Date{}).size();
    {
        // The cap fits the first frame of the 3000-byte chunk plus 500 bytes, so writing the
        // second frame fails part-way.
        FileSizeLimit limit(before + oneFrame + 500);
        EXPECT_FALSE(session->record(id, true, Bytes(3000, 'x')));
    }
    auto status = session->status();
    EXPECT_EQ(status.state, CaptureStatus::State::finished);
    ASSERT_TRUE(status.reason);
    EXPECT_EQ(*status.reason, std::string("the capture file could not be written: ") + std::strerror(EFBIG));
    // Only the fully written frame counts, and the file is cut back to end right after it.
    EXPECT_EQ(status.bytes, 1400);
    EXPECT_EQ(readBytes(f.file()).size(), before + oneFrame);
    // After the failure the session refuses more data.
    EXPECT_FALSE(session->record(id, true, Bytes(1, 'x')));
}

TEST(CaptureSession, AnalyserReadsTheFileWithGoodChecksumsAndFollowsThePayload) {
    // The test fails rather than skips when tshark is missing.
    const std::string tool = tshark();
    ASSERT_FALSE(tool.empty()) << "tshark is not installed; scripts/setup installs it";
    Fixture f;
    auto session = f.session();
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: example.org\r\n\r\n";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'z');

    auto web = UUID::random();
    auto tcp = flow(process("/usr/bin/curl"), Destination("example.org", "192.0.2.80", 80));
    // The request goes out and the reply comes back, so the reply's 3041 bytes span several
    // frames.
    session->begin(web, tcp, Pcapng::Endpoints("192.0.2.1", "192.0.2.80", 50123, 80), "allowed");
    session->record(web, true, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    session->record(web, false, std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));

    auto dns = UUID::random();
    auto udp = flow(process("/usr/bin/dig"), Destination(std::nullopt, "2001:db8::53", 5300), Transport::udp());
    // The IPv6 UDP flow has no local address.
    session->begin(dns, udp, Pcapng::Endpoints(std::nullopt, "2001:db8::53", 40000, 5300), "allowed");
    session->record(dns, true, Bytes(100, 'd'));
    session->stop("stopped by the user");

    const std::string path = f.file().string();
    // Asks tshark to verify IP, TCP and UDP checksums and to print each frame's check results and
    // comment as comma-separated fields.
    const std::string fields = run(tool + " -r '" + path +
                                   "' -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"
                                   " -T fields -E separator=, -e ip.checksum.status -e tcp.checksum.status"
                                   " -e udp.checksum.status -e frame.comment 2>/dev/null");
    // Wireshark writes checksum status 1 for good.
    const std::string expected = "1,1,,curl pid 4242 to example.org:80 TCP, allowed\n"
                                 "1,1,,\n1,1,,\n1,1,,\n1,1,,\n1,1,,\n1,1,,\n"
                                 ",,1,\n";
    // There are seven TCP frames: three for the handshake, one for the request, and 1400, 1400 and
    // 241 bytes of reply. The IPv6 UDP frame has no IP checksum, hence its empty first field.
    EXPECT_EQ(fields, expected);

    // Dumps the first TCP stream as raw hex, one line per segment, with one direction indented by
    // a tab.
    const std::string followed = run(tool + " -r '" + path + "' -q -z follow,tcp,raw,0 2>/dev/null");
    auto hex = [](const std::string& text) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : text) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    std::string stream;
    std::istringstream lines(followed);
    for (std::string line; std::getline(lines, line);) {
        // Keeps only lines made of hex digits and tabs, dropping tshark's headers, and strips the
        // leading tabs so both directions join in order.
        if (line.find_first_not_of("\t0123456789abcdef") == std::string::npos && !line.empty()) {
            stream += line.substr(line.find_first_not_of('\t'));
        }
    }
    // The stream must be the request followed by the reply, byte for byte.
    EXPECT_EQ(stream, hex(request) + hex(reply));
}

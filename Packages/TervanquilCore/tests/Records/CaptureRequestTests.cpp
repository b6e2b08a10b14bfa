/*
 * Checks CaptureRequest: how make and forFlow clamp the duration and byte budget and choose what
 * app and destination to match. It also checks how matches limits flows to a time window,
 * transport, port, app and destination, and how expiresAt copes with values that were never
 * clamped. Requests and CaptureStatus are then sent through TervanquilIPC as JSON and read back.
 */
#include "TervanquilCore/Model/TervanquilIPC.hpp"
#include "TervanquilCore/Records/CaptureRequest.hpp"
#include "RecordsTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tervanquil;
using namespace tervanquil::testing;

TEST(CaptureRequest, ClampsDurationAndBudget) {
    struct Case { double duration; std::int64_t maxBytes; double expectedDuration; std::int64_t expectedBytes; };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Duration is held to 10 through 1800 seconds and maxBytes to 1024 through 52'428'800. NaN and
    // minus infinity give the lower bound and plus infinity the upper, so 4000 s becomes 1800
    // while 2048 bytes stays 2048.
    const Case cases[] = {
        {5, 0, 10, 1024},
        {1800, 100'000'000, 1800, 52'428'800},
        {4000, 2048, 1800, 2048},
        {300, -7, 300, 1024},
        {nan, 1024, 10, 1024},
        {inf, 1024, 1800, 1024},
        {-inf, 1024, 10, 1024},
    };
    for (const auto& c : cases) {
        auto request = CaptureRequest::make(AppMatch::any(), DestinationMatch::anything(), std::nullopt, c.duration,
                                            c.maxBytes, at(1000));
        EXPECT_EQ(request.duration, c.expectedDuration) << c.duration;
        EXPECT_EQ(request.maxBytes, c.expectedBytes) << c.maxBytes;
        EXPECT_EQ(request.startedAt, at(1000));
    }
}

TEST(CaptureRequest, FromAFlowTakesTheMostSpecificAppAndOptionallyTheDestination) {
    // A process with only a path is matched by path. Once signing and team IDs are set they are
    // used instead, and a bundle ID then replaces the signing ID while keeping the team.
    auto p = process("/usr/bin/curl");
    EXPECT_EQ(CaptureRequest::forFlow(flow(p, Destination("a.example", "192.0.2.9", 443)), false, 300).app,
              AppMatch::path("/usr/bin/curl"));
    p.signingID = "curl";
    p.teamID = "T1";
    EXPECT_EQ(CaptureRequest::forFlow(flow(p, {}), false, 300).app, AppMatch::identifier("curl", "T1"));
    p.bundleID = "org.curl";
    EXPECT_EQ(CaptureRequest::forFlow(flow(p, {}), false, 300).app, AppMatch::identifier("org.curl", "T1"));

    // Without destination matching, any destination and port are accepted; the short duration of 5
    // is still raised to 10 and the default budget applies.
    auto wide = CaptureRequest::forFlow(flow(p, Destination("a.example", "192.0.2.9", 443)), false, 5);
    EXPECT_EQ(wide.destination, DestinationMatch::anything());
    EXPECT_EQ(wide.port, std::nullopt);
    EXPECT_EQ(wide.duration, 10);
    EXPECT_EQ(wide.maxBytes, CaptureRequest::defaultMaxBytes);

    auto byHost = CaptureRequest::forFlow(flow(p, Destination("a.example", "192.0.2.9", 443)), true, 300);
    EXPECT_EQ(byHost.destination, DestinationMatch::host("a.example"));
    EXPECT_EQ(byHost.port, 443);

    // Without a host name the address stands in, and still matches.
    auto original = flow(p, Destination(std::nullopt, "192.0.2.9", 8443));
    // The fourth argument gives the start time; passing the flow's own date puts that date inside
    // the window, so the match below holds.
    auto byAddress = CaptureRequest::forFlow(original, true, 300, original.date);
    EXPECT_EQ(byAddress.destination, DestinationMatch::host("192.0.2.9"));
    EXPECT_TRUE(byAddress.matches(original, original.date));

    // A destination with neither host nor address falls back to matching anything, with no port.
    auto nowhere = CaptureRequest::forFlow(flow(p, Destination()), true, 300);
    EXPECT_EQ(nowhere.destination, DestinationMatch::anything());
    EXPECT_EQ(nowhere.port, std::nullopt);
}

TEST(CaptureRequest, MatchesWithinTheWindowTcpAndUdpOnly) {
    auto request = CaptureRequest::make(AppMatch::path("/usr/bin/curl"), DestinationMatch::domain("example.org"), 443,
                                        300, 4096, at(1000));
    auto f = flow(process("/usr/bin/curl"), Destination("www.example.org", "192.0.2.1", 443));
    // The window is startedAt plus 300 s and open at its end: 1299 matches, 1300 does not.
    EXPECT_EQ(request.expiresAt(), at(1300));
    EXPECT_TRUE(request.matches(f, at(1000)));
    EXPECT_TRUE(request.matches(f, at(1299)));
    EXPECT_FALSE(request.matches(f, at(1300)));

    auto udp = f;
    // UDP qualifies just as TCP does.
    udp.transport = Transport::udp();
    EXPECT_TRUE(request.matches(udp, at(1000)));
    auto other = f;
    other.transport = Transport::other(6); // the number alone does not make it TCP
    EXPECT_FALSE(request.matches(other, at(1000)));

    auto otherPort = f;
    otherPort.destination.port = 80;
    EXPECT_FALSE(request.matches(otherPort, at(1000)));
    auto noPort = f;
    // When the request names a port, a flow missing its port never matches.
    noPort.destination.port.reset();
    EXPECT_FALSE(request.matches(noPort, at(1000)));
    auto otherApp = f;
    otherApp.process.path = "/usr/bin/wget";
    EXPECT_FALSE(request.matches(otherApp, at(1000)));
    auto otherHost = f;
    otherHost.destination.host = "example.com";
    EXPECT_FALSE(request.matches(otherHost, at(1000)));
}

TEST(CaptureRequest, DecodedValuesAreTakenAsSentButNeverOverflowTheWindow) {
    // A default request filled in by hand stands for a decoded one, so make's clamping never ran.
    CaptureRequest request;
    request.startedAt = at(1000);
    // NaN falls back to the 10 s minimum, while huge or infinite durations saturate at Date::max
    // or Date::min instead of overflowing.
    request.duration = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(request.expiresAt(), at(1010));
    request.duration = 1e300;
    EXPECT_EQ(request.expiresAt(), Date::max());
    request.duration = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(request.expiresAt(), Date::min());
    request.duration = 1.5;
    EXPECT_EQ(request.expiresAt(), at(1000) + std::chrono::milliseconds(1500));
}

TEST(CaptureRequest, JsonRoundTripsAndLeavesOutAbsentValues) {
    auto request = CaptureRequest::make(AppMatch::identifier("org.curl"), DestinationMatch::anything(), std::nullopt,
                                        90.5, 2048, at(1'700'000'000));
    // The encoded text leaves the absent port out and writes startedAt as UTC text ending in Z.
    const std::string text = TervanquilIPC::encode(request);
    EXPECT_EQ(text.find("\"port\""), std::string::npos);
    EXPECT_NE(text.find("\"startedAt\":\"2023-11-14T22:13:20Z\""), std::string::npos);
    EXPECT_EQ(TervanquilIPC::decode<CaptureRequest>(text), request);

    // Decoding clamps nothing.
    auto raw = parseJSON(text);
    raw["duration"] = 5;
    raw["maxBytes"] = 1;
    raw["port"] = 443;
    auto decoded = TervanquilIPC::decode<CaptureRequest>(raw.dump());
    EXPECT_EQ(decoded.duration, 5);
    EXPECT_EQ(decoded.maxBytes, 1);
    EXPECT_EQ(decoded.port, 443);
    // A missing required field such as maxBytes makes decoding throw DecodingError.
    raw.erase("maxBytes");
    EXPECT_THROW(TervanquilIPC::decode<CaptureRequest>(raw.dump()), DecodingError);

    // The absent reason is left out of the JSON and the state is written by name.
    CaptureStatus status{request, CaptureStatus::State::finished, std::nullopt, 2, 300, "/tmp/capture.pcapng"};
    auto statusText = TervanquilIPC::encode(status);
    EXPECT_EQ(statusText.find("\"reason\""), std::string::npos);
    EXPECT_NE(statusText.find("\"state\":\"finished\""), std::string::npos);
    EXPECT_EQ(TervanquilIPC::decode<CaptureStatus>(statusText), status);
    status.reason = "time is up";
    EXPECT_EQ(TervanquilIPC::decode<CaptureStatus>(TervanquilIPC::encode(status)), status);

    // A state name outside the enum is rejected on decoding.
    auto badState = parseJSON(statusText);
    badState["state"] = "paused";
    EXPECT_THROW(TervanquilIPC::decode<CaptureStatus>(badState.dump()), DecodingError);
}

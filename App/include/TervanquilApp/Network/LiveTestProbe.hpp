#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TervanquilApp/Network/TLSProbe.hpp"
#include "TervanquilCore/Network/LiveTest.hpp"

// Whether this computer can reach a destination right now, and at which
// stage it stops, found by really trying: resolve the name, open a TCP
// connection to the port, and on port 443 read the certificate chain of a
// TLS handshake. Nothing is sent beyond those handshakes.
//
// run() blocks the calling thread: the name lookup and the connection each
// for at most the time-out, the TLS step for at most the TLS probe's
// request time-out.
namespace tervanquil::LiveTestProbe {

// What both the window and the command line pass.
inline constexpr double defaultTimeout = 6.0;

struct Options {
    // The roots the TLS step judges the chain by.
    TLSProbe::TrustStore trust;
    // Host to numeric addresses in the resolver's order, empty when the name
    // does not resolve in time; the system's resolver when not set.
    std::function<std::vector<std::string>(const std::string& host, double timeout)> resolve;
};

// A LiveTest for host and port as given: "DNS", "Connection" and, for port
// 443, "TLS", the ones after a failure marked skipped. A port outside 1 to
// 65535 is refused as the connection step's failure, never connected to in
// some other form. Never throws.
LiveTest run(const std::string& host, std::int64_t port, double timeout = defaultTimeout,
             const Options& options = {});

// The "TLS" step for what the TLS probe saw.
LiveTest::Step tlsStep(const TLSCheck& check);

} // namespace tervanquil::LiveTestProbe

#include "TervanquilApp/Network/LiveTestProbe.hpp"

#include <algorithm>
#include <chrono>

#include "Sockets.hpp"
#include "TervanquilCore/Base/TextJoin.hpp"

namespace tervanquil::LiveTestProbe {

namespace {

using Step = LiveTest::Step;
using Outcome = LiveTest::Step::Outcome;

std::int64_t millisecondsSince(Sockets::Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Sockets::Clock::now() - start).count();
}

std::vector<std::string> withoutRepeats(const std::vector<std::string>& addresses) {
    std::vector<std::string> unique;
    for (const auto& address : addresses) {
        if (std::find(unique.begin(), unique.end(), address) == unique.end()) unique.push_back(address);
    }
    return unique;
}

std::vector<std::string> systemResolve(const std::string& host, double timeout) {
    return Sockets::resolve(host, Sockets::deadlineAfter(timeout), timeout).addresses;
}

} // namespace

LiveTest::Step tlsStep(const TLSCheck& check) {
    if (check.chain.empty()) {
        return {"TLS", Outcome::failed, check.error.value_or("no certificate received"), std::nullopt};
    }
    if (!check.trusted) {
        return {"TLS", Outcome::failed, "certificate not trusted: " + check.error.value_or(check.chain.front().name),
                std::nullopt};
    }
    std::vector<std::string> names;
    for (const auto& certificate : check.chain) names.push_back(certificate.name);
    return {"TLS", Outcome::ok, "trusted: " + joined(names, " > "), std::nullopt};
}

LiveTest run(const std::string& host, std::int64_t port, double timeout, const Options& options) {
    std::vector<std::string> titles{"DNS", "Connection"};
    if (port == 443) titles.push_back("TLS");
    std::vector<Step> steps;

    const auto finish = [&] {
        const std::vector<std::string> remaining(titles.begin() + static_cast<std::ptrdiff_t>(steps.size()),
                                                 titles.end());
        return LiveTest{host, port, LiveTest::skipping(std::move(steps), remaining)};
    };

    auto start = Sockets::Clock::now();
    const auto addresses = withoutRepeats(options.resolve ? options.resolve(host, timeout)
                                                          : systemResolve(host, timeout));
    if (addresses.empty()) {
        steps.push_back({"DNS", Outcome::failed, "no answer for " + host, millisecondsSince(start)});
        return finish();
    }
    const std::vector<std::string> shown(addresses.begin(), addresses.begin() + std::min<std::size_t>(3, addresses.size()));
    steps.push_back({"DNS", Outcome::ok, joined(shown, ", ") + (addresses.size() > 3 ? " \u2026" : ""),
                     millisecondsSince(start)});

    start = Sockets::Clock::now();
    if (port < 1 || port > 65535) {
        // Connecting to some other port than the one asked for would test
        // something nobody asked about.
        steps.push_back({"Connection", Outcome::failed,
                         "invalid port " + std::to_string(port) + ": a port is a number from 1 to 65535",
                         millisecondsSince(start)});
        return finish();
    }
    auto connection = Sockets::connect(addresses, static_cast<std::uint16_t>(port),
                                             Sockets::deadlineAfter(timeout), timeout);
    if (!connection.socket.isOpen()) {
        steps.push_back({"Connection", Outcome::failed, connection.error, millisecondsSince(start)});
        return finish();
    }
    steps.push_back({"Connection", Outcome::ok, "TCP port " + std::to_string(port) + " opened", millisecondsSince(start)});
    connection.socket = {}; // it has done its part; nothing is sent on it
    if (port != 443) return finish();

    // The TLS probe makes its own connection to the host.
    steps.push_back(tlsStep(TLSProbe::check(host, 443, options.trust)));
    return finish();
}

} // namespace tervanquil::LiveTestProbe

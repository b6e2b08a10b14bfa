#include "Filter/PrintingBooking.hpp"

#include <TervanquilCore/Base/LiteralText.hpp>
#include <TervanquilCore/Model/Descriptions.hpp>

namespace tervanquil {
namespace {

std::string word(Verdict verdict) { return verdict == Verdict::allow ? "allow" : "deny"; }

} // namespace

PrintingBooking::PrintingBooking(FlowBooking& inner, Sink sink) : inner_(inner), sink_(std::move(sink)) {}

std::string PrintingBooking::line(const Flow& flow, Verdict verdict, const std::string& why,
                                  std::optional<Verdict> wouldBe) {
    std::string destination = flow.destination.displayName();
    if (flow.destination.port) {
        // A host name never holds a colon; an IPv6 address always does, and
        // without brackets its last group would read as the port.
        if (destination.find(':') != std::string::npos) destination = "[" + destination + "]";
        destination += ":" + std::to_string(*flow.destination.port);
    }
    // Paths and host names are whoever chose them: shown as every view
    // shows them, they cannot move the terminal's cursor, start a line that
    // reads as another decision or turn around to read as another name.
    std::string out = word(verdict) + " " + literalText(flow.process.path) + " (pid " +
                      std::to_string(flow.process.pid) + ") to " + literalText(destination) + " " +
                      flow.transport.displayName() + ": " + literalText(why);
    if (wouldBe && *wouldBe != verdict) out += " (would be " + word(*wouldBe) + ")";
    return out;
}

bool PrintingBooking::book(const std::vector<FilterCoordinator::Decided>& flows) {
    for (const auto& decided : flows) {
        std::string out = line(decided.flow, decided.verdict, summary(decided.reason), decided.wouldBe);
        if (decided.count > 1) out += " (" + std::to_string(decided.count) + " flows)";
        sink_(std::move(out));
    }
    return inner_.book(flows);
}

asio::awaitable<FilterCoordinator::Resolution> PrintingBooking::resolve(Flow flow,
                                                                         std::optional<std::vector<Rule>> conflict) {
    const auto resolution = co_await inner_.resolve(flow, std::move(conflict));
    sink_(line(flow, resolution.verdict, summary(resolution.reason) + " (after a question)"));
    co_return resolution;
}

} // namespace tervanquil

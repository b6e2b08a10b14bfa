#include "Filter/PrintingBooking.hpp"

#include <TervanquilCore/Model/Descriptions.hpp>

namespace tervanquil {
namespace {

// How far back a resolved flow's record is looked for: the flows settled by
// one answer, and a few booked meanwhile.
constexpr std::int64_t lookBack = 256;

std::string word(Verdict verdict) { return verdict == Verdict::allow ? "allow" : "deny"; }

} // namespace

PrintingBooking::PrintingBooking(FlowBooking& inner, FilterCoordinator& coordinator, Sink sink)
    : inner_(inner), coordinator_(coordinator), sink_(std::move(sink)) {}

std::string PrintingBooking::line(const Flow& flow, Verdict verdict, const std::string& why,
                                  std::optional<Verdict> wouldBe) {
    std::string out = word(verdict) + " " + flow.process.path + " (pid " + std::to_string(flow.process.pid) +
                      ") to " + flow.destination.displayName();
    if (flow.destination.port) out += ":" + std::to_string(*flow.destination.port);
    out += " " + flow.transport.displayName() + ": " + why;
    if (wouldBe && *wouldBe != verdict) out += " (would be " + word(*wouldBe) + ")";
    return out;
}

asio::awaitable<void> PrintingBooking::record(Flow flow, Verdict verdict, Reason reason,
                                              std::optional<Verdict> wouldBe) {
    sink_(line(flow, verdict, summary(reason), wouldBe));
    co_await inner_.record(std::move(flow), verdict, std::move(reason), wouldBe);
}

asio::awaitable<void> PrintingBooking::noteDenied(Flow flow, Reason reason) {
    return inner_.noteDenied(std::move(flow), std::move(reason));
}

asio::awaitable<Verdict> PrintingBooking::resolve(Flow flow, std::optional<std::vector<Rule>> conflict) {
    const Verdict verdict = co_await inner_.resolve(flow, std::move(conflict));
    std::string why = "after a question";
    const auto records = co_await coordinator_.recentHistory(lookBack);
    for (const auto& record : records) {
        if (record.flow.id != flow.id) continue;
        why = summary(record.reason) + " (after a question)";
        break;
    }
    sink_(line(flow, verdict, why));
    co_return verdict;
}

} // namespace tervanquil

#include "Filter/FilterDataProvider.hpp"

#include "Filter/MakeFlow.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace tervanquil {
namespace {

constexpr std::string_view capturedVerdict = "allowed";

struct EndSide {
    std::optional<std::string> address;
    std::optional<std::int64_t> port;
};

// An address end gives its address (without an IPv6 scope) and port; a name
// end only its port.
EndSide sideOf(const std::optional<FlowEndpoint>& endpoint) {
    EndSide side;
    if (!endpoint) return side;
    if (endpoint->port != 0) side.port = endpoint->port;
    if (endpoint->kind == FlowEndpoint::Kind::address) {
        side.address = endpoint->host.substr(0, endpoint->host.find('%'));
    }
    return side;
}

} // namespace

FilterDataProvider::FilterDataProvider(FilterRuntime& runtime, ProcessInspector& inspector, CaptureControl& capture,
                                       FlowBooking& booking, FlowSource& source, asio::any_io_executor executor,
                                       Clock clock)
    : runtime_(runtime), inspector_(inspector), capture_(capture), booking_(booking), source_(source),
      executor_(std::move(executor)), clock_(std::move(clock)) {}

NewFlowVerdict FilterDataProvider::newFlow(const NewFlow& source) {
    const Date now = clock_();
    Flow flow = makeFlow(source, inspector_, now);
    Decision decision = runtime_.decide(flow, now);

    switch (decision.kind) {
        case Decision::Kind::verdict: {
            const Verdict verdict = decision.verdict;
            // Started before the verdict goes back; nobody waits for it.
            asio::co_spawn(executor_, book(flow, std::move(decision)), asio::detached);
            if (verdict == Verdict::deny) return NewFlowVerdict::deny();
            return NewFlowVerdict::allow(beginCapture(source, flow));
        }
        case Decision::Kind::conflict:
            asio::co_spawn(executor_, resolveAndResume(source.id, std::move(flow), std::move(decision.rules)),
                           asio::detached);
            return NewFlowVerdict::pause();
        case Decision::Kind::needsPrompt:
            asio::co_spawn(executor_, resolveAndResume(source.id, std::move(flow), std::nullopt), asio::detached);
            return NewFlowVerdict::pause();
    }
    return NewFlowVerdict::allow();
}

asio::awaitable<void> FilterDataProvider::book(Flow flow, Decision decision) {
    co_await booking_.record(flow, decision.verdict, decision.reason, decision.wouldBe);
    if (decision.verdict == Verdict::deny) co_await booking_.noteDenied(flow, decision.reason);
}

asio::awaitable<void> FilterDataProvider::resolveAndResume(UUID id, Flow flow,
                                                           std::optional<std::vector<Rule>> conflict) {
    Verdict verdict = Verdict::deny;
    try {
        verdict = co_await booking_.resolve(std::move(flow), std::move(conflict));
    } catch (...) {
        // The engine does not fail here; should it, the flow is refused
        // rather than held for ever.
        verdict = Verdict::deny;
    }
    source_.resume(id, verdict);
}

bool FilterDataProvider::beginCapture(const NewFlow& source, const Flow& flow) {
    auto session = capture_.session();
    if (!session || !session->wants(flow)) return false;
    EndSide local = sideOf(source.local);
    EndSide remote = sideOf(source.remote);
    if (!remote.address) remote.address = flow.destination.address;
    if (!remote.port) remote.port = flow.destination.port;
    session->begin(source.id, flow, Pcapng::Endpoints(local.address, remote.address, local.port, remote.port),
                   capturedVerdict);
    return true;
}

bool FilterDataProvider::flowData(const UUID& id, bool outbound, std::span<const std::uint8_t> bytes) {
    auto session = capture_.session();
    if (!session) return false;
    return session->record(id, outbound, bytes);
}

} // namespace tervanquil

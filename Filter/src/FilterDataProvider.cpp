#include "Filter/FilterDataProvider.hpp"

#include "Filter/MakeFlow.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

namespace tervanquil {
namespace {

constexpr std::string_view capturedVerdict = "allowed";

// Decisions that start their booking without waiting for verdictsSent().
constexpr std::size_t longRun = 256;

// The most decisions an empty hold list keeps room for: what two long
// runs need, not what a stalled booking once held.
constexpr std::size_t keptRoom = 2 * longRun;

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
                                       std::shared_ptr<const orv::TimeSource> time,
                                       std::shared_ptr<orv::UnifiedLogger> log, BookingLimits limits)
    : runtime_(runtime), inspector_(inspector), capture_(capture), booking_(booking), source_(source),
      executor_(std::move(executor)), time_(time ? std::move(time) : orv::systemTime()), log_(std::move(log)),
      limits_(limits) {
    takenIn_ = booking_.takeWaitingFrom([this] { bookWaitingHere(); });
}

FilterDataProvider::~FilterDataProvider() {
    if (takenIn_) booking_.takeWaitingFrom({});
    waitForBookings(std::chrono::seconds(10));
    reportUnbooked();
}

NewFlowVerdict FilterDataProvider::newFlow(const NewFlow& source) {
    const Date now = time_->now();
    Flow flow = makeFlow(source, inspector_, now);
    Decision decision = runtime_.decide(flow, now);
    // Allowed to an address whose name the source may have lost, where one
    // of the names it may be would have had it denied: decided as a question
    // nobody answered, never by the absence of the rule that denies the name.
    // The same under a name the system looked up, which anyone can have it
    // learn; denied under that name, it stays denied, as the fallback could
    // let through what a rule denies by that name.
    if ((!source.lostHostNames.empty() || source.moreHostNamesLost) && decision.kind == Decision::Kind::verdict &&
        decision.verdict == Verdict::allow &&
        (decision.reason.kind == Reason::Kind::rule ||
         (decision.reason.kind == Reason::Kind::mode && decision.reason.modeKind != FilterMode::Kind::monitorOnly))) {
        // Decided under each name in place: a copy of the whole flow for
        // each would cost every such flow while answers are being lost.
        // Where more may be lost than were named, no number of them clears it.
        bool denied = source.moreHostNamesLost;
        std::optional<std::string> host = std::move(flow.destination.host);
        for (std::size_t i = 0; i < source.lostHostNames.size() && !denied; ++i) {
            flow.destination.host = Destination::normalize(source.lostHostNames[i]);
            const Decision asNamed = runtime_.decide(flow, now);
            denied = asNamed.kind == Decision::Kind::verdict && asNamed.verdict == Verdict::deny;
        }
        flow.destination.host = std::move(host);
        if (denied) decision = Decision::settled(runtime_.policy().fallback, Reason::promptTimeout());
    }
    // Its program was not found: a rule or the mode that lets an unknown
    // program through says nothing of the program whose flow it is, and a
    // question about it would have nobody to name. As a question nobody
    // answered; a deny stays a deny.
    if (source.programNotFound) {
        const bool settled = decision.kind == Decision::Kind::verdict;
        const bool denied = settled && decision.verdict == Verdict::deny;
        const bool watched = settled && decision.reason.kind == Reason::Kind::mode &&
                             decision.reason.modeKind == FilterMode::Kind::monitorOnly;
        if (!denied && !watched) decision = Decision::settled(runtime_.policy().fallback, Reason::promptTimeout());
    }

    switch (decision.kind) {
        case Decision::Kind::verdict: {
            const Verdict verdict = decision.verdict;
            const bool inspect = verdict == Verdict::allow && beginCapture(source, flow);
            hold(FilterCoordinator::Decided{std::move(flow), verdict, std::move(decision.reason), decision.wouldBe, 1,
                                            std::nullopt});
            if (verdict == Verdict::deny) return NewFlowVerdict::deny();
            return NewFlowVerdict::allow(inspect);
        }
        case Decision::Kind::conflict:
        case Decision::Kind::needsPrompt: {
            std::optional<std::vector<Rule>> conflict;
            if (decision.kind == Decision::Kind::conflict) conflict = std::move(decision.rules);
            std::lock_guard guard(bookingLock_);
            paused_.push_back(Paused{std::move(flow), std::move(conflict)});
            return NewFlowVerdict::pause();
        }
    }
    return NewFlowVerdict::allow();
}

void FilterDataProvider::hold(FilterCoordinator::Decided decided) {
    // Handed over before the verdict goes back, booked once it is out
    // (verdictsSent()) or when the booking takes it in; nobody waits for
    // it. A source that answers a long run of flows before it says so has
    // them booked meanwhile.
    const bool heard = takenIn_ && booking_.bookingIsHeard(decided);
    std::unique_lock lock(bookingLock_);
    bool start = false;
    if (behind_ || heldNow() >= limits_.heldBookings) {
        // Behind: the flows decided from now on join counted records until
        // the booking has room, so they stay behind what waits already.
        behind_ = true;
        count(decided);
        heardWaiting_ = heardWaiting_ || heard;
        start = claimDrain();
    } else {
        pending_.push_back(std::move(decided));
        heardWaiting_ = heardWaiting_ || heard;
        start = pending_.size() >= longRun && claimDrain();
    }
    lock.unlock();
    if (start) wakeBooking();
}

namespace {

// What a counted record stands for: one program, one destination (none,
// for a program's record of any destination), one verdict and reason.
std::string countedKey(const FilterCoordinator::Decided& decided) {
    const Flow& flow = decided.flow;
    const Destination& to = flow.destination;
    std::string key = flow.process.path;
    key += '\0';
    key += flow.process.appKey();
    key += '\0';
    key += to.host.value_or("");
    key += '\0';
    key += to.address.value_or("");
    key += '\0';
    key += to.port ? std::to_string(*to.port) : "";
    key += '\0';
    key += flow.transport.displayName();
    key += '\0';
    key += static_cast<char>('0' + static_cast<int>(decided.verdict));
    key += static_cast<char>('0' + (decided.wouldBe ? 1 + static_cast<int>(*decided.wouldBe) : 0));
    key += static_cast<char>('0' + static_cast<int>(decided.reason.kind));
    key += static_cast<char>('0' + static_cast<int>(decided.reason.origin));
    key += static_cast<char>('0' + static_cast<int>(decided.reason.modeKind));
    if (decided.reason.kind == Reason::Kind::rule) key += decided.reason.ruleID.string();
    return key;
}

} // namespace

void FilterDataProvider::count(FilterCoordinator::Decided& decided) {
    ++countedFlows_;
    const auto join = [&](std::size_t at) {
        auto& record = counted_[at];
        record.count += 1;
        record.lastDate = std::max(record.lastDate.value_or(record.flow.date), decided.flow.date);
    };
    std::string key = countedKey(decided);
    if (const auto known = countedIndex_.find(key); known != countedIndex_.end()) return join(known->second);
    if (countedIndex_.size() >= limits_.countedRecords) {
        // Many destinations: the program's record for any of them.
        decided.flow.destination = Destination{};
        key = countedKey(decided);
        if (const auto known = countedIndex_.find(key); known != countedIndex_.end()) return join(known->second);
        if (countedIndex_.size() >= 2 * limits_.countedRecords) {
            --countedFlows_;
            ++unbooked_;
            return;
        }
    }
    countedIndex_.emplace(std::move(key), counted_.size());
    counted_.push_back(std::move(decided));
}

void FilterDataProvider::wakeBooking() {
    // One plain job on the booking's strand: no coroutine whose steps would
    // each hand over to another of the executor's threads, and no timer.
    // An isolated flow costs the one wake-up of the thread that books it.
    asio::post(booking_.bookingExecutor(), [this] { bookWhatWaits(); });
}

void FilterDataProvider::bookWhatWaits() {
    for (;;) {
        {
            std::lock_guard guard(bookingLock_);
            if (pending_.empty()) {
                draining_ = false;
                bookingsDone_.notify_all();
                return;
            }
            // The list the flow path fills and the batch booked last trade
            // places, each keeping its room: the flow path appends into
            // memory it used before instead of growing a new list each time.
            batch_.swap(pending_);
            heardWaiting_ = false;
            inBooking_ = batch_.size();
        }
        bool behind = false;
        try {
            behind = booking_.book(batch_);
        } catch (...) {
            // The engine does not fail here; should it, the next batch is
            // still booked.
        }
        // The booking keeps its own copies: the decisions go now, their
        // room stays for the flow path.
        batch_.clear();
        // Room a stalled booking once needed is given back.
        if (batch_.capacity() > keptRoom) batch_ = {};
        if (behind) {
            // The batch counts as held until the history has taken it, so
            // the flow path slows to the history's pace.
            asio::co_spawn(booking_.bookingExecutor(), catchUpThenBook(), asio::detached);
            return;
        }
        batchBooked();
    }
}

void FilterDataProvider::bookWaitingHere() {
    {
        std::lock_guard guard(bookingLock_);
        if (pending_.empty() || !claimDrain()) return;
    }
    bookWhatWaits();
}

asio::awaitable<void> FilterDataProvider::catchUpThenBook() {
    try {
        co_await booking_.catchUp();
    } catch (...) {
        // A history that cannot be written keeps what it could not write
        // and says so itself; the bookings go on.
    }
    batchBooked();
    bookWhatWaits();
}

void FilterDataProvider::batchBooked() {
    std::unique_lock lock(bookingLock_);
    inBooking_ = 0;
    // The counted records go behind what waited before them, and what is
    // decided from now on behind them.
    if (!counted_.empty()) {
        pending_.insert(pending_.end(), std::make_move_iterator(counted_.begin()),
                        std::make_move_iterator(counted_.end()));
        counted_.clear();
        countedIndex_.clear();
    }
    behind_ = heldNow() >= limits_.heldBookings;
    const bool unreported = unbooked_ != unbookedReported_;
    lock.unlock();
    if (unreported) reportUnbooked();
}

void FilterDataProvider::reportUnbooked() {
    std::uint64_t unreported = 0;
    {
        std::lock_guard guard(bookingLock_);
        unreported = unbooked_ - std::exchange(unbookedReported_, unbooked_);
    }
    if (unreported == 0 || !log_) return;
    log_->write(orv::UnifiedLogType::error, std::to_string(unreported) +
                                                " decided flows got their verdict without a record while booking "
                                                "was behind");
}

std::size_t FilterDataProvider::heldBookings() const {
    std::lock_guard guard(bookingLock_);
    return heldNow();
}

std::uint64_t FilterDataProvider::countedFlows() const {
    std::lock_guard guard(bookingLock_);
    return countedFlows_;
}

std::uint64_t FilterDataProvider::unbookedFlows() const {
    std::lock_guard guard(bookingLock_);
    return unbooked_;
}

void FilterDataProvider::flowsRead() { inspector_.shareChecks(); }

int FilterDataProvider::changesToWaitOn() { return inspector_.loaderChanges(); }

void FilterDataProvider::waited(bool changed) { inspector_.waited(changed); }

void FilterDataProvider::verdictsSent() {
    // Flows read after this are checked anew.
    inspector_.endSharedChecks();
    std::vector<Paused> paused;
    bool drain = false;
    {
        std::lock_guard guard(bookingLock_);
        paused.swap(paused_);
        resolving_ += paused.size();
        // What nobody hears at once waits to be taken in, or for a long run
        // (hold()), unless somebody waits for the bookings (a stop).
        drain = !pending_.empty() && (!takenIn_ || heardWaiting_ || waitingForBookings_ > 0) && claimDrain();
    }
    for (auto& flow : paused) asio::co_spawn(executor_, resolveAndResume(std::move(flow)), asio::detached);
    if (drain) wakeBooking();
}

bool FilterDataProvider::claimDrain() { return !std::exchange(draining_, true); }

bool FilterDataProvider::waitForBookings(std::chrono::milliseconds limit) {
    std::unique_lock lock(bookingLock_);
    ++waitingForBookings_;
    lock.unlock();
    verdictsSent();
    lock.lock();
    if (!pending_.empty() && claimDrain()) {
        lock.unlock();
        wakeBooking();
        lock.lock();
    }
    const bool done = bookingsDone_.wait_for(
        lock, limit, [this] { return !draining_ && pending_.empty() && counted_.empty() && resolving_ == 0 && paused_.empty(); });
    --waitingForBookings_;
    return done;
}

asio::awaitable<void> FilterDataProvider::resolveAndResume(Paused paused) {
    const UUID id = paused.flow.id;
    Verdict verdict = Verdict::deny;
    try {
        verdict = (co_await booking_.resolve(std::move(paused.flow), std::move(paused.conflict))).verdict;
    } catch (...) {
        // The engine does not fail here; should it, the flow is refused
        // rather than held for ever.
        verdict = Verdict::deny;
    }
    source_.resume(id, verdict);
    std::lock_guard guard(bookingLock_);
    --resolving_;
    bookingsDone_.notify_all();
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

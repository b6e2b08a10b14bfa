#include "Filter/Netfilter/DnsOverTcp.hpp"

#include <algorithm>

namespace tervanquil::netfilter {

DnsOverTcp::DnsOverTcp(HostNameCache& names, Limits limits, std::shared_ptr<const orv::TimeSource> time)
    : names_(names), limits_(limits), time_(std::move(time)) {}

namespace {

// Whether `payload` is whole DNS messages, each after its length, and
// nothing more.
bool wholeMessages(std::span<const std::uint8_t> payload) {
    std::size_t at = 0;
    while (payload.size() - at >= 2) {
        const std::size_t length = (static_cast<std::size_t>(payload[at]) << 8) | payload[at + 1];
        if (length < 12) return false;
        at += 2 + length;
    }
    return at == payload.size() && at > 0;
}

// Whether `payload` is a message's length alone, as a client that writes
// the length apart from the message sends it.
bool aLengthAlone(std::span<const std::uint8_t> payload) {
    return payload.size() == 2 && ((static_cast<std::size_t>(payload[0]) << 8) | payload[1]) >= 12;
}

// Whether `payload` begins with an answer's length and header.
bool beginsAnAnswer(std::span<const std::uint8_t> payload) {
    if (payload.size() < 2 + 12) return false;
    const std::size_t length = (static_cast<std::size_t>(payload[0]) << 8) | payload[1];
    return length >= 12 && (payload[4] & 0x80) != 0;
}

} // namespace

std::size_t DnsOverTcp::add(const FlowTuple& conversation, bool outbound, const TcpSegment& segment,
                            std::span<const std::uint8_t> payload, std::uint32_t uid,
                            std::optional<std::uint32_t> account) {
    // Its addresses are a first hop's: the conversation they name is not
    // its socket's.
    if (segment.routed) return 0;
    const double now = time_->uptime();
    auto found = streams_.find(conversation);
    if (found == streams_.end()) {
        if (!outbound || segment.rst || segment.fin) return 0;
        // A conversation that began before the daemon looked is joined at
        // a segment of this machine's that starts and ends with questions,
        // or that holds a question's length alone, where the next holds
        // the whole question.
        if (!segment.syn && !wholeMessages(payload) && !aLengthAlone(payload)) return 0;
        makeRoom(now);
        found = streams_.emplace(conversation, Stream{}).first;
        found->second.uid = uid;
        found->second.account = account.value_or(uid);
        found->second.joined = !segment.syn;
    }
    Stream& stream = found->second;
    Direction& direction = outbound ? stream.queries : stream.answers;
    // Another socket may send on the conversation's addresses and ports; its
    // segments are none of the stream's. One of another user is told by its
    // uid; a SYN once the stream began is another socket's, or this one's
    // sent again, which carries nothing new.
    if ((outbound && uid != stream.uid) || (segment.syn && direction.started)) return 0;
    stream.lastSeen = now;
    if (segment.syn) direction.started = true;
    TcpSegment from = segment;
    std::span<const std::uint8_t> bytes = payload;
    std::vector<std::uint8_t> lengthAndQuestion;
    if (outbound && stream.joined && !direction.started && !segment.rst && !payload.empty()) {
        if (stream.lengthApart && segment.sequence == stream.lengthApart->sequence + 2) {
            lengthAndQuestion.assign(stream.lengthApart->length.begin(), stream.lengthApart->length.end());
            lengthAndQuestion.insert(lengthAndQuestion.end(), payload.begin(), payload.end());
            if (wholeMessages(lengthAndQuestion)) {
                from.sequence = stream.lengthApart->sequence;
                bytes = lengthAndQuestion;
                direction.started = true;
            }
        }
        if (!direction.started && wholeMessages(payload)) direction.started = true;
        stream.lengthApart.reset();
        if (!direction.started && aLengthAlone(payload))
            stream.lengthApart = Stream::LengthApart{segment.sequence, {payload[0], payload[1]}};
    }
    // Answers are followed once the questions are: an answer to a question
    // never filed would teach nothing, and would not count as lost.
    if (!outbound && stream.joined && stream.queries.started && !direction.started && beginsAnAnswer(payload))
        direction.started = true;
    std::size_t messages = 0;
    if (direction.started && !direction.lost && !segment.rst) {
        bool gap = false;
        const auto fresh = direction.sequence.fresh(from, bytes, &gap);
        if (gap) {
            direction.lost = true;
            direction.pending.clear();
            direction.pending.shrink_to_fit();
        } else {
            auto& bytes = direction.pending;
            bytes.insert(bytes.end(), fresh.begin(), fresh.end());
            std::size_t at = 0;
            while (bytes.size() - at >= 2) {
                const std::size_t length = (static_cast<std::size_t>(bytes[at]) << 8) | bytes[at + 1];
                if (bytes.size() - at - 2 < length) break;
                const auto message = std::span<const std::uint8_t>(bytes).subspan(at + 2, length);
                if (outbound)
                    names_.addQuery(conversation, message, stream.uid, stream.account);
                else if (!names_.addAnswer(conversation, message))
                    // Its question may be one asked while the questions
                    // could not be followed.
                    names_.unmatched(message, {stream.account}, stream.queries.lost);
                ++messages;
                at += 2 + length;
            }
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    // A FIN from the resolver ends what it sends, and a reset ends both
    // ways; a message still unfinished never will be.
    if ((segment.fin && !outbound) || segment.rst) streams_.erase(found);
    return messages;
}

void DnsOverTcp::makeRoom(double now) {
    std::erase_if(streams_, [&](const auto& entry) { return now - entry.second.lastSeen > limits_.idleLifetime; });
    while (!streams_.empty() && streams_.size() >= limits_.connections) {
        auto quietest = std::min_element(streams_.begin(), streams_.end(), [](const auto& a, const auto& b) {
            return a.second.lastSeen < b.second.lastSeen;
        });
        streams_.erase(quietest);
    }
}

} // namespace tervanquil::netfilter

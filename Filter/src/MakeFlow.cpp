#include "Filter/MakeFlow.hpp"

#include <sodium.h>

#include <cstring>

namespace tervanquil {

Transport transportOf(int protocol) {
    switch (protocol) {
        case 6: return Transport::tcp();
        case 17: return Transport::udp();
        default: return Transport::other(protocol);
    }
}

Flow makeFlow(const NewFlow& flow, ProcessInspector& inspector, Date now, UUID id) {
    ProcessIdentity process = flow.declaredProcess
                                  ? inspector.identityOfExecutable(flow.declaredProcess->pid,
                                                                   flow.declaredProcess->executable)
                                  : inspector.identity(flow.token);

    std::optional<std::string> host = flow.remoteHostName;
    std::optional<std::string> address;
    std::optional<std::int64_t> port;
    if (flow.remote) {
        if (flow.remote->port != 0) port = flow.remote->port;
        if (flow.remote->kind == FlowEndpoint::Kind::name) {
            // The name the application looked up wins over the endpoint's.
            if (!host) host = flow.remote->host;
        } else {
            // An IPv6 scope ("%eth0") names a local interface, not the peer.
            address = flow.remote->host.substr(0, flow.remote->host.find('%'));
        }
    }

    Flow result;
    result.id = id;
    result.date = now;
    result.process = std::move(process);
    result.destination = Destination(std::move(host), std::move(address), port);
    result.transport = transportOf(flow.protocol);
    return result;
}

FlowIds::FlowIds() {
    if (sodium_init() < 0) throw FlowSourceError("The system's random source is not available.");
    randombytes_buf(key_.data(), key_.size());
}

UUID FlowIds::next() {
    std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> nonce{};
    const std::uint64_t count = counter_.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(nonce.data(), &count, sizeof count);
    UUID id;
    crypto_stream_chacha20(id.bytes.data(), id.bytes.size(), nonce.data(), key_.data());
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40); // version 4
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80); // variant 1
    return id;
}

} // namespace tervanquil

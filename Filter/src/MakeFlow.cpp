/*
 * Turns a NewFlow into a Flow stamped with the given time. The process identity comes from the
 * declared pid and executable when present, and from the token otherwise. The destination combines
 * the host name, address and port.
 */
#include "Filter/MakeFlow.hpp"

namespace tervanquil {

Transport transportOf(int protocol) {
    switch (protocol) {
        case 6: return Transport::tcp();
        case 17: return Transport::udp();
        // Any protocol number other than 6 and 17 is kept as an other transport carrying that
        // number.
        default: return Transport::other(protocol);
    }
}

Flow makeFlow(const NewFlow& flow, ProcessInspector& inspector, Date now) {
    ProcessIdentity process = flow.declaredProcess
                                  ? inspector.identityOfExecutable(flow.declaredProcess->pid,
                                                                   flow.declaredProcess->executable)
                                  : inspector.identity(flow.token);

    std::optional<std::string> host = flow.remoteHostName;
    std::optional<std::string> address;
    std::optional<std::int64_t> port;
    if (flow.remote) {
        // A port of 0 means none, so the destination then gets no port.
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
    result.id = flow.id;
    result.date = now;
    result.process = std::move(process);
    result.destination = Destination(std::move(host), std::move(address), port);
    result.transport = transportOf(flow.protocol);
    return result;
}

} // namespace tervanquil

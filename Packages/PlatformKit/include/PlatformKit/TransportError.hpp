#pragma once

#include <stdexcept>
#include <string>

namespace platformkit {

// Why a call on a connection did not get the peer's answer.
enum class TransportErrorKind {
    unreachable,   // nobody serves the socket (no socket file, or nobody listening on it)
    busy,          // the service's queue of connections waiting to be accepted stayed full
    refused,       // the peer failed this side's peer policy, or the socket may not be opened
    turnedAway,    // the peer ended the connection and said why (this user, a message too large)
    interrupted,   // the peer went away after the connection was made
    invalidated,   // the connection was ended on this side, or is no longer usable
    tooLarge,      // a message was beyond the frame cap
    malformed,     // the peer sent something that is not a frame of this protocol
    badReply,      // the reply was not of the shape the caller expected
    remoteFailure, // the peer could not serve the call (unknown selector, reply not sendable)
    cancelled,     // the caller cancelled the wait
};

// The failure of one call, or the reason a connection ended. what() is a
// sentence that can be shown to the user as it is.
class TransportError : public std::runtime_error {
public:
    TransportError(TransportErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}

    TransportErrorKind kind() const noexcept { return kind_; }

private:
    TransportErrorKind kind_;
};

}  // namespace platformkit

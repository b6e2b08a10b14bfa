#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "PlatformKit/PeerPolicy.hpp"
#include "PlatformKit/Value.hpp"

namespace platformkit {

class Connection;

// One incoming call as a handler sees it.
struct Call {
    std::string selector;
    Values arguments;
    // Who made the call, as admitted when the connection was made; the
    // service's administrator checks go by `peer.uid`.
    PeerCredentials peer;
    // The connection the call came in on, for a handler that registers it
    // (to call back into the peer's own exported interface).
    std::shared_ptr<Connection> connection;
};

// The answer to one call. Copies share one answer: the first operator() of
// any copy is sent and later ones are ignored, and when the last copy goes
// away unanswered (a handler that failed or forgot) the interface's fallback
// for that selector is sent. So every call is answered exactly once. Safe to
// use from any thread.
//
// The caller may withdraw a call it no longer waits for. A handler that cares
// says so with whenWithdrawn() before it returns; a withdrawal of any other
// call is ignored, and the call is served and answered as usual (so a peer
// cannot shed the work it asked for and go on asking).
class Reply {
public:
    // True when these values are the answer that goes: false after an
    // earlier answer, or once the caller withdrew the call.
    bool operator()(Values values) const;
    bool answered() const;
    // `handler` runs once, on the connection's strand, when the caller
    // withdraws this call: with false while it is unanswered (it then counts
    // as answered, and nothing is sent for it), with true when the answer
    // had already left and crossed the withdrawal, so the caller never used
    // it. It never runs for a call the caller did not withdraw.
    void whenWithdrawn(std::function<void(bool answered)> handler) const;
    // The call now waits in a line of the handler's own, which bounds what
    // it holds there: it gives back its place among the calls served at
    // once, so that the caller's other calls, and everyone else's, are
    // served meanwhile. It still counts among its connection's calls until
    // it is answered.
    void waitsInLine() const;

private:
    friend class Connection;
    struct State;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The selectors one side serves, each with its handler and the fallback reply
// (for example {false}, {Absent{}} or {false, ""}) sent when the handler
// throws or drops its Reply. Handlers run on the connection's strand, one call
// after another in arrival order; whatever a handler does not answer at once
// it may answer later, from anywhere.
class Interface {
public:
    // The handler answers through the Reply, now or later.
    using Method = std::function<void(Call, Reply)>;
    // The coroutine runs on the connection's strand; what it returns is the
    // reply. Coroutines of different calls interleave at their co_awaits, so
    // replies may leave in another order than the calls came.
    using Coroutine = std::function<asio::awaitable<Values>(Call)>;
    // A one-way call: nothing is answered.
    using Notice = std::function<void(Call)>;

    Interface& method(std::string selector, Values fallback, Method handler);
    Interface& coroutine(std::string selector, Values fallback, Coroutine handler);
    Interface& notice(std::string selector, Notice handler);

private:
    friend class Connection;
    struct Entry {
        Values fallback;
        std::variant<Method, Coroutine, Notice> handler;
    };
    const Entry* find(const std::string& selector) const;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace platformkit

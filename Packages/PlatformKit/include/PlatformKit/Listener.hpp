#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>

#include "PlatformKit/Connection.hpp"
#include "PlatformKit/PeerPolicy.hpp"

namespace platformkit {

// What one service lets its clients hold at once. Every connection costs a
// descriptor and its buffers, and any local user may connect: without caps
// one of them could take all of both and lock everyone else out.
struct ListenerLimits {
    std::size_t connectionsPerUser = 64;
    std::size_t connections = 1024;
    // Places of `connections` that only the users `reserveFor` names may
    // take once the others are all held, so that many users together cannot
    // lock those out who must always get through (root, the user at the
    // computer, administrators). None are kept without `reserveFor`, which
    // is asked only when the other places are all held.
    //
    // Who may take a reserved place can change while it is held (another
    // user comes to the computer, an administrator is one no more). Once
    // every place a newcomer may take is held, a connection in a reserved
    // place whose user may no longer take that place, by the same
    // predicates asked again, is ended (its peer told why) and the newcomer
    // takes its place: the reserve counts by who may hold it now.
    std::size_t reserved = 2 * 64;
    std::function<bool(uid_t)> reserveFor;
    // The last `innermost` of the reserved places, which only the users
    // `innermostFor` names may take (root and the user at the computer):
    // however many of the others `reserveFor` names hold all they may,
    // these are still there for them; they may take the other reserved
    // places too. Asked only when the places the asker may otherwise take
    // are all held; none are kept without it.
    std::size_t innermost = 64;
    std::function<bool(uid_t)> innermostFor;
    // The last `forRoot` of the innermost places, which only root takes:
    // whoever `innermostFor` names holds all one user may, root is never
    // locked out. None without `innermostFor`.
    std::size_t forRoot = 8;
    // The user a peer's uid counts as for the caps per user, the places of
    // calls served at once and the shares of replies: a person who may run
    // processes under many uids (subordinate ones) is one user, not many.
    // Without it every uid is its own.
    std::function<uid_t(uid_t)> countAs;
    // What each connection may owe its peer before it stops reading, and
    // the bytes all of them together may have waiting to be written before
    // those with a backlog of their own stop and further replies are
    // refused (see SharedBacklog); of those, what the peers `intakeFor`
    // gives the lesser share may be owed together.
    BacklogLimits backlog;
    std::size_t backlogBytes = 64u * 1024u * 1024u;
    std::size_t lesserBacklogBytes = 32u * 1024u * 1024u;
    // The calls served at once, service-wide, of those peers and of all
    // others; the rest wait, and each place that comes free goes to the
    // users waiting in turn. The peers of the full share may have more, not
    // without bound: what building replies holds is bounded here.
    std::size_t lesserCallsInProgress = 8;
    std::size_t callsInProgress = 16;
    // The bytes of frames being received on all connections together, and
    // the share of them the peers `intakeFor` gives the lesser share may
    // hold; what each peer may send at most. Without `intakeFor` every peer
    // may send frames up to the cap and draws on the whole budget.
    std::size_t intakeBytes = 2 * FrameCodec::maxBodySize;
    std::size_t lesserIntakeBytes = 64u * 1024u * 1024u;
    std::function<IntakeAllowance(uid_t)> intakeFor;
    // How long accepting pauses when the process is out of descriptors (or
    // memory): retrying at once would only spin.
    std::chrono::milliseconds acceptBackoff{100};
};

// A service's listening socket. It admits only peers that satisfy its policy
// and hands each admitted connection to the accept handler, which sets the
// connection's exported interface and handlers; the listener then resumes it.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Returns false to turn the connection away.
    using AcceptHandler = std::function<bool(const std::shared_ptr<Connection>&)>;
    // Told about every peer the policy refused, for the owner's log.
    using RefusalHandler = std::function<void(const PeerCredentials&, const std::string& reason)>;
    // Told when accepting failed for lack of resources and pauses, for the owner's log.
    using ShortageHandler = std::function<void(const std::string& reason)>;

    static std::shared_ptr<Listener> create(asio::any_io_executor executor, std::filesystem::path socketPath,
                                            PeerPolicy policy, AcceptHandler accept);
    ~Listener();

    void setRefusalHandler(RefusalHandler handler);
    void setShortageHandler(ShortageHandler handler);
    // Set before resume(). A peer past a cap is refused at once, through the
    // refusal handler.
    void setLimits(ListenerLimits limits);

    // Binds the socket and starts accepting. The socket's directory must be
    // ready (SocketLocation::prepareDirectory); a stale socket left by an
    // earlier run is replaced, a live one is not. Throws SocketLocationError
    // when the path is taken or cannot be bound.
    void resume();

    // The first half of resume(): binds the socket and listens, without
    // accepting yet. A peer that connects now waits in the backlog and is
    // served from resume() on, rather than refused while its service is
    // still starting. Throws as resume() does.
    void listen();

    // Stops accepting and removes the socket file. Connections already made
    // stay up. Idempotent.
    void invalidate();

    const std::filesystem::path& socketPath() const { return socketPath_; }

    Listener(asio::any_io_executor executor, std::filesystem::path socketPath, PeerPolicy policy,
             AcceptHandler accept);

private:
    struct Admissions;

    asio::awaitable<void> acceptLoop();
    void admit(asio::local::stream_protocol::socket socket);
    void refuse(asio::local::stream_protocol::socket& socket, const PeerCredentials& peer, const std::string& reason);
    void removeSocketFile();

    asio::any_io_executor executor_;
    asio::strand<asio::any_io_executor> strand_;
    asio::local::stream_protocol::acceptor acceptor_;
    const std::filesystem::path socketPath_;
    const PeerPolicy policy_;
    AcceptHandler accept_;
    std::mutex mutex_;
    RefusalHandler refusal_;
    ShortageHandler shortage_;
    ListenerLimits limits_;
    // Shared with the admitted connections, which may outlive the listener.
    std::shared_ptr<Admissions> admissions_;
    std::shared_ptr<SharedBacklog> sharedBacklog_;
    std::shared_ptr<IntakeBudget> intake_;
    bool resumed_ = false;
    bool invalidated_ = false;
    bool listening_ = false;
    dev_t boundDevice_ = 0;
    ino_t boundInode_ = 0;
};

}  // namespace platformkit

#pragma once

#include "Filter/CaptureControl.hpp"
#include "Filter/NoticeSender.hpp"
#include "Filter/XPCPrompter.hpp"

#include <OrvCore/UnifiedLog.hpp>
#include <PlatformKit/Connection.hpp>
#include <PlatformKit/Listener.hpp>
#include <PlatformKit/PeerPolicy.hpp>
#include <TervanquilCore/Engine/FilterCoordinator.hpp>
#include <TervanquilCore/Model/TervanquilIPC.hpp>

#include <asio/any_io_executor.hpp>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tervanquil {

// What the service works on. All of it must outlive the service and every
// call still being answered.
struct FilterServiceParts {
    FilterCoordinator& coordinator;
    XPCPrompter& prompter;
    NoticeSender& notices;
    CaptureControl& capture;
    std::string version; // the build number as text, for ping and status
};

struct FilterServiceOptions {
    std::filesystem::path socketPath;   // where the listener listens
    platformkit::PeerPolicy peerPolicy; // who may connect
    bool devMode = false;
    // Test hooks; left empty, the real checks and the real log are used.
    std::function<bool(uid_t)> isAdministrator; // SystemUsers::isAdministrator
    std::function<bool(uid_t)> mayRegister;     // ActiveSession::mayRegister(uid, devMode, geteuid(), localUser()):
                                                // the user at the machine
    std::function<pid_t()> processID;           // getpid
    std::shared_ptr<orv::UnifiedLogger> log;    // FilterLog::logger(FilterLog::ipc)
    // SystemUsers::sessionManagerRuns: without one, a refusal says that
    // nobody is known to be at this computer.
    std::function<bool()> sessionManagerRuns;
    // The user a peer's uid counts as for what one user may hold of the
    // service (the owner's account, for a subordinate uid); empty, each uid
    // is its own.
    std::function<uid_t(uid_t)> countAs;
};

// The filter's inter-process service: a listener that admits only the peers
// its policy allows, and one session per admitted connection that answers
// every operation of FilterXPCProtocol.
//
// Who the caller is decides what it may do, anew at every call, from the uid
// the kernel reported for the connection and never from anything the caller
// sends: the history and the captures are for administrators; the changes
// that act for every user of the machine (mode, policy, rules, unlocks,
// registrations) for root, an administrator or the user at the machine
// (`mayRegister`). The peer policy that admits the connection is only a
// first filter. Refused and failed calls answer NO, "[]", absent or a
// message; nothing the caller sends can stop the filter.
class FilterXPCService {
public:
    // One connection's answers. Holds no state of its own: every answer is
    // worked out from the parts at the time of the call.
    class Session;

    static constexpr std::string_view pongPrefix = "pong from filter pid ";

    // The largest call a client may send: one that may change the filter
    // (a whole list of managed rules), and any other (a ping, a status).
    // Calls being received take at most `intakeBytes` together, of which
    // the clients that may not change the filter hold `lesserIntakeBytes`.
    static constexpr std::size_t largestCall = TervanquilIPC::largestChangeCall;
    static constexpr std::size_t largestCallOfOthers = 1024u * 1024u;
    static constexpr std::size_t intakeBytes = 128u * 1024u * 1024u;
    static constexpr std::size_t lesserIntakeBytes = 16u * 1024u * 1024u;
    static constexpr std::string_view fileReadAudit = "capture file read by an administrator";

    FilterXPCService(asio::any_io_executor executor, FilterServiceParts parts, FilterServiceOptions options);
    // A service whose parts come with start(), so that it can listen while
    // the filter is still building them.
    FilterXPCService(asio::any_io_executor executor, FilterServiceOptions options);
    ~FilterXPCService();
    FilterXPCService(const FilterXPCService&) = delete;
    FilterXPCService& operator=(const FilterXPCService&) = delete;

    // Prepares the socket's directory, binds the socket and listens; logs
    // "ipc listening on <path>". An application that connects from now on
    // waits for its answers until start(), instead of being turned away
    // while the filter starts. Throws platformkit::SocketLocationError when
    // the socket cannot be bound. Idempotent.
    void listen();
    // Listens (when listen() was not called) and answers from now on. The
    // first form needs the parts given at construction.
    void start();
    void start(FilterServiceParts parts);
    // Stops listening and ends every session. Idempotent.
    void stop();

    const std::filesystem::path& socketPath() const;
    // The sessions whose connection has not ended yet.
    std::size_t sessionCount() const;

    // "Unlocked until 10:00 (code from helpdesk). Network access is
    // unrestricted; the Tervanquil app is visible." with the end as the local
    // time of day.
    static std::string unlockedText(Date until, const std::string& key, bool showUI);

    struct Shared;
    // A log line, written a few times a minute at most.
    using Report = std::function<void(orv::UnifiedLogType, const std::string&)>;

private:
    static bool accept(const std::shared_ptr<Shared>& shared,
                       const std::shared_ptr<platformkit::Connection>& connection, const Report& report);

    const std::shared_ptr<Shared> shared_;
    std::shared_ptr<platformkit::Listener> listener_;
};

} // namespace tervanquil

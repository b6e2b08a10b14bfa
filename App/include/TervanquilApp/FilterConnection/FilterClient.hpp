#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "PlatformKit/Connection.hpp"
#include "PlatformKit/Interface.hpp"
#include "PlatformKit/SocketLocation.hpp"
#include "PlatformKit/Value.hpp"
#include "TervanquilCore/Engine/AppCounters.hpp"
#include "TervanquilCore/Engine/FilterStatus.hpp"
#include "TervanquilCore/Engine/PromptPolicy.hpp"
#include "TervanquilCore/Model/FilterMode.hpp"
#include "TervanquilCore/Model/Rule.hpp"
#include "TervanquilCore/Model/UUID.hpp"
#include "TervanquilCore/Model/XPCProtocols.hpp"
#include "TervanquilCore/Records/CaptureRequest.hpp"
#include "TervanquilCore/Records/ConnectionRecord.hpp"

namespace tervanquil {

// The application's one channel to the filter daemon: one operation for each
// operation the filter serves, each turning its arguments into the wire form
// and the reply into a typed result or an error.
//
// One connection is made on first use and kept until the transport reports it
// invalidated or interrupted; the next operation then makes a fresh one. The
// client never closes a connection itself and has no time-out of its own: a
// caller that needs a bound imposes it (the command-line mode's watchdog).
//
// Operations may run concurrently from any coroutine on any executor; their
// replies may come in any order. The client must outlive the start of each
// operation; a waiting operation keeps its connection alive by itself. Besides the errors named with each
// operation, every operation fails with the transport's own
// platformkit::TransportError when the filter cannot be reached, is refused
// by the peer policy, or goes away before it answers, and with
// platformkit::TransportError (badReply) when the reply has the wrong shape.
class FilterClient {
public:
    // A refusal of the filter, or a usage error of the command-line mode;
    // what() is the text for the user.
    class XPCError : public std::runtime_error {
    public:
        explicit XPCError(const std::string& description) : std::runtime_error(description) {}
    };

    struct Options {
        // Where the filter's socket is; tests and development mode pass their own.
        std::filesystem::path socketDirectory{platformkit::SocketLocation::systemDirectory};
        // Outside development mode only a filter running as root is spoken
        // to; in development mode only one running as this process's user.
        bool devMode = false;
    };

    // The pair the filter answers to an unlock code.
    struct UnlockResult {
        bool ok = false;
        std::string message;

        bool operator==(const UnlockResult&) const = default;
    };

    // The build number compiled into this program, "0" when the build gave
    // none. It is the last part of the service name, so an application only
    // finds the filter of its own build.
    static const std::string& buildNumber();

    // <directory>/<service prefix>.<build number>.sock
    static std::filesystem::path socketPath(const std::filesystem::path& directory);

    // Makes no connection. With a prompt handler, the filter may call it back
    // over every connection this client makes; without one, nothing is
    // exported. Connections run on `executor`. Without options: the installed
    // filter, which must run as root.
    explicit FilterClient(asio::any_io_executor executor, std::shared_ptr<AppXPCProtocol> promptHandler = nullptr);
    FilterClient(asio::any_io_executor executor, std::shared_ptr<AppXPCProtocol> promptHandler, Options options);
    ~FilterClient();
    FilterClient(const FilterClient&) = delete;
    FilterClient& operator=(const FilterClient&) = delete;

    const std::filesystem::path& socketPath() const { return socketPath_; }

    // The filter's greeting.
    asio::awaitable<std::string> ping();
    // Throws DecodingError when the reply is not a status (also when the filter
    // could not give one).
    asio::awaitable<FilterStatus> status();
    // Throws DecodingError when the reply is not a list of rules.
    asio::awaitable<std::vector<Rule>> rules();
    // The newest records, newest first; empty for callers who are not
    // administrators. Throws DecodingError for an undecodable reply.
    asio::awaitable<std::vector<ConnectionRecord>> history(std::int64_t limit);
    // Empty for callers who are not administrators.
    asio::awaitable<std::vector<AppCount>> appCounts();

    // Refused: XPCError "Not allowed: this setting is managed by your organisation."
    asio::awaitable<void> setMode(FilterMode mode);
    asio::awaitable<void> setPolicy(PromptPolicy policy);
    // Refused: XPCError "Not allowed: rules are managed by your organisation."
    asio::awaitable<void> addRule(Rule rule);
    asio::awaitable<void> updateRule(Rule rule);
    asio::awaitable<void> setManagedRules(std::vector<Rule> rules);
    // False (no such rule, a managed one, or refused) is not an error.
    asio::awaitable<bool> removeRule(UUID id);

    // These four complete normally whatever the filter answers; the window
    // application treats them as done. The flag is the filter's word on
    // whether it did it, for callers that report it (the command-line mode).
    asio::awaitable<bool> setHistoryRetention(std::int64_t days);
    asio::awaitable<bool> clearHistory();
    asio::awaitable<bool> stopCapture();
    asio::awaitable<bool> endUnlock();

    // The filter's text on success; refused: XPCError with the filter's text
    // unchanged.
    asio::awaitable<std::string> startCapture(CaptureRequest capture);
    // None when there is no capture or the caller may not see it.
    asio::awaitable<std::optional<CaptureStatus>> captureStatus();
    // The finished capture file, or empty when there is none to give.
    asio::awaitable<platformkit::Bytes> captureFile();

    asio::awaitable<bool> registerPromptHandler();
    asio::awaitable<bool> registerNoticeHandler();

    // The one-time request code for the helpdesk.
    asio::awaitable<std::string> unlockChallenge();
    // False is not an error: the message says why.
    asio::awaitable<UnlockResult> unlock(std::string code);

private:
    // What the transport's handlers may touch: they hold it weakly, so a
    // connection outliving the client changes nothing.
    struct Slot {
        std::mutex mutex;
        std::shared_ptr<platformkit::Connection> connection;
    };

    std::shared_ptr<platformkit::Connection> connection();
    asio::awaitable<platformkit::Values> request(std::string_view selector, platformkit::Values arguments = {});
    asio::awaitable<bool> flag(std::string_view selector, platformkit::Values arguments = {});

    const asio::any_io_executor executor_;
    const std::filesystem::path socketPath_;
    const bool devMode_;
    const std::shared_ptr<AppXPCProtocol> promptHandler_;
    // The same exported interface serves every connection.
    const std::shared_ptr<const platformkit::Interface> exported_;
    const std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

} // namespace tervanquil

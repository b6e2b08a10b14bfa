#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "PlatformKit/Connection.hpp"
#include "PlatformKit/Interface.hpp"
#include "PlatformKit/SocketLocation.hpp"
#include "TervanquilApp/FilterConnection/FilterAccess.hpp"
#include "TervanquilCore/Model/XPCProtocols.hpp"

namespace tervanquil {

// The application's one channel to the filter daemon: FilterAccess over the
// inter-process connection, each operation turned into its wire form and its
// reply into a typed result by the operation's shared descriptor.
//
// One connection is made on first use and kept until the transport reports it
// invalidated or interrupted; the next operation then makes a fresh one. The
// client never closes a connection itself and has no time-out of its own: a
// caller that needs a bound imposes it (the command-line mode's watchdog).
//
// The client must outlive the start of each operation; a waiting operation
// keeps its connection alive by itself. Every operation fails with the
// transport's own platformkit::TransportError when the filter cannot be
// reached, is refused by the peer policy, or goes away before it answers,
// and with platformkit::TransportError (badReply) when the reply has the
// wrong shape.
class FilterClient final : public FilterAccess {
public:
    struct Options {
        // Where the filter's socket is; tests and development mode pass their own.
        std::filesystem::path socketDirectory{platformkit::SocketLocation::systemDirectory};
        // Outside development mode only a filter running as root is spoken
        // to; in development mode only one running as this process's user.
        bool devMode = false;
    };

    // The installed filter; in development mode (TERVANQUIL_DEV=1) one
    // running as this user, whose socket is in $TERVANQUIL_SOCKET_DIR when
    // that is set.
    static Options environmentOptions();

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
    ~FilterClient() override;
    FilterClient(const FilterClient&) = delete;
    FilterClient& operator=(const FilterClient&) = delete;

    const std::filesystem::path& socketPath() const { return socketPath_; }

    asio::awaitable<std::string> ping() override;
    asio::awaitable<FilterStatus> status() override;
    asio::awaitable<std::vector<Rule>> rules() override;
    asio::awaitable<std::vector<ConnectionRecord>> history(std::int64_t limit) override;
    asio::awaitable<std::vector<AppCount>> appCounts() override;

    asio::awaitable<Change> setMode(FilterMode mode) override;
    asio::awaitable<Change> setPolicy(PromptPolicy policy) override;
    asio::awaitable<Change> addRule(Rule rule) override;
    asio::awaitable<Change> updateRule(Rule rule) override;
    asio::awaitable<void> setManagedRules(std::vector<Rule> rules) override;
    asio::awaitable<Change> removeRule(UUID id) override;

    asio::awaitable<bool> setHistoryRetention(std::int64_t days) override;
    asio::awaitable<bool> clearHistory() override;
    asio::awaitable<bool> stopCapture() override;
    asio::awaitable<bool> endUnlock() override;

    asio::awaitable<std::string> startCapture(CaptureRequest capture) override;
    asio::awaitable<std::optional<CaptureStatus>> captureStatus() override;
    asio::awaitable<platformkit::Bytes> captureFile() override;

    asio::awaitable<bool> registerPromptHandler() override;
    asio::awaitable<bool> registerNoticeHandler() override;

    asio::awaitable<std::string> unlockChallenge() override;
    asio::awaitable<UnlockResult> unlock(std::string code) override;

private:
    // What the transport's handlers may touch: they hold it weakly, so a
    // connection outliving the client changes nothing.
    struct Slot {
        std::mutex mutex;
        std::shared_ptr<platformkit::Connection> connection;
    };

    std::shared_ptr<platformkit::Connection> connection();
    // One call of `operation`, its reply decoded by the operation's own
    // descriptor.
    template <class Operation>
    asio::awaitable<typename Operation::Result> call(const Operation& operation,
                                                     typename Operation::Argument argument = {});

    const asio::any_io_executor executor_;
    const std::filesystem::path socketPath_;
    const bool devMode_;
    const std::shared_ptr<AppXPCProtocol> promptHandler_;
    // The same exported interface serves every connection.
    const std::shared_ptr<const platformkit::Interface> exported_;
    const std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

} // namespace tervanquil

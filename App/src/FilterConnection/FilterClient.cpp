#include "TervanquilApp/FilterConnection/FilterClient.hpp"

#include <cstdlib>

#include "OrvCore/AppIdentity.hpp"
#include "PlatformKit/PeerPolicy.hpp"
#include "PlatformKit/TransportError.hpp"
#include "TervanquilApp/Core/Identity.hpp"
#include "TervanquilApp/FilterConnection/FilterStart.hpp"
#include "TervanquilCore/Engine/FilterCoordinator.hpp"
#include "TervanquilCore/Engine/PromptRequest.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"
#include "TervanquilCore/Model/XPCOperations.hpp"

namespace tervanquil {

namespace {

namespace Op = FilterXPCOperations;
using platformkit::Bytes;

constexpr std::string_view settingManaged = "Not allowed: this setting is managed by your organisation.";
constexpr std::string_view rulesManaged = "Not allowed: rules are managed by your organisation.";

// The filter runs, but so many connections wait to be accepted that ours
// found no place: not the same as a filter that is not there.
constexpr const char* busy =
    "The Tervanquil filter is running but too busy to take the connection. Try again shortly.";
constexpr const char* turnedAway = "The Tervanquil filter refused the request: ";

using Answered = XPCWire::FlagAndReason::Type;

// A refused change fails with the filter's reason; a filter that gives none
// (an older build) is explained with the fixed text, where there is one.
void throwIfRefused(const Answered& answer, std::string_view fallback = {}) {
    if (answer.ok) return;
    if (!answer.reason.empty()) throw FilterAccess::XPCError(answer.reason);
    if (!fallback.empty()) throw FilterAccess::XPCError(std::string(fallback));
}

// A yes that comes with a text: in force, not saved yet (a full disk).
std::optional<std::string> unsavedOf(const Answered& answer) {
    if (!answer.ok || answer.reason.empty()) return std::nullopt;
    return answer.reason;
}

FilterAccess::Change changeOf(const Answered& answer, std::string_view fallback) {
    throwIfRefused(answer, fallback);
    return {true, unsavedOf(answer)};
}

// A JSON reply the filter could not give reads as one it gave wrongly.
template <class T>
T required(std::optional<T> value) {
    if (!value) throw DecodingError("The filter gave no answer that could be read.");
    return std::move(*value);
}

// The interface the filter calls back on, made once per client. The handler
// takes the question and gives its answer as JSON text, as it travels.
std::shared_ptr<const platformkit::Interface> exportedInterface(const std::shared_ptr<AppXPCProtocol>& handler) {
    if (!handler) return nullptr;
    // The descriptors are static: the handlers name them without holding them.
    constexpr const auto& ask = AppXPCOperations::ask;
    constexpr const auto& blocked = AppXPCOperations::blocked;
    auto interface = std::make_shared<platformkit::Interface>();
    // A handler that fails or forgets to answer still lets the filter go on:
    // it gets a reply without an answer and applies its fallback verdict.
    interface->method(std::string(ask.selector), ask.encodeReply(PromptReply{}),
                      [handler](platformkit::Call call, platformkit::Reply reply) {
                          const auto request = platformkit::bytesAt(call.arguments, 0, ask.selector);
                          handler->askWithdrawable(AppXPCProtocol::Question{
                              request ? platformkit::textOf(*request) : std::string(),
                              [reply](std::string answer) { return reply({platformkit::bytesOf(answer)}); },
                              [reply](std::function<void(bool)> withdrawn) { reply.whenWithdrawn(std::move(withdrawn)); }});
                      });
    interface->notice(std::string(blocked.selector), [handler](platformkit::Call call) {
        const auto notice = platformkit::bytesAt(call.arguments, 0, blocked.selector);
        handler->blocked(notice ? platformkit::textOf(*notice) : std::string());
    });
    return interface;
}

} // namespace

FilterClient::Options FilterClient::environmentOptions() {
    Options options;
    options.devMode = Identity::app().isDevMode();
    // Only in development mode: the installed program talks to the installed
    // filter and nothing else.
    if (options.devMode) {
        if (const char* directory = std::getenv("TERVANQUIL_SOCKET_DIR"); directory && directory[0] == '/') {
            options.socketDirectory = directory;
        }
    }
    return options;
}

const std::string& FilterClient::buildNumber() {
    static const std::string number = orv::AppIdentity::appBuild();
    return number;
}

std::filesystem::path FilterClient::socketPath(const std::filesystem::path& directory) {
    return platformkit::SocketLocation::path(TervanquilIPC::machService(buildNumber()), directory);
}

FilterClient::FilterClient(asio::any_io_executor executor, std::shared_ptr<AppXPCProtocol> promptHandler,
                           Options options)
    : executor_(std::move(executor)),
      socketPath_(socketPath(options.socketDirectory)),
      devMode_(options.devMode),
      promptHandler_(std::move(promptHandler)),
      exported_(exportedInterface(promptHandler_)) {}

FilterClient::FilterClient(asio::any_io_executor executor, std::shared_ptr<AppXPCProtocol> promptHandler)
    : FilterClient(std::move(executor), std::move(promptHandler), Options{}) {}

FilterClient::~FilterClient() = default;

std::shared_ptr<platformkit::Connection> FilterClient::connection() {
    std::lock_guard lock(slot_->mutex);
    if (slot_->connection) return slot_->connection;

    // The peer policy is what keeps a process that took the socket's name
    // from receiving unlock codes and rule edits: only root (in development
    // mode, our own user) is spoken to.
    auto connection =
        platformkit::Connection::connect(executor_, socketPath_, platformkit::PeerPolicy::forClient(devMode_));
    if (exported_) connection->setExportedInterface(exported_);
    // Invalidated or interrupted, the connection is not used again; the next
    // operation makes a fresh one, on which nothing is registered yet.
    auto drop = [weak = std::weak_ptr<Slot>(slot_), ended = connection.get()] {
        auto slot = weak.lock();
        if (!slot) return;
        std::shared_ptr<platformkit::Connection> released;
        std::lock_guard lock(slot->mutex);
        if (slot->connection.get() == ended) released.swap(slot->connection);
    };
    connection->setInvalidationHandler(drop);
    connection->setInterruptionHandler(drop);
    connection->resume();
    slot_->connection = connection;
    return connection;
}

// Every operation awaits only in plain statements of the form
// `auto x = co_await ...;`: g++ 12 miscompiles a co_await inside a condition
// or an argument list.

template <class Operation>
asio::awaitable<typename Operation::Result> FilterClient::call(const Operation& operation,
                                                               typename Operation::Argument argument) {
    // The connection is taken before the first suspension and held for the
    // length of the call; `this` is not touched afterwards. The operation is
    // one of the static descriptors, so it outlives the call.
    auto connection = this->connection();
    auto arguments = operation.encodeArgument(argument);
    std::optional<platformkit::Values> reply;
    std::optional<platformkit::TransportError> failure;
    try {
        reply = co_await connection->call(std::string(operation.selector), std::move(arguments));
    } catch (const platformkit::TransportError& error) {
        failure = error;
    }
    if (failure) {
        // Outside development mode the socket's file name tells a user
        // nothing: what they need is whether the filter runs and, if it
        // does, why it did not answer.
        using Kind = platformkit::TransportErrorKind;
        const Kind kind = failure->kind();
        if (kind == Kind::turnedAway) throw platformkit::TransportError(kind, turnedAway + std::string(failure->what()));
        if (devMode_) throw *failure;
        if (kind == Kind::unreachable)
            throw platformkit::TransportError(kind, FilterStart::notRunningHere());
        if (kind == Kind::busy) throw platformkit::TransportError(kind, busy);
        throw *failure;
    }
    co_return operation.decodeReply(*reply);
}

asio::awaitable<std::string> FilterClient::ping() {
    auto greeting = co_await call(Op::ping);
    co_return greeting;
}

asio::awaitable<FilterStatus> FilterClient::status() {
    auto status = co_await call(Op::status);
    co_return required(std::move(status));
}

asio::awaitable<std::vector<Rule>> FilterClient::rules() {
    auto rules = co_await call(Op::listRules);
    co_return required(std::move(rules));
}

asio::awaitable<std::vector<ConnectionRecord>> FilterClient::history(std::int64_t limit) {
    auto records = co_await call(Op::recentHistory, limit);
    co_return required(std::move(records));
}

asio::awaitable<std::vector<AppCount>> FilterClient::appCounts() {
    auto counts = co_await call(Op::appCounts);
    co_return required(std::move(counts));
}

asio::awaitable<FilterAccess::Change> FilterClient::setMode(FilterMode mode) {
    const Answered answer = co_await call(Op::setMode, std::move(mode));
    co_return changeOf(answer, settingManaged);
}

asio::awaitable<FilterAccess::Change> FilterClient::setPolicy(PromptPolicy policy) {
    const Answered answer = co_await call(Op::setPolicy, std::move(policy));
    co_return changeOf(answer, settingManaged);
}

asio::awaitable<FilterAccess::Change> FilterClient::addRule(Rule rule) {
    const Answered answer = co_await call(Op::addRule, std::move(rule));
    co_return changeOf(answer, rulesManaged);
}

asio::awaitable<FilterAccess::Change> FilterClient::updateRule(Rule rule) {
    const Answered answer = co_await call(Op::updateRule, std::move(rule));
    co_return changeOf(answer, rulesManaged);
}

asio::awaitable<void> FilterClient::setManagedRules(std::vector<Rule> rules) {
    const Answered answer = co_await call(Op::setManagedRules, std::move(rules));
    throwIfRefused(answer, rulesManaged);
}

asio::awaitable<FilterAccess::Change> FilterClient::removeRule(UUID id) {
    // A rule already gone is a plain no; a refusal says why.
    const Answered answer = co_await call(Op::removeRule, id);
    throwIfRefused(answer);
    co_return Change{answer.ok, unsavedOf(answer)};
}

asio::awaitable<bool> FilterClient::setHistoryRetention(std::int64_t days) {
    const Answered answer = co_await call(Op::setHistoryRetention, days);
    throwIfRefused(answer);
    co_return answer.ok;
}

asio::awaitable<bool> FilterClient::clearHistory() {
    const Answered answer = co_await call(Op::clearHistory);
    throwIfRefused(answer);
    co_return answer.ok;
}

asio::awaitable<bool> FilterClient::stopCapture() {
    const bool done = co_await call(Op::stopCapture);
    co_return done;
}

asio::awaitable<bool> FilterClient::endUnlock() {
    const bool done = co_await call(Op::endUnlock);
    co_return done;
}

asio::awaitable<std::string> FilterClient::startCapture(CaptureRequest capture) {
    auto answer = co_await call(Op::startCapture, std::move(capture));
    if (!answer.ok) throw XPCError(answer.text);
    co_return std::move(answer.text);
}

asio::awaitable<std::optional<CaptureStatus>> FilterClient::captureStatus() {
    auto status = co_await call(Op::captureStatus);
    co_return status;
}

asio::awaitable<Bytes> FilterClient::captureFile() {
    auto bytes = co_await call(Op::captureFile);
    co_return std::move(bytes).value_or(Bytes{});
}

asio::awaitable<bool> FilterClient::registerPromptHandler() {
    const bool registered = co_await call(Op::registerPromptHandler);
    co_return registered;
}

asio::awaitable<bool> FilterClient::registerNoticeHandler() {
    const bool registered = co_await call(Op::registerNoticeHandler);
    co_return registered;
}

asio::awaitable<std::string> FilterClient::unlockChallenge() {
    auto challenge = co_await call(Op::unlockChallenge);
    // Where no code could unlock, the filter says why instead of handing out
    // a request the helpdesk's answer could never redeem.
    if (!FilterCoordinator::isRequestCode(challenge)) {
        throw XPCError(challenge.empty() ? std::string("The filter gave no request code.") : challenge);
    }
    co_return challenge;
}

asio::awaitable<FilterClient::UnlockResult> FilterClient::unlock(std::string code) {
    auto answer = co_await call(Op::unlock, std::move(code));
    co_return UnlockResult{answer.ok, std::move(answer.text)};
}

} // namespace tervanquil

#include "TervanquilApp/FilterConnection/FilterClient.hpp"

#include "OrvCore/AppIdentity.hpp"
#include "PlatformKit/PeerPolicy.hpp"
#include "TervanquilCore/Engine/PromptRequest.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

namespace tervanquil {

namespace {

namespace Wire = FilterXPCProtocol;
using platformkit::Bytes;
using platformkit::Values;

constexpr std::string_view settingManaged = "Not allowed: this setting is managed by your organisation.";
constexpr std::string_view rulesManaged = "Not allowed: rules are managed by your organisation.";

// The one argument of a call. Built outside the coroutines: g++ 12 miscompiles
// a braced list that lives across a co_await.
Values argument(platformkit::Value value) {
    Values values;
    values.push_back(std::move(value));
    return values;
}

template <class T>
Values jsonArgument(const T& value) {
    return argument(platformkit::bytesOf(TervanquilIPC::encode(value)));
}

std::string_view textView(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An absent reply (the filter could not encode its answer) reads like an
// empty one: neither is a document, so both fail to decode.
template <class T>
T decodeReply(const Values& reply, std::string_view selector) {
    const auto bytes = platformkit::bytesAt(reply, 0, selector);
    return TervanquilIPC::decode<T>(bytes ? textView(*bytes) : std::string_view());
}

// The interface the filter calls back on, made once per client.
std::shared_ptr<const platformkit::Interface> exportedInterface(const std::shared_ptr<AppXPCProtocol>& handler) {
    if (!handler) return nullptr;
    auto interface = std::make_shared<platformkit::Interface>();
    // A handler that fails or forgets to answer still lets the filter go on:
    // it gets a reply without an answer and applies its fallback verdict.
    interface->method(std::string(AppXPCProtocol::askSelector), {platformkit::bytesOf(TervanquilIPC::encode(PromptReply{}))},
                      [handler](platformkit::Call call, platformkit::Reply reply) {
                          const auto request = platformkit::bytesAt(call.arguments, 0, AppXPCProtocol::askSelector);
                          handler->ask(request ? platformkit::textOf(*request) : std::string(),
                                       [reply](std::string answer) { reply({platformkit::bytesOf(answer)}); });
                      });
    interface->notice(std::string(AppXPCProtocol::blockedSelector), [handler](platformkit::Call call) {
        const auto notice = platformkit::bytesAt(call.arguments, 0, AppXPCProtocol::blockedSelector);
        handler->blocked(notice ? platformkit::textOf(*notice) : std::string());
    });
    return interface;
}

} // namespace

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

asio::awaitable<Values> FilterClient::request(std::string_view selector, Values arguments) {
    // The connection is taken before the first suspension and held for the
    // length of the call; `this` is not touched afterwards.
    auto connection = this->connection();
    auto reply = co_await connection->call(std::string(selector), std::move(arguments));
    co_return reply;
}

asio::awaitable<bool> FilterClient::flag(std::string_view selector, Values arguments) {
    const auto reply = co_await request(selector, std::move(arguments));
    co_return platformkit::booleanAt(reply, 0, selector);
}

asio::awaitable<std::string> FilterClient::ping() {
    const auto reply = co_await request(Wire::ping);
    co_return platformkit::textAt(reply, 0, Wire::ping);
}

asio::awaitable<FilterStatus> FilterClient::status() {
    const auto reply = co_await request(Wire::status);
    co_return decodeReply<FilterStatus>(reply, Wire::status);
}

asio::awaitable<std::vector<Rule>> FilterClient::rules() {
    const auto reply = co_await request(Wire::listRules);
    co_return decodeReply<std::vector<Rule>>(reply, Wire::listRules);
}

asio::awaitable<std::vector<ConnectionRecord>> FilterClient::history(std::int64_t limit) {
    const auto reply = co_await request(Wire::recentHistory, argument(limit));
    co_return decodeReply<std::vector<ConnectionRecord>>(reply, Wire::recentHistory);
}

asio::awaitable<std::vector<AppCount>> FilterClient::appCounts() {
    const auto reply = co_await request(Wire::appCounts);
    co_return decodeReply<std::vector<AppCount>>(reply, Wire::appCounts);
}

asio::awaitable<void> FilterClient::setMode(FilterMode mode) {
    const bool done = co_await flag(Wire::setMode, jsonArgument(mode));
    if (!done) throw XPCError(std::string(settingManaged));
}

asio::awaitable<void> FilterClient::setPolicy(PromptPolicy policy) {
    const bool done = co_await flag(Wire::setPolicy, jsonArgument(policy));
    if (!done) throw XPCError(std::string(settingManaged));
}

asio::awaitable<void> FilterClient::addRule(Rule rule) {
    const bool done = co_await flag(Wire::addRule, jsonArgument(rule));
    if (!done) throw XPCError(std::string(rulesManaged));
}

asio::awaitable<void> FilterClient::updateRule(Rule rule) {
    const bool done = co_await flag(Wire::updateRule, jsonArgument(rule));
    if (!done) throw XPCError(std::string(rulesManaged));
}

asio::awaitable<void> FilterClient::setManagedRules(std::vector<Rule> rules) {
    const bool done = co_await flag(Wire::setManagedRules, jsonArgument(rules));
    if (!done) throw XPCError(std::string(rulesManaged));
}

asio::awaitable<bool> FilterClient::removeRule(UUID id) {
    const bool removed = co_await flag(Wire::removeRule, argument(id.string()));
    co_return removed;
}

asio::awaitable<bool> FilterClient::setHistoryRetention(std::int64_t days) {
    const bool done = co_await flag(Wire::setHistoryRetention, argument(days));
    co_return done;
}

asio::awaitable<bool> FilterClient::clearHistory() {
    const bool done = co_await flag(Wire::clearHistory);
    co_return done;
}

asio::awaitable<bool> FilterClient::stopCapture() {
    const bool done = co_await flag(Wire::stopCapture);
    co_return done;
}

asio::awaitable<bool> FilterClient::endUnlock() {
    const bool done = co_await flag(Wire::endUnlock);
    co_return done;
}

asio::awaitable<std::string> FilterClient::startCapture(CaptureRequest capture) {
    const auto reply = co_await request(Wire::startCapture, jsonArgument(capture));
    const bool started = platformkit::booleanAt(reply, 0, Wire::startCapture);
    std::string text = platformkit::textAt(reply, 1, Wire::startCapture);
    if (!started) throw XPCError(text);
    co_return text;
}

asio::awaitable<std::optional<CaptureStatus>> FilterClient::captureStatus() {
    const auto reply = co_await request(Wire::captureStatus);
    const auto bytes = platformkit::bytesAt(reply, 0, Wire::captureStatus);
    if (!bytes || bytes->empty()) co_return std::nullopt;
    co_return TervanquilIPC::decode<CaptureStatus>(textView(*bytes));
}

asio::awaitable<Bytes> FilterClient::captureFile() {
    const auto reply = co_await request(Wire::captureFile);
    co_return platformkit::bytesAt(reply, 0, Wire::captureFile).value_or(Bytes{});
}

asio::awaitable<bool> FilterClient::registerPromptHandler() {
    const bool registered = co_await flag(Wire::registerPromptHandler);
    co_return registered;
}

asio::awaitable<bool> FilterClient::registerNoticeHandler() {
    const bool registered = co_await flag(Wire::registerNoticeHandler);
    co_return registered;
}

asio::awaitable<std::string> FilterClient::unlockChallenge() {
    const auto reply = co_await request(Wire::unlockChallenge);
    co_return platformkit::textAt(reply, 0, Wire::unlockChallenge);
}

asio::awaitable<FilterClient::UnlockResult> FilterClient::unlock(std::string code) {
    const auto reply = co_await request(Wire::unlock, argument(std::move(code)));
    co_return UnlockResult{platformkit::booleanAt(reply, 0, Wire::unlock), platformkit::textAt(reply, 1, Wire::unlock)};
}

} // namespace tervanquil

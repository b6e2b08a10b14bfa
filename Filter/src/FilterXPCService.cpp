#include "Filter/FilterXPCService.hpp"

#include "Filter/ActiveSession.hpp"
#include "Filter/FilterLog.hpp"

#include <OrvCore/Locked.hpp>
#include <PlatformKit/Interface.hpp>
#include <PlatformKit/SocketLocation.hpp>
#include <TervanquilCore/Model/SystemUsers.hpp>
#include <TervanquilCore/Model/TervanquilIPC.hpp>
#include <TervanquilCore/Model/XPCProtocols.hpp>

#include <asio/co_spawn.hpp>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>

namespace tervanquil {

namespace Wire = FilterXPCProtocol;
using platformkit::Absent;
using platformkit::Bytes;
using platformkit::Call;
using platformkit::Connection;
using platformkit::Interface;
using platformkit::Reply;
using platformkit::Value;
using platformkit::Values;

struct FilterXPCService::Shared {
    Shared(asio::any_io_executor executor, FilterServiceParts parts, FilterServiceOptions options)
        : executor(std::move(executor)), parts(std::move(parts)), options(std::move(options)), connections({}) {}

    asio::any_io_executor executor;
    FilterServiceParts parts;
    FilterServiceOptions options;
    // Every accepted connection, so that stop() can end them.
    orv::Locked<std::vector<std::weak_ptr<platformkit::Connection>>> connections;

    bool isAdministrator(const Call& call) const { return options.isAdministrator(call.peer.uid); }
};

namespace {

// Replies are built outside the coroutines: g++ 12 cannot keep a braced list
// alive across a suspension.
Values one(Value value) {
    Values values;
    values.push_back(std::move(value));
    return values;
}

Values flag(bool value) { return one(value); }

Values flagAndText(bool value, std::string text) {
    Values values;
    values.emplace_back(value);
    values.emplace_back(std::move(text));
    return values;
}

// A reply the filter cannot encode is sent as absent.
template <class T>
Values json(const T& value) {
    try {
        return one(platformkit::bytesOf(TervanquilIPC::encode(value)));
    } catch (...) {
        return one(Absent{});
    }
}

Values emptyList() { return json(std::vector<Rule>{}); }

// The call's JSON argument, or nothing when it is not one of type T. A
// caller may send anything; none of it is trusted to be well formed.
template <class T>
std::optional<T> decodeArgument(const Call& call) {
    try {
        auto bytes = platformkit::bytesAt(call.arguments, 0, call.selector);
        if (!bytes) return std::nullopt;
        return TervanquilIPC::decode<T>(platformkit::textOf(*bytes));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> integerArgument(const Call& call) {
    try {
        return platformkit::integerAt(call.arguments, 0, call.selector);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> textArgument(const Call& call) {
    try {
        return platformkit::textAt(call.arguments, 0, call.selector);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Bytes> readWhole(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    return bytes;
}

using SharedPtr = std::shared_ptr<FilterXPCService::Shared>;

// The parts of the operations that need the coordinator. Each runs as its own
// task, so the replies of one connection may leave in another order than the
// calls came. Free functions rather than coroutine lambdas: g++ 12 destroys
// a coroutine lambda's captures twice when the frame is spawned. Every await
// stands in a plain `auto x = co_await ...;` statement, the one form g++ 12
// compiles reliably.

asio::awaitable<Values> statusTask(SharedPtr shared, bool appConnected, bool administrator) {
    auto status = co_await shared->parts.coordinator.status(appConnected, shared->parts.version);
    status.historyAllowed = administrator;
    co_return json(status);
}

asio::awaitable<Values> setModeTask(SharedPtr shared, FilterMode mode) {
    const bool changed = co_await shared->parts.coordinator.setMode(std::move(mode));
    co_return flag(changed);
}

asio::awaitable<Values> setPolicyTask(SharedPtr shared, PromptPolicy policy) {
    // The coordinator ignores the change while a profile hides the
    // application (also during an unlock that shows it); a change that did
    // not take effect is no success.
    const bool changed = co_await shared->parts.coordinator.setPolicy(policy);
    co_return flag(changed);
}

asio::awaitable<Values> listRulesTask(SharedPtr shared) {
    auto rules = co_await shared->parts.coordinator.allRules();
    co_return json(rules);
}

// A change of the user's rules: refused with an audit line while a profile
// locks them; NO when the change throws (its file could not be saved) or,
// for an update or a removal, when it changed nothing.
asio::awaitable<Values> ruleChangeTask(SharedPtr shared, std::string refusal,
                                       std::function<asio::awaitable<bool>()> change) {
    auto& coordinator = shared->parts.coordinator;
    const bool locked = co_await coordinator.userRulesLocked();
    if (locked) {
        co_await coordinator.auditRefusal(std::move(refusal));
        co_return flag(false);
    }
    bool changed = false;
    try {
        changed = co_await change();
    } catch (...) {
        changed = false;
    }
    co_return flag(changed);
}

asio::awaitable<bool> addThenConfirm(SharedPtr shared, Rule rule) {
    co_await shared->parts.coordinator.add(std::move(rule));
    co_return true;
}

asio::awaitable<Values> setManagedRulesTask(SharedPtr shared, std::vector<Rule> rules) {
    auto& coordinator = shared->parts.coordinator;
    bool replaced = false;
    bool failed = false;
    try {
        replaced = co_await coordinator.setManagedRules(std::move(rules));
    } catch (...) {
        failed = true;
    }
    if (!replaced && !failed) co_await coordinator.auditRefusal("replace the managed rules");
    co_return flag(replaced);
}

asio::awaitable<Values> recentHistoryTask(SharedPtr shared, std::int64_t limit) {
    auto records = co_await shared->parts.coordinator.recentHistory(limit);
    co_return json(records);
}

asio::awaitable<Values> clearHistoryTask(SharedPtr shared) {
    auto& coordinator = shared->parts.coordinator;
    const bool locked = co_await coordinator.userRulesLocked();
    if (locked) co_return flag(false);
    co_await coordinator.clearHistory();
    co_return flag(true);
}

asio::awaitable<Values> appCountsTask(SharedPtr shared) {
    auto counts = co_await shared->parts.coordinator.appCounts();
    co_return json(counts);
}

asio::awaitable<Values> setRetentionTask(SharedPtr shared, std::int64_t days) {
    auto& coordinator = shared->parts.coordinator;
    const bool locked = co_await coordinator.userRulesLocked();
    if (locked) co_return flag(false);
    co_await coordinator.setHistoryRetention(days);
    co_return flag(true);
}

asio::awaitable<Values> unlockChallengeTask(SharedPtr shared) {
    auto challenge = co_await shared->parts.coordinator.unlockChallenge();
    co_return one(std::move(challenge));
}

asio::awaitable<Values> unlockTask(SharedPtr shared, std::string code) {
    auto result = co_await shared->parts.coordinator.redeemUnlock(std::move(code));
    if (result.kind == FilterCoordinator::UnlockResult::Kind::refused) co_return flagAndText(false, result.message);
    co_return flagAndText(true, FilterXPCService::unlockedText(result.until, result.key, result.showUI));
}

asio::awaitable<Values> endUnlockTask(SharedPtr shared) {
    co_await shared->parts.coordinator.endUnlock();
    co_return flag(true);
}

asio::awaitable<Values> startCaptureTask(SharedPtr shared, CaptureRequest request) {
    auto& coordinator = shared->parts.coordinator;
    const bool allowed = co_await coordinator.captureAllowed();
    if (!allowed) {
        co_await coordinator.auditRefusal("start a capture");
        co_return flagAndText(false, std::string(CaptureControl::notAllowed));
    }
    auto started = shared->parts.capture.start(request);
    if (!started.ok) co_return flagAndText(false, std::move(started.text));
    co_await coordinator.auditCapture(std::move(started.auditMessage), std::move(started.auditSensitive));
    co_return flagAndText(true, std::move(started.text));
}

asio::awaitable<Values> stopCaptureTask(SharedPtr shared, CaptureStatus status) {
    co_await shared->parts.coordinator.auditCapture(CaptureControl::stoppedAudit(status), std::nullopt);
    co_return flag(true);
}

asio::awaitable<Values> captureFileTask(SharedPtr shared, std::filesystem::path path) {
    // The read is audited even when it then fails: an administrator asked.
    co_await shared->parts.coordinator.auditCapture(std::string(FilterXPCService::fileReadAudit), std::nullopt);
    auto bytes = readWhole(path);
    if (!bytes) co_return one(Absent{});
    co_return one(std::move(*bytes));
}

// Runs a task and sends what it returns. A task that throws sends nothing
// here; its Reply then goes away unanswered and the selector's fallback is
// sent, so the call is still answered once.
void spawn(const SharedPtr& shared, Reply reply, asio::awaitable<Values> task) {
    asio::co_spawn(shared->executor, std::move(task), [reply](std::exception_ptr error, Values values) {
        if (!error) reply(std::move(values));
    });
}

} // namespace

class FilterXPCService::Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(SharedPtr shared) : shared_(std::move(shared)) {}

    // The interface of this session. Its handlers hold the session, and the
    // connection holds the interface: the session lives as long as its
    // connection.
    std::shared_ptr<const Interface> interface();

private:
    using Handler = void (Session::*)(Call, Reply);

    void ping(Call call, Reply reply);
    void registerPromptHandler(Call call, Reply reply);
    void status(Call call, Reply reply);
    void setMode(Call call, Reply reply);
    void setPolicy(Call call, Reply reply);
    void listRules(Call call, Reply reply);
    void addRule(Call call, Reply reply);
    void updateRule(Call call, Reply reply);
    void removeRule(Call call, Reply reply);
    void setManagedRules(Call call, Reply reply);
    void recentHistory(Call call, Reply reply);
    void clearHistory(Call call, Reply reply);
    void appCounts(Call call, Reply reply);
    void setHistoryRetention(Call call, Reply reply);
    void unlockChallenge(Call call, Reply reply);
    void unlock(Call call, Reply reply);
    void endUnlock(Call call, Reply reply);
    void startCapture(Call call, Reply reply);
    void stopCapture(Call call, Reply reply);
    void captureStatus(Call call, Reply reply);
    void captureFile(Call call, Reply reply);
    void registerNoticeHandler(Call call, Reply reply);

    const SharedPtr shared_;
};

std::shared_ptr<const Interface> FilterXPCService::Session::interface() {
    auto interface = std::make_shared<Interface>();
    auto add = [&](std::string_view selector, Values fallback, Handler handler) {
        interface->method(std::string(selector), std::move(fallback),
                          [self = shared_from_this(), handler](Call call, Reply reply) {
                              ((*self).*handler)(std::move(call), std::move(reply));
                          });
    };
    // The fallbacks are the negative answers, sent should a handler fail.
    add(Wire::ping, one(std::string()), &Session::ping);
    add(Wire::registerPromptHandler, flag(false), &Session::registerPromptHandler);
    add(Wire::status, one(Absent{}), &Session::status);
    add(Wire::setMode, flag(false), &Session::setMode);
    add(Wire::setPolicy, flag(false), &Session::setPolicy);
    add(Wire::listRules, one(Absent{}), &Session::listRules);
    add(Wire::addRule, flag(false), &Session::addRule);
    add(Wire::updateRule, flag(false), &Session::updateRule);
    add(Wire::removeRule, flag(false), &Session::removeRule);
    add(Wire::setManagedRules, flag(false), &Session::setManagedRules);
    add(Wire::recentHistory, emptyList(), &Session::recentHistory);
    add(Wire::clearHistory, flag(false), &Session::clearHistory);
    add(Wire::appCounts, emptyList(), &Session::appCounts);
    add(Wire::setHistoryRetention, flag(false), &Session::setHistoryRetention);
    add(Wire::unlockChallenge, one(std::string()), &Session::unlockChallenge);
    add(Wire::unlock, flagAndText(false, std::string()), &Session::unlock);
    add(Wire::endUnlock, flag(false), &Session::endUnlock);
    add(Wire::startCapture, flagAndText(false, std::string(CaptureControl::unreadable)), &Session::startCapture);
    add(Wire::stopCapture, flag(false), &Session::stopCapture);
    add(Wire::captureStatus, one(Absent{}), &Session::captureStatus);
    add(Wire::captureFile, one(Absent{}), &Session::captureFile);
    add(Wire::registerNoticeHandler, flag(false), &Session::registerNoticeHandler);
    return interface;
}

void FilterXPCService::Session::ping(Call, Reply reply) {
    reply(one(std::string(pongPrefix) + std::to_string(shared_->options.processID()) + ", build " +
              shared_->parts.version));
}

// A question lets its answerer allow a connection for every user of the
// machine, so only the user at the machine (or root) may take the questions
// and the notices that go with them.
void FilterXPCService::Session::registerPromptHandler(Call call, Reply reply) {
    if (!shared_->options.mayRegister(call.peer.uid)) return reply(flag(false));
    shared_->parts.prompter.attach(call.connection);
    reply(flag(true));
}

void FilterXPCService::Session::registerNoticeHandler(Call call, Reply reply) {
    if (!shared_->options.mayRegister(call.peer.uid)) return reply(flag(false));
    shared_->parts.notices.attach(call.connection);
    reply(flag(true));
}

void FilterXPCService::Session::status(Call call, Reply reply) {
    const bool administrator = shared_->isAdministrator(call);
    const bool appConnected = shared_->parts.prompter.isConnected();
    spawn(shared_, std::move(reply), statusTask(shared_, appConnected, administrator));
}

void FilterXPCService::Session::setMode(Call call, Reply reply) {
    auto mode = decodeArgument<FilterMode>(call);
    if (!mode) return reply(flag(false));
    spawn(shared_, std::move(reply), setModeTask(shared_, std::move(*mode)));
}

void FilterXPCService::Session::setPolicy(Call call, Reply reply) {
    auto policy = decodeArgument<PromptPolicy>(call);
    if (!policy) return reply(flag(false));
    spawn(shared_, std::move(reply), setPolicyTask(shared_, *policy));
}

void FilterXPCService::Session::listRules(Call, Reply reply) {
    spawn(shared_, std::move(reply), listRulesTask(shared_));
}

void FilterXPCService::Session::addRule(Call call, Reply reply) {
    auto rule = decodeArgument<Rule>(call);
    if (!rule) return reply(flag(false));
    // A rule the application adds is never a managed one.
    if (rule->origin == RuleOrigin::managed) rule->origin = RuleOrigin::user;
    auto change = [shared = shared_, rule = std::move(*rule)] { return addThenConfirm(shared, rule); };
    spawn(shared_, std::move(reply), ruleChangeTask(shared_, "add a rule", std::move(change)));
}

void FilterXPCService::Session::updateRule(Call call, Reply reply) {
    auto rule = decodeArgument<Rule>(call);
    if (!rule) return reply(flag(false));
    // An update that replaced nothing (no such rule, or a managed one) is
    // not reported as done.
    auto change = [shared = shared_, rule = std::move(*rule)] { return shared->parts.coordinator.update(rule); };
    spawn(shared_, std::move(reply), ruleChangeTask(shared_, "change a rule", std::move(change)));
}

void FilterXPCService::Session::removeRule(Call call, Reply reply) {
    auto text = textArgument(call);
    auto id = text ? UUID::parse(*text) : std::nullopt;
    if (!id) return reply(flag(false));
    auto change = [shared = shared_, id = *id] { return shared->parts.coordinator.removeRule(id); };
    spawn(shared_, std::move(reply), ruleChangeTask(shared_, "remove a rule", std::move(change)));
}

void FilterXPCService::Session::setManagedRules(Call call, Reply reply) {
    auto rules = decodeArgument<std::vector<Rule>>(call);
    if (!rules) return reply(flag(false));
    spawn(shared_, std::move(reply), setManagedRulesTask(shared_, std::move(*rules)));
}

void FilterXPCService::Session::recentHistory(Call call, Reply reply) {
    if (!shared_->isAdministrator(call)) return reply(emptyList());
    auto limit = integerArgument(call);
    if (!limit || *limit <= 0) return reply(emptyList());
    spawn(shared_, std::move(reply), recentHistoryTask(shared_, *limit));
}

void FilterXPCService::Session::clearHistory(Call call, Reply reply) {
    if (!shared_->isAdministrator(call)) return reply(flag(false));
    spawn(shared_, std::move(reply), clearHistoryTask(shared_));
}

void FilterXPCService::Session::appCounts(Call call, Reply reply) {
    if (!shared_->isAdministrator(call)) return reply(emptyList());
    spawn(shared_, std::move(reply), appCountsTask(shared_));
}

void FilterXPCService::Session::setHistoryRetention(Call call, Reply reply) {
    if (!shared_->isAdministrator(call)) return reply(flag(false));
    auto days = integerArgument(call);
    if (!days) return reply(flag(false));
    spawn(shared_, std::move(reply), setRetentionTask(shared_, *days));
}

void FilterXPCService::Session::unlockChallenge(Call, Reply reply) {
    spawn(shared_, std::move(reply), unlockChallengeTask(shared_));
}

void FilterXPCService::Session::unlock(Call call, Reply reply) {
    auto code = textArgument(call);
    if (!code) return reply(flagAndText(false, "The unlock code could not be read."));
    spawn(shared_, std::move(reply), unlockTask(shared_, std::move(*code)));
}

void FilterXPCService::Session::endUnlock(Call, Reply reply) {
    spawn(shared_, std::move(reply), endUnlockTask(shared_));
}

void FilterXPCService::Session::startCapture(Call call, Reply reply) {
    if (!shared_->isAdministrator(call)) {
        return reply(flagAndText(false, std::string(CaptureControl::notAdministrator)));
    }
    auto decoded = decodeArgument<CaptureRequest>(call);
    // The request is held to the bounds the application would have used; a
    // duration that is no finite number cannot be, and reads as unreadable.
    auto request = decoded ? CaptureControl::accepted(std::move(*decoded)) : std::nullopt;
    if (!request) return reply(flagAndText(false, std::string(CaptureControl::unreadable)));
    spawn(shared_, std::move(reply), startCaptureTask(shared_, std::move(*request)));
}

void FilterXPCService::Session::stopCapture(Call call, Reply reply) {
    if (!shared_->isAdministrator(call)) return reply(flag(false));
    auto status = shared_->parts.capture.stop();
    if (!status) return reply(flag(false));
    spawn(shared_, std::move(reply), stopCaptureTask(shared_, std::move(*status)));
}

void FilterXPCService::Session::captureStatus(Call call, Reply reply) {
    if (!shared_->isAdministrator(call)) return reply(one(Absent{}));
    auto status = shared_->parts.capture.status();
    if (!status) return reply(one(Absent{}));
    reply(json(*status));
}

void FilterXPCService::Session::captureFile(Call call, Reply reply) {
    if (!shared_->isAdministrator(call)) return reply(one(Absent{}));
    // A running capture is never handed out.
    auto path = shared_->parts.capture.finishedFile();
    if (!path) return reply(one(Absent{}));
    spawn(shared_, std::move(reply), captureFileTask(shared_, std::move(*path)));
}

// ---- The service

namespace {

FilterServiceOptions withDefaults(FilterServiceOptions options) {
    if (!options.isAdministrator) options.isAdministrator = [](uid_t uid) { return SystemUsers::isAdministrator(uid); };
    if (!options.mayRegister) {
        options.mayRegister = [devMode = options.devMode](uid_t uid) {
            return ActiveSession::mayRegister(uid, devMode, ::geteuid(), ActiveSession::localUser());
        };
    }
    if (!options.processID) options.processID = [] { return ::getpid(); };
    if (!options.log) options.log = FilterLog::logger(FilterLog::xpc);
    return options;
}

} // namespace

FilterXPCService::FilterXPCService(asio::any_io_executor executor, FilterServiceParts parts,
                                   FilterServiceOptions options)
    : shared_(std::make_shared<Shared>(std::move(executor), std::move(parts), withDefaults(std::move(options)))) {}

FilterXPCService::~FilterXPCService() { stop(); }

std::size_t FilterXPCService::sessionCount() const {
    return shared_->connections.withLock([](auto& held) {
        return static_cast<std::size_t>(
            std::count_if(held.begin(), held.end(), [](const auto& weak) { return !weak.expired(); }));
    });
}

const std::filesystem::path& FilterXPCService::socketPath() const { return shared_->options.socketPath; }

void FilterXPCService::start() {
    if (listener_) return;
    const auto& path = shared_->options.socketPath;
    platformkit::SocketLocation::prepareDirectory(path.parent_path());
    auto listener = platformkit::Listener::create(
        shared_->executor, path, shared_->options.peerPolicy,
        [shared = shared_](const std::shared_ptr<Connection>& connection) { return accept(shared, connection); });
    listener->resume();
    listener_ = std::move(listener);
    const std::string line = "xpc listening on " + path.string();
    const auto& log = shared_->options.log;
    if (log->isEnabled(orv::UnifiedLogType::defaultType)) log->write(orv::UnifiedLogType::defaultType, line);
}

void FilterXPCService::stop() {
    if (listener_) listener_->invalidate();
    listener_.reset();
    auto sessions = shared_->connections.withLock([](auto& held) { return std::exchange(held, {}); });
    for (auto& weak : sessions) {
        if (auto connection = weak.lock()) connection->invalidate();
    }
}

bool FilterXPCService::accept(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Connection>& connection) {
    auto session = std::make_shared<Session>(shared);
    connection->setExportedInterface(session->interface());
    // A registration made since by another connection stays: each detach
    // clears only this very connection.
    connection->setInvalidationHandler([weak = std::weak_ptr<Connection>(connection), shared] {
        auto ended = weak.lock();
        if (!ended) return;
        shared->parts.prompter.detach(ended);
        shared->parts.notices.detach(ended);
        shared->connections.withLock([&](auto& held) {
            std::erase_if(held, [&](const auto& other) { return other.expired() || other.lock() == ended; });
        });
    });
    shared->connections.withLock([&](auto& held) {
        std::erase_if(held, [](const auto& weak) { return weak.expired(); });
        held.push_back(connection);
    });
    return true;
}

std::string FilterXPCService::unlockedText(Date until, const std::string& key, bool showUI) {
    const auto seconds = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(until).time_since_epoch().count());
    std::tm local{};
    char time[16] = "";
    if (::localtime_r(&seconds, &local)) std::strftime(time, sizeof time, "%H:%M", &local);
    std::string text = "Unlocked until " + std::string(time) + " (code from " + key +
                       "). Network access is unrestricted";
    if (showUI) text += "; the Tervanquil app is visible";
    return text + ".";
}

} // namespace tervanquil

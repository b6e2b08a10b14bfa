#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilApp/FilterConnection/FilterStart.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include <asio/co_spawn.hpp>

#include "TervanquilCore/Engine/PromptRequest.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"
#include "TestSupport.hpp"

using namespace tervanquil;
using platformkit::Absent;
using platformkit::Bytes;
using platformkit::TransportError;
using platformkit::TransportErrorKind;
using platformkit::Values;
using platformkit::testing::ChildService;
using platformkit::testing::Loop;
using platformkit::testing::TempDir;

namespace {

namespace Wire = FilterXPCProtocol;

Date at(std::string_view iso) { return parseISODate(iso).value(); }
UUID uuid(std::string_view text) { return UUID::parse(text).value(); }

// What the fake filter has to give, and what the client must hand back.
struct Canned {
    FilterStatus status;
    std::vector<Rule> rules;
    std::vector<ConnectionRecord> history;
    std::vector<AppCount> counts;
    CaptureRequest capture;
    CaptureStatus captureStatus;
    Bytes captureFile{0x0a, 0x0d, 0x0d, 0x0a, 0x00, 0xff};
};

const Canned& canned() {
    static const Canned c = [] {
        Canned c;
        c.status.mode = FilterMode::allowEverything(at("2025-02-01T00:00:00Z"));
        c.status.policy = PromptPolicy(20, Verdict::allow);
        c.status.ruleCount = 12;
        c.status.managedRuleCount = 2;
        c.status.flowsDecided = 9000;
        c.status.extensionVersion = "57";
        c.status.appConnected = true;
        c.status.unlockedUntil = at("2025-01-31T10:00:00Z");
        c.status.blockNotices = true;
        c.status.startedAfterBoot = 12.5;
        c.status.historyAllowed = false;
        Rule rule;
        rule.id = uuid("0F6B5A9C-2D4E-4F11-9A3B-7C8D9E0F1A2B");
        rule.verdict = Verdict::deny;
        rule.app = AppMatch::path("/usr/bin/curl");
        rule.destination = DestinationMatch::domain("example.org");
        rule.port = 443;
        rule.createdAt = at("2025-01-31T08:15:00Z");
        rule.note = "grüße";
        c.rules = {rule};

        ConnectionRecord record;
        record.flow.id = uuid("1A2B3C4D-5E6F-4A1B-8C2D-3E4F5A6B7C8D");
        record.flow.date = at("2025-01-31T08:16:00Z");
        record.flow.process.pid = 4242;
        record.flow.process.path = "/usr/bin/curl";
        record.flow.destination = Destination("example.org", "93.184.216.34", 443);
        record.verdict = Verdict::deny;
        record.reason = Reason::rule(rule.id, RuleOrigin::user);
        // A record the filter booked for several flows comes with their
        // number and the last one's time.
        ConnectionRecord counted = record;
        counted.flow.id = uuid("1A2B3C4D-5E6F-4A1B-8C2D-3E4F5A6B7C8E");
        counted.flowCount = 4812;
        counted.lastDate = at("2025-01-31T08:16:08Z");
        c.history = {record, counted};

        AppCount count;
        count.id = "/usr/bin/curl";
        count.name = "curl";
        count.path = "/usr/bin/curl";
        count.hits = 7;
        count.denied = 2;
        count.last = at("2025-01-31T08:16:00Z");
        c.counts = {count};

        c.capture = CaptureRequest::make(AppMatch::path("/usr/bin/curl"), DestinationMatch::host("example.org"), 443,
                                         60, 1 << 20, at("2025-01-31T08:20:00Z"));
        c.captureStatus.request = c.capture;
        c.captureStatus.connections = 3;
        c.captureStatus.bytes = 1200;
        c.captureStatus.path = "/var/lib/tervanquil/captures/x.pcapng";
        return c;
    }();
    return c;
}

// Built outside coroutines: g++ 12 miscompiles a braced list that lives
// across a co_await.
Values bytesArgument(std::string_view text) { return Values{platformkit::bytesOf(text)}; }
Values yes() { return Values{true}; }

Bytes json(const auto& value) { return platformkit::bytesOf(TervanquilIPC::encode(value)); }

// How the fake filter answers every call.
enum class Answers {
    granting,  // everything done, every list full
    refusing,  // what the filter answers a caller it turns down
    refusingWithReasons, // the same, with the reason a filter of this build gives for a refused change
    absent,    // every JSON reply absent: the filter could not encode it
    garbled,   // every JSON reply something that is not the document asked for
    holding,   // only ping is answered; everything else waits for ever
};

const std::string unlockGranted = "Unlocked until 10:00 (code from helpdesk). Network access is unrestricted.";
const std::string noOpenRequest =
    "There is no open request. Ask for a new request code first (it is valid for 5 minutes).";
const std::string captureRefused = "Only administrators can record connections.";
const std::string noUnlock = "No valid unlock key is configured on this computer.";

std::map<std::string, Values, std::less<>> repliesFor(Answers answers) {
    const Canned& c = canned();
    const bool granting = answers != Answers::refusing && answers != Answers::refusingWithReasons;
    std::map<std::string, Values, std::less<>> replies = {
        {std::string(Wire::ping), {std::string("pong from filter pid 412, build 57")}},
        {std::string(Wire::registerNoticeHandler), {granting}},
        {std::string(Wire::status), {json(c.status)}},
        {std::string(Wire::listRules), {json(c.rules)}},
        {std::string(Wire::recentHistory), {granting ? json(c.history) : platformkit::bytesOf("[]")}},
        {std::string(Wire::appCounts), {granting ? json(c.counts) : platformkit::bytesOf("[]")}},
        {std::string(Wire::setMode), {granting}},
        {std::string(Wire::setPolicy), {granting}},
        {std::string(Wire::addRule), {granting}},
        {std::string(Wire::updateRule), {granting}},
        {std::string(Wire::removeRule), {granting}},
        {std::string(Wire::setManagedRules), {granting}},
        {std::string(Wire::clearHistory), {granting}},
        {std::string(Wire::setHistoryRetention), {granting}},
        {std::string(Wire::unlockChallenge), {granting ? std::string("K7QD-3M9XA2BC") : std::string(noUnlock)}},
        {std::string(Wire::unlock), {granting, granting ? unlockGranted : noOpenRequest}},
        {std::string(Wire::endUnlock), {granting}},
        {std::string(Wire::startCapture), {granting, granting ? std::string("Recording started.") : captureRefused}},
        {std::string(Wire::stopCapture), {granting}},
        {std::string(Wire::captureStatus), {granting ? json(c.captureStatus) : Bytes{}}},
        {std::string(Wire::captureFile), {granting ? c.captureFile : Bytes{}}},
    };
    const std::string_view jsonReplies[] = {Wire::status, Wire::listRules, Wire::recentHistory, Wire::appCounts,
                                            Wire::captureStatus};
    for (auto selector : jsonReplies) {
        auto& reply = replies.find(selector)->second;
        if (answers == Answers::absent) reply = {Absent{}};
        if (answers == Answers::garbled) reply = {platformkit::bytesOf(R"({"neither":"list nor status")")};
    }
    if (answers == Answers::absent) replies[std::string(Wire::captureFile)] = {Absent{}};
    if (answers == Answers::refusingWithReasons)
        for (auto selector : {Wire::setMode, Wire::setPolicy, Wire::addRule, Wire::updateRule, Wire::removeRule,
                              Wire::setManagedRules, Wire::clearHistory, Wire::setHistoryRetention})
            replies[std::string(selector)] = {false, "refused: " + std::string(selector)};
    return replies;
}

// The fake filter, run in a forked child. Besides the filter's selectors it
// serves "lastCall:" (the selector and arguments of the last call it got) and
// "callback:" (how its call back into the client went), so a test can see
// what travelled.
std::function<std::shared_ptr<platformkit::Interface>()> fakeFilter(Answers answers) {
    struct State {
        Values lastCall;
        std::string callback = "none";
        std::vector<platformkit::Reply> held;
    };
    auto state = std::make_shared<State>();
    auto replies = std::make_shared<const std::map<std::string, Values, std::less<>>>(repliesFor(answers));
    return [answers, state, replies] {
        auto interface = std::make_shared<platformkit::Interface>();
        for (const auto& [selector, reply] : *replies) {
            interface->method(selector, {Absent{}}, [=](platformkit::Call call, platformkit::Reply answer) {
                state->lastCall = {call.selector};
                state->lastCall.insert(state->lastCall.end(), call.arguments.begin(), call.arguments.end());
                if (answers == Answers::holding && call.selector != Wire::ping) {
                    state->held.push_back(answer);
                    return;
                }
                answer(replies->at(call.selector));
            });
        }
        // Like the filter, ask a question and send a notice back over the
        // connection that registered.
        interface->coroutine(std::string(Wire::registerPromptHandler), {false},
                             [state](platformkit::Call call) -> asio::awaitable<Values> {
                                 call.connection->send("blocked:", bytesArgument(R"({"message":"m"})"));
                                 try {
                                     auto reply = co_await call.connection->call("ask:reply:",
                                                                                 bytesArgument(R"({"timeout":30})"));
                                     state->callback = platformkit::textOf(*platformkit::bytesAt(reply, 0, "ask:"));
                                 } catch (const TransportError& error) {
                                     state->callback = std::string("failed: ") + error.what();
                                 }
                                 co_return yes();
                             });
        interface->method("lastCall:", {}, [state](platformkit::Call, platformkit::Reply reply) {
            reply(state->lastCall);
        });
        interface->method("callback:", {}, [state](platformkit::Call, platformkit::Reply reply) {
            reply({state->callback});
        });
        return interface;
    };
}

const std::string allowOnce = R"({"answer":{"verdict":"allow","lifetime":"once","scope":"host"},"appAbsent":false})";

// A prompt handler that answers every question at once, or forgets to.
class RecordingPromptHandler : public AppXPCProtocol {
public:
    explicit RecordingPromptHandler(bool answers = true) : answers_(answers) {}

    void ask(std::string request, std::function<void(std::string)> reply) override {
        std::lock_guard lock(mutex_);
        asked_ = request;
        if (answers_) reply(allowOnce);
    }
    void blocked(std::string notice) override {
        std::lock_guard lock(mutex_);
        notices_.push_back(notice);
    }
    std::string asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::vector<std::string> notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }

private:
    const bool answers_;
    std::mutex mutex_;
    std::string asked_;
    std::vector<std::string> notices_;
};

// The error of type Error that the body threw; none when it threw nothing or
// something else.
template <typename Error>
std::optional<Error> caught(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

class FilterClientTest : public ::testing::Test {
protected:
    // Starts the fake filter on the client's socket path.
    void serve(Answers answers, std::optional<uid_t> runAs = std::nullopt) {
        service_.reset();
        serviceUid_ = runAs.value_or(::geteuid());
        service_ = std::make_unique<ChildService>(FilterClient::socketPath(dir_.path()), fakeFilter(answers), runAs);
        ASSERT_TRUE(service_->started());
    }

    std::unique_ptr<FilterClient> makeClient(std::shared_ptr<AppXPCProtocol> handler = nullptr,
                                             bool devMode = true) {
        return std::make_unique<FilterClient>(loop_.executor(), std::move(handler),
                                              FilterClient::Options{dir_.path(), devMode});
    }

    template <typename T>
    T run(asio::awaitable<T> operation) {
        return loop_.run(std::move(operation));
    }

    // What the operation failed with; "no error" and -1 when it did not fail
    // in that way.
    template <typename T>
    std::string refusal(asio::awaitable<T> operation) {
        auto error = caught<FilterClient::XPCError>([&] { run(std::move(operation)); });
        return error ? error->what() : "no error";
    }
    template <typename T>
    bool decodingFails(asio::awaitable<T> operation) {
        return caught<DecodingError>([&] { run(std::move(operation)); }).has_value();
    }
    template <typename T>
    int transportFailure(asio::awaitable<T> operation) {
        auto error = caught<TransportError>([&] { run(std::move(operation)); });
        return error ? static_cast<int>(error->kind()) : -1;
    }
    static int kind(TransportErrorKind kind) { return static_cast<int>(kind); }

    // What the fake filter saw last, asked over a connection of its own.
    Values lastCall() { return ask("lastCall:"); }
    Values ask(std::string selector) {
        auto probe = platformkit::Connection::connect(loop_.executor(), FilterClient::socketPath(dir_.path()),
                                                      platformkit::PeerPolicy::user(serviceUid_));
        probe->resume();
        return run(probe->call(std::move(selector), {}));
    }

    TempDir dir_;
    Loop loop_;
    std::unique_ptr<ChildService> service_;
    uid_t serviceUid_ = ::geteuid();
};

TEST(FilterClientNames, TheSocketIsNamedAfterTheServiceOfThisBuild) {
    EXPECT_EQ(FilterClient::buildNumber(), TERVANQUIL_TEST_BUILD_NUMBER);
    EXPECT_EQ(FilterClient::socketPath("/run/tervanquil"),
              "/run/tervanquil/T4VQ8N2KXM.com.kestrelmoor.tervanquil.xpc." TERVANQUIL_TEST_BUILD_NUMBER ".sock");
    asio::io_context io;
    FilterClient client(io.get_executor());
    EXPECT_EQ(client.socketPath().parent_path(), "/run/tervanquil");
}

TEST_F(FilterClientTest, EveryOperationRoundTripsInItsWireForm) {
    serve(Answers::granting);
    auto client = makeClient();
    const Canned& c = canned();

    EXPECT_EQ(run(client->ping()), "pong from filter pid 412, build 57");
    EXPECT_EQ(lastCall(), (Values{std::string(Wire::ping)}));

    EXPECT_EQ(run(client->status()), c.status);
    EXPECT_EQ(run(client->rules()), c.rules);
    EXPECT_EQ(run(client->history(500)), c.history);
    EXPECT_EQ(lastCall(), (Values{std::string(Wire::recentHistory), std::int64_t{500}}));
    EXPECT_EQ(run(client->appCounts()), c.counts);

    // Each JSON argument arrives as the document the filter decodes.
    const auto sentJSON = [&](std::string_view selector) {
        const auto call = lastCall();
        EXPECT_EQ(platformkit::textAt(call, 0, "lastCall:"), selector);
        return platformkit::textOf(platformkit::bytesAt(call, 1, selector).value_or(Bytes{}));
    };
    const auto mode = FilterMode::allowEverything(at("2025-02-01T00:00:00Z"));
    run(client->setMode(mode));
    EXPECT_EQ(TervanquilIPC::decode<FilterMode>(sentJSON(Wire::setMode)), mode);
    run(client->setPolicy(PromptPolicy(12.5, Verdict::allow)));
    EXPECT_EQ(TervanquilIPC::decode<PromptPolicy>(sentJSON(Wire::setPolicy)), PromptPolicy(12.5, Verdict::allow));
    run(client->addRule(c.rules[0]));
    EXPECT_EQ(TervanquilIPC::decode<Rule>(sentJSON(Wire::addRule)), c.rules[0]);
    run(client->updateRule(c.rules[0]));
    EXPECT_EQ(TervanquilIPC::decode<Rule>(sentJSON(Wire::updateRule)), c.rules[0]);
    run(client->setManagedRules(c.rules));
    EXPECT_EQ(TervanquilIPC::decode<std::vector<Rule>>(sentJSON(Wire::setManagedRules)), c.rules);
    EXPECT_EQ(run(client->startCapture(c.capture)), "Recording started.");
    EXPECT_EQ(TervanquilIPC::decode<CaptureRequest>(sentJSON(Wire::startCapture)), c.capture);

    // The rule id travels as its canonical upper-case text.
    EXPECT_TRUE(run(client->removeRule(uuid("0f6b5a9c-2d4e-4f11-9a3b-7c8d9e0f1a2b"))).done);
    EXPECT_EQ(lastCall(), (Values{std::string(Wire::removeRule), std::string("0F6B5A9C-2D4E-4F11-9A3B-7C8D9E0F1A2B")}));

    EXPECT_TRUE(run(client->setHistoryRetention(30)));
    EXPECT_EQ(lastCall(), (Values{std::string(Wire::setHistoryRetention), std::int64_t{30}}));
    EXPECT_TRUE(run(client->clearHistory()));
    EXPECT_TRUE(run(client->stopCapture()));
    EXPECT_TRUE(run(client->endUnlock()));
    EXPECT_EQ(lastCall(), (Values{std::string(Wire::endUnlock)}));

    EXPECT_EQ(run(client->captureStatus()), c.captureStatus);
    EXPECT_EQ(run(client->captureFile()), c.captureFile);
    EXPECT_TRUE(run(client->registerNoticeHandler()));
    EXPECT_EQ(run(client->unlockChallenge()), "K7QD-3M9XA2BC");
    EXPECT_EQ(run(client->unlock("code-from-helpdesk")), (FilterClient::UnlockResult{true, unlockGranted}));
    EXPECT_EQ(lastCall(), (Values{std::string(Wire::unlock), std::string("code-from-helpdesk")}));
}

TEST_F(FilterClientTest, RefusalsBecomeTheirErrorsOrPlainResults) {
    serve(Answers::refusing);
    auto client = makeClient();
    const Canned& c = canned();
    const std::string settingManaged = "Not allowed: this setting is managed by your organisation.";
    const std::string rulesManaged = "Not allowed: rules are managed by your organisation.";

    EXPECT_EQ(refusal(client->setMode(FilterMode::blockEverything())), settingManaged);
    EXPECT_EQ(refusal(client->setPolicy(PromptPolicy())), settingManaged);
    EXPECT_EQ(refusal(client->addRule(c.rules[0])), rulesManaged);
    EXPECT_EQ(refusal(client->updateRule(c.rules[0])), rulesManaged);
    EXPECT_EQ(refusal(client->setManagedRules({})), rulesManaged);
    // The filter's own words, unchanged.
    EXPECT_EQ(refusal(client->startCapture(c.capture)), captureRefused);

    // False as a value, not an error.
    EXPECT_FALSE(run(client->removeRule(c.rules[0].id)).done);
    EXPECT_EQ(run(client->unlock("wrong")), (FilterClient::UnlockResult{false, noOpenRequest}));
    EXPECT_FALSE(run(client->registerNoticeHandler()));
    // Done whatever the flag says; the flag is there for who wants it.
    EXPECT_FALSE(run(client->setHistoryRetention(0)));
    EXPECT_FALSE(run(client->clearHistory()));
    EXPECT_FALSE(run(client->stopCapture()));
    EXPECT_FALSE(run(client->endUnlock()));
    // No request code, but why the unlock would be refused.
    EXPECT_EQ(refusal(client->unlockChallenge()), noUnlock);

    // A caller who is not an administrator gets empty answers.
    EXPECT_TRUE(run(client->history(500)).empty());
    EXPECT_TRUE(run(client->appCounts()).empty());
    EXPECT_EQ(run(client->captureStatus()), std::nullopt);
    EXPECT_TRUE(run(client->captureFile()).empty());
}

TEST_F(FilterClientTest, ARefusalWithTheFiltersReasonFailsWithThatReason) {
    // The fixed texts above are for a filter that sends no reason; a reason
    // is the real one (not an administrator, or managed) and wins, also for
    // the changes whose plain "no" is no error.
    serve(Answers::refusingWithReasons);
    auto client = makeClient();
    const Canned& c = canned();
    const auto refused = [](std::string_view selector) { return "refused: " + std::string(selector); };
    EXPECT_EQ(refusal(client->setMode(FilterMode::blockEverything())), refused(Wire::setMode));
    EXPECT_EQ(refusal(client->setPolicy(PromptPolicy())), refused(Wire::setPolicy));
    EXPECT_EQ(refusal(client->addRule(c.rules[0])), refused(Wire::addRule));
    EXPECT_EQ(refusal(client->updateRule(c.rules[0])), refused(Wire::updateRule));
    EXPECT_EQ(refusal(client->setManagedRules({})), refused(Wire::setManagedRules));
    EXPECT_EQ(refusal(client->removeRule(c.rules[0].id)), refused(Wire::removeRule));
    EXPECT_EQ(refusal(client->clearHistory()), refused(Wire::clearHistory));
    EXPECT_EQ(refusal(client->setHistoryRetention(3)), refused(Wire::setHistoryRetention));
}

TEST_F(FilterClientTest, AbsentAndUndecodableRepliesFailOrReadAsNothing) {
    for (const auto answers : {Answers::absent, Answers::garbled}) {
        SCOPED_TRACE(answers == Answers::absent ? "absent" : "garbled");
        serve(answers);
        auto client = makeClient();
        EXPECT_TRUE(decodingFails(client->status()));
        EXPECT_TRUE(decodingFails(client->rules()));
        EXPECT_TRUE(decodingFails(client->history(1)));
        EXPECT_TRUE(decodingFails(client->appCounts()));
        if (answers == Answers::absent) {
            // No capture to report, no file to give.
            EXPECT_EQ(run(client->captureStatus()), std::nullopt);
            EXPECT_TRUE(run(client->captureFile()).empty());
        } else {
            EXPECT_TRUE(decodingFails(client->captureStatus()));
        }
    }
}

TEST_F(FilterClientTest, ADroppedConnectionFailsEachWaitingCallOnceAndTheNextCallReconnects) {
    serve(Answers::holding);
    auto client = makeClient();

    std::atomic<int> completions = 0;
    std::mutex mutex;
    std::vector<TransportErrorKind> kinds;
    const auto expectFailure = [&](auto operation) {
        asio::co_spawn(loop_.io(), std::move(operation), [&](std::exception_ptr error, auto&&...) {
            ++completions;
            try {
                if (error) std::rethrow_exception(error);
            } catch (const TransportError& e) {
                std::lock_guard lock(mutex);
                kinds.push_back(e.kind());
            } catch (...) {
            }
        });
    };
    expectFailure(client->rules());
    expectFailure(client->clearHistory());
    expectFailure(client->setMode(FilterMode::ask()));
    expectFailure(client->captureFile());
    // The filter serves one connection's calls in order: once ping is
    // answered, the four are waiting on it.
    EXPECT_EQ(run(client->ping()), "pong from filter pid 412, build 57");
    EXPECT_EQ(completions, 0);
    service_->kill();

    // The first call after the drop meets the ended connection, or makes a
    // new one to a vanished filter; either way it fails.
    EXPECT_NE(transportFailure(client->ping()), -1);
    serve(Answers::granting);
    EXPECT_EQ(run(client->ping()), "pong from filter pid 412, build 57");
    // With the filter gone the loop has nothing left to wait for.
    service_->kill();
    loop_.drain();
    EXPECT_EQ(completions, 4);
    EXPECT_EQ(kinds, std::vector<TransportErrorKind>(4, TransportErrorKind::interrupted));
}

TEST_F(FilterClientTest, AnUnreachableFilterFailsTheCallAndIsTriedAgainNextTime) {
    auto client = makeClient();
    EXPECT_EQ(transportFailure(client->ping()), kind(TransportErrorKind::unreachable));
    serve(Answers::granting);
    EXPECT_EQ(run(client->ping()), "pong from filter pid 412, build 57");
}

// A user is told the filter does not run and how to start it, not the name
// of a socket file; in development mode the socket is named.
TEST_F(FilterClientTest, AnUnreachableFilterIsSaidToBeNotRunning) {
    const auto installed = caught<TransportError>([&] { run(makeClient(nullptr, /*devMode=*/false)->ping()); });
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->kind(), TransportErrorKind::unreachable);
    EXPECT_EQ(std::string(installed->what()).rfind("The Tervanquil filter is not running on this computer.", 0), 0u)
        << installed->what();
    EXPECT_EQ(std::string(installed->what()).find(".sock"), std::string::npos) << installed->what();
    // How to start it as this computer allows.
    EXPECT_EQ(installed->what(), FilterStart::notRunning(FilterStart::systemdRuns(), FilterStart::installedPath()));
    const auto developing = caught<TransportError>([&] { run(makeClient()->ping()); });
    ASSERT_TRUE(developing);
    EXPECT_NE(std::string(developing->what()).find("cannot be reached"), std::string::npos) << developing->what();
}

// With systemd the service is named first and its log is the journal's;
// without it systemctl would only fail, and the filter's own program and the
// file its log goes to are named instead, as `filter on` names them.
TEST(FilterStart, TheHintFitsAComputerWithOrWithoutSystemd) {
    const std::string path = "/usr/sbin/tervanquil-filter";
    struct Case {
        bool systemd;
        std::vector<std::string> named, unnamed;
    };
    const Case cases[] = {
        {true, {"systemctl start tervanquil-filter", path, "journalctl -u tervanquil-filter"}, {"/var/log/"}},
        {false, {path + " </dev/null >>/var/log/tervanquil-filter.log 2>&1 &", FilterStart::byHand(path)}, {"systemctl"}},
    };
    for (const auto& c : cases) {
        const std::string text = FilterStart::notRunning(c.systemd, path);
        EXPECT_EQ(text.rfind("The Tervanquil filter is not running on this computer.", 0), 0u) << text;
        for (const auto& named : c.named) EXPECT_NE(text.find(named), std::string::npos) << text;
        for (const auto& unnamed : c.unnamed) EXPECT_EQ(text.find(unnamed), std::string::npos) << text;
    }
}

// A client that cannot get through says why: no filter, a filter too busy
// to take the connection, or one that turned it away. "Not running" only
// when nothing serves the socket.
TEST_F(FilterClientTest, AConnectionThatFailsSaysWhetherTheFilterRunsIsBusyOrRefused) {
    const auto socket = FilterClient::socketPath(dir_.path());
    const auto listening = [&](int backlog) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        if (backlog >= 0) {
            EXPECT_EQ(::listen(fd, backlog), 0);
        }
        return fd;
    };
    const auto failure = [&] {
        auto error = caught<TransportError>([&] { run(makeClient(nullptr, /*devMode=*/false)->ping()); });
        return error ? std::make_pair(error->kind(), std::string(error->what()))
                     : std::make_pair(TransportErrorKind::badReply, std::string("no transport error"));
    };
    const std::string notRunning = "The Tervanquil filter is not running on this computer.";

    // No socket at all, and a socket left behind that nobody listens on.
    auto [kind, text] = failure();
    EXPECT_EQ(kind, TransportErrorKind::unreachable);
    EXPECT_EQ(text.rfind(notRunning, 0), 0u) << text;
    int stale = listening(-1);
    std::tie(kind, text) = failure();
    EXPECT_EQ(kind, TransportErrorKind::unreachable);
    EXPECT_EQ(text.rfind(notRunning, 0), 0u) << text;
    ::close(stale);
    std::filesystem::remove(socket);

    // A filter whose queue of connections not yet accepted stays full.
    const int full = listening(0);
    const int waiting = platformkit::testing::connectRaw(socket);
    ASSERT_GE(waiting, 0);
    std::tie(kind, text) = failure();
    EXPECT_EQ(kind, TransportErrorKind::busy);
    EXPECT_EQ(text, "The Tervanquil filter is running but too busy to take the connection. Try again shortly.");
    ::close(waiting);
    ::close(full);
    std::filesystem::remove(socket);

    // A filter that turns this user away says so, with its reason.
    if (::geteuid() != 0) GTEST_SKIP() << "Skipped: the last case needs a filter that runs as root";
    auto refusing = platformkit::Listener::create(loop_.executor(), socket, platformkit::PeerPolicy::user(65534),
                                                  [](const auto&) { return true; });
    refusing->resume();
    std::tie(kind, text) = failure();
    EXPECT_EQ(kind, TransportErrorKind::turnedAway);
    EXPECT_EQ(text.rfind("The Tervanquil filter refused the request: ", 0), 0u) << text;
    EXPECT_NE(text.find("does not run as user 65534"), std::string::npos) << text;
    refusing->invalidate();
}

TEST_F(FilterClientTest, AFilterNotRunningAsRootIsRefusedOutsideDevMode) {
    // As root the fake drops to "nobody"; otherwise it already is not root.
    serve(Answers::granting, ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt);
    auto client = makeClient(nullptr, /*devMode=*/false);
    EXPECT_EQ(transportFailure(client->ping()), kind(TransportErrorKind::refused));
    // Nothing was sent: an unlock code never reaches it.
    EXPECT_EQ(transportFailure(client->unlock("code-from-helpdesk")), kind(TransportErrorKind::refused));
    EXPECT_EQ(lastCall(), Values{});

    if (::geteuid() == 0) {
        serve(Answers::granting);
        EXPECT_EQ(run(client->ping()), "pong from filter pid 412, build 57");
    }
}

TEST_F(FilterClientTest, TheFilterCallsBackIntoThePromptHandlerOnTheSameConnection) {
    serve(Answers::granting);
    auto handler = std::make_shared<RecordingPromptHandler>();
    auto client = makeClient(handler);
    EXPECT_TRUE(run(client->registerPromptHandler()));
    EXPECT_EQ(handler->asked(), R"({"timeout":30})");
    EXPECT_EQ(ask("callback:"), (Values{allowOnce}));
    // The notice went out first on the same connection, so it is in.
    EXPECT_EQ(handler->notices(), (std::vector<std::string>{R"({"message":"m"})"}));

    // A handler that forgets to answer still answers: no decision.
    auto forgetful = makeClient(std::make_shared<RecordingPromptHandler>(false));
    EXPECT_TRUE(run(forgetful->registerPromptHandler()));
    EXPECT_EQ(ask("callback:"), (Values{TervanquilIPC::encode(PromptReply{})}));

    // A client without a prompt handler exports nothing.
    auto bare = makeClient();
    EXPECT_TRUE(run(bare->registerPromptHandler()));
    EXPECT_EQ(platformkit::textAt(ask("callback:"), 0, "callback:").rfind("failed: ", 0), 0u);
}

} // namespace

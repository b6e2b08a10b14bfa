/*
 * Exercises the filter's inter-process service end to end. Harness builds a real coordinator over
 * stores in a temporary directory, a capture control and the service on a Unix socket, all run by
 * one loop thread. Fake applications then call selectors over real connections, and the test
 * thread blocks on each reply. Tests compare the replies with what the coordinator reports, with
 * the audit lines the coordinator hands to the harness, and with the lines the service logs.
 * Caller rights come from atomics that the service's callbacks read at call time, so a test can
 * switch a caller between administrator, registrant and neither without rebuilding anything.
 */
#include "Filter/FilterXPCService.hpp"

#include "FilterTestSupport.hpp"

#include <PlatformKit/Connection.hpp>
#include <PlatformKit/Interface.hpp>
#include <TervanquilCore/Model/TervanquilIPC.hpp>
#include <TervanquilCore/Model/XPCProtocols.hpp>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace tervanquil {
namespace {

namespace Wire = FilterXPCProtocol;
using platformkit::Absent;
using platformkit::Bytes;
using platformkit::Connection;
using platformkit::Value;
using platformkit::Values;

// Bound on every wait in this file; a reply or a condition not seen within ten seconds fails the
// test instead of hanging it.
constexpr auto patience = std::chrono::seconds(10);

// Wraps a single value as an argument or reply list; none, flag, json and rawJSON build on it so
// expected replies have the same shape the service sends.
Values one(Value value) {
    Values values;
    values.push_back(std::move(value));
    return values;
}
Values none() { return {}; }
Values flag(bool value) { return one(value); }
// A refused change and its reason for the user.
Values refusal(std::string_view reason) { return {false, std::string(reason)}; }
// The refusal texts are compared whole against the service's replies, so any change of wording on
// the service side fails these tests.
constexpr std::string_view notPermitted =
    "Not allowed: only an administrator or the user at this computer can change the filter.";
constexpr std::string_view adminsOnly = "Not allowed: only an administrator can change the connection history.";
constexpr std::string_view settingManaged = "Not allowed: this setting is managed by your organisation.";
constexpr std::string_view rulesManaged = "Not allowed: rules are managed by your organisation.";
constexpr std::string_view historyManaged = "Not allowed: the history is managed by your organisation.";
constexpr std::string_view unreadable = "The filter could not read the change it was sent.";
constexpr std::string_view noSuchRule = "The rule was not changed: the filter has no such rule of yours.";
// Same two-value shape as refusal, for answers that carry a message without being refusals, such
// as a started capture.
Values flagAndText(bool value, std::string text) {
    Values values{value};
    values.emplace_back(std::move(text));
    return values;
}
// Sends a model value as its IPC JSON inside a single bytes value, the form in which the service
// takes structured arguments.
template <class T>
Values json(const T& value) {
    return one(platformkit::bytesOf(TervanquilIPC::encode(value)));
}
// Sends hand-written JSON, for malformed or altered shapes that the model types cannot produce.
Values rawJSON(std::string_view text) { return one(platformkit::bytesOf(text)); }
const Values emptyList = rawJSON("[]");

// Floors the current date to whole seconds; it dates rules and flows and is the simulated clock's
// starting point.
Date wholeSecondsNow() { return std::chrono::floor<std::chrono::seconds>(currentDate()); }

// Each rule gets a fresh random id, so two rules made here never replace each other. The deny
// verdict lets a test switch to allow to make an update visible.
Rule makeRule(RuleOrigin origin, std::string host = "example.com") {
    Rule rule;
    rule.id = UUID::random();
    rule.origin = origin;
    rule.verdict = Verdict::deny;
    rule.app = AppMatch::path("/usr/bin/curl");
    rule.destination = DestinationMatch::host(std::move(host));
    rule.createdAt = wholeSecondsNow();
    return rule;
}

// A profile that hides the application: user changes are locked.
ManagedPolicy hidingProfile() {
    // Configured but not visible to the end user; the tests below show that this refuses rule,
    // policy, history and capture changes from callers.
    ManagedPolicy policy;
    policy.isConfigured = true;
    policy.endUserVisibility = false;
    return policy;
}

// Reports every type as enabled and takes the mutex in write, because the service writes from the
// loop thread while a test reads lines under the same lock.
class RecordingLogger : public orv::UnifiedLogger {
public:
    bool isEnabled(orv::UnifiedLogType) const override { return true; }
    void write(orv::UnifiedLogType, std::string_view message) override {
        std::lock_guard guard(lock);
        lines.emplace_back(message);
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

// A real coordinator over stores in a temporary directory, the service on a
// socket there, and fake applications that call it over real connections,
// all on one loop thread. Whether callers are administrators, and whether
// they may register, is the test's to say.
class Harness {
public:
    // Order matters here. The stores and coordinator live on the loop's executor, and the audit
    // handler is set and the rules refreshed through await before the service starts, so the first
    // call already sees the loaded rules and every audit line is caught.
    explicit Harness(bool administrator = true) : administrator(administrator) {
        const auto data = dir.path / "data";
        rules = std::make_shared<RuleStore>(io.get_executor(), data / "rules.json");
        history = std::make_shared<HistoryStore>(io.get_executor(), data / "history.jsonl",
                                                 HistoryStore::Limits::withRetentionDays(30, 200000, 100000000), time);
        coordinator = std::make_unique<FilterCoordinator>(
            io.get_executor(), runtime, rules, history, prompter,
            FilterCoordinator::Files{data / "settings.json", data / "unlock.json", data / "app-counts.json"}, "DEV1",
            time, "boot-1");
        capture = std::make_unique<CaptureControl>(data, time);
        // Runs on the loop thread and appends under lock; auditLines and clearAudits copy or clear
        // the list under the same lock from the test thread.
        await(coordinator->setAuditHandler([this](const AuditEvent& event) {
            std::lock_guard guard(lock);
            audits.push_back(event.message);
        }));
        await(coordinator->refreshRules());

        // The remaining callbacks are set by name below so that they read the harness's atomics at
        // each check rather than values fixed at construction.
        FilterServiceOptions options{dir.path / "run" / "tervanquil.sock", platformkit::PeerPolicy::user(::geteuid()),
                                     true, {}, {}, {}, log, {}, {}};
        // Also checks that every uid asked about is this process's effective uid, since every
        // connection in these tests comes from the test itself.
        options.isAdministrator = [this](uid_t uid) {
            EXPECT_EQ(uid, ::geteuid());
            return this->administrator.load();
        };
        options.mayRegister = [this](uid_t) { return mayRegister.load(); };
        options.sessionManagerRuns = [this] { return sessionManager.load(); };
        // A fixed process id so the ping reply reads "pong from filter pid 412, build 57" on every
        // run.
        options.processID = [] { return pid_t(412); };
        service = std::make_unique<FilterXPCService>(
            io.get_executor(), FilterServiceParts{*coordinator, *prompter, notices, *capture, "57"},
            std::move(options));
        service->start();
    }

    // Stops the service and closes the apps while the loop still runs so their shutdown work is
    // done. Only after the thread has joined are connections, service, coordinator and stores
    // destroyed, ahead of the io_context they use.
    ~Harness() {
        service->stop();
        for (auto& app : apps) app->invalidate();
        work.reset();
        io.stop();
        thread.join();
        // Strands and timers go before the loop they belong to.
        apps.clear();
        service.reset();
        coordinator.reset();
        rules.reset();
        history.reset();
    }

    template <class T>
    T await(asio::awaitable<T> operation) {
        // co_spawn with use_future runs the operation on the loop thread and gives the test thread
        // something to block on; an exception thrown inside the operation is rethrown by
        // future.get().
        auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
        if (future.wait_for(patience) != std::future_status::ready) throw std::runtime_error("no answer in time");
        return future.get();
    }

    // Each app connects as this user and is kept in apps so the destructor can invalidate it; the
    // service counts each one as a separate session.
    std::shared_ptr<Connection> connectApp() {
        auto app = Connection::connect(io.get_executor(), service->socketPath(),
                                       platformkit::PeerPolicy::user(::geteuid()));
        app->resume();
        apps.push_back(app);
        return app;
    }

    Values call(const std::shared_ptr<Connection>& app, std::string_view selector, Values arguments = {}) {
        return await(app->call(std::string(selector), std::move(arguments)));
    }
    Values call(std::string_view selector, Values arguments = {}) {
        // Reuses the first app, connecting it on first use, so consecutive calls without an
        // explicit connection share one session.
        if (apps.empty()) connectApp();
        return call(apps.front(), selector, std::move(arguments));
    }

    // Polls for something the loop thread does; it happens at once or not at all.
    static bool eventually(const std::function<bool()>& condition) {
        // Checks every 2 ms until the condition holds or patience has passed since the first
        // check.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    std::vector<std::string> auditLines() {
        std::lock_guard guard(lock);
        return audits;
    }
    void clearAudits() {
        std::lock_guard guard(lock);
        audits.clear();
    }

    // Records one allowed curl flow to host on port 443 under monitor-only mode and flushes it, so
    // history and app counts each have an entry before a test reads them.
    void book(std::string host) {
        Flow flow;
        flow.id = UUID::random();
        flow.date = wholeSecondsNow();
        flow.process.pid = 42;
        flow.process.path = "/usr/bin/curl";
        flow.destination = Destination(std::move(host), std::nullopt, 443);
        await(coordinator->record(flow, Verdict::allow, Reason::mode(FilterMode::Kind::monitorOnly), std::nullopt));
        await(coordinator->flush());
    }

    std::size_t userRulesCount() {
        std::size_t count = 0;
        // Adding the comparison counts one for each user rule and zero for the rest.
        for (const auto& rule : await(coordinator->allRules())) count += rule.origin == RuleOrigin::user;
        return count;
    }

    // The same capture id unless the test asks for another.
    CaptureRequest captureRequest(double duration, std::optional<UUID> id = std::nullopt) {
        // Every request records curl to any destination, keeps at most 4096 bytes and is dated
        // from captureBase; only the duration and the id vary.
        auto request = CaptureRequest::make(AppMatch::path("/usr/bin/curl"), DestinationMatch::anything(),
                                            std::nullopt, duration, 4096, captureBase);
        request.id = id.value_or(captureID);
        return request;
    }
    // Fixed per harness so that a later fetch or fileFor finds the file of a capture started
    // earlier without passing the id around.
    const UUID captureID = UUID::random();

    // Atomic because the service's callbacks read it on the loop thread while the test thread
    // writes it.
    std::atomic<bool> administrator;
    std::atomic<bool> mayRegister{true};
    // Read when a connection is made.
    std::atomic<bool> sessionManager{true};
    TempDir dir;
    asio::io_context io;
    // Keeps io.run from returning while no work is queued; the destructor resets it before
    // stopping the loop.
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    // Declared after io and work, so the loop thread starts only once both exist.
    std::thread thread{[this] { io.run(); }};
    const Date captureBase = wholeSecondsNow();
    // The dates start now, for rules and requests the test dates itself.
    std::shared_ptr<orv::SimulatedTime> time = std::make_shared<orv::SimulatedTime>(captureBase, 5000);
    std::shared_ptr<FilterRuntime> runtime = std::make_shared<FilterRuntime>(time);
    std::shared_ptr<XPCPrompter> prompter = std::make_shared<XPCPrompter>(time);
    NoticeSender notices;
    std::shared_ptr<RuleStore> rules;
    std::shared_ptr<HistoryStore> history;
    std::unique_ptr<FilterCoordinator> coordinator;
    std::unique_ptr<CaptureControl> capture;
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    std::unique_ptr<FilterXPCService> service;
    std::vector<std::shared_ptr<Connection>> apps;
    std::mutex lock;
    std::vector<std::string> audits;
};

// Gives each test a fresh harness whose callers are administrators.
class FilterXPCServiceTest : public ::testing::Test {
protected:
    Harness h;
};

// ---- Who may do what

TEST(FilterXPCServiceCallerChecks, AdministratorsAndOthersGetTheirOwnAnswers) {
    // Each row names a selector, its arguments and the reply expected from each kind of caller.
    // The expected replies are worked out after the call, because earlier rows change the state
    // that later rows answer from.
    struct Row {
        std::string_view selector;
        std::function<Values(Harness&)> arguments;
        // Worked out after the call, from the state it left.
        std::function<Values(Harness&)> forAdministrator;
        std::function<Values(Harness&)> forOthers;
    };
    auto is = [](Values values) { return [values](Harness&) { return values; }; };
    // The coordinator's own status for build "57", with historyAllowed set to whether this caller
    // may see history.
    auto status = [](bool allowed) {
        return [allowed](Harness& h) {
            auto status = h.await(h.coordinator->status(false, "57"));
            status.historyAllowed = allowed;
            return json(status);
        };
    };
    auto history = [](Harness& h) { return json(h.await(h.coordinator->recentHistory(10))); };
    // Read after stopCapture has run, so the bytes match what an administrator fetches at that
    // point.
    auto captureFile = [](Harness& h) {
        auto text = readFile(h.capture->fileFor(h.captureRequest(300).id));
        return one(Bytes(text.begin(), text.end()));
    };
    const auto captureStart = [](Harness& h) { return json(h.captureRequest(300)); };

    // The rows depend on their order. The capture started here is still running at the first
    // captureFile, stopCapture ends it, and the second captureFile fetches it. clearHistory
    // empties what the following recentHistory shows. The other user never starts a capture, so
    // their stopCapture answers false.
    const std::vector<Row> table{
        {Wire::ping, is(none()), is(one(std::string("pong from filter pid 412, build 57"))),
         is(one(std::string("pong from filter pid 412, build 57")))},
        {Wire::status, is(none()), status(true), status(false)},
        {Wire::recentHistory, is(one(std::int64_t(10))), history, is(emptyList)},
        {Wire::appCounts, is(none()), [](Harness& h) { return json(h.await(h.coordinator->appCounts())); },
         is(emptyList)},
        {Wire::listRules, is(none()), [](Harness& h) { return json(h.await(h.coordinator->allRules())); },
         [](Harness& h) { return json(h.await(h.coordinator->allRules())); }},
        {Wire::setMode, is(json(FilterMode::ask())), is(flag(true)), is(flag(true))},
        {Wire::setPolicy, is(json(PromptPolicy(20, Verdict::allow))), is(flag(true)), is(flag(true))},
        {Wire::addRule, is(json(makeRule(RuleOrigin::user))), is(flag(true)), is(flag(true))},
        {Wire::setHistoryRetention, is(one(std::int64_t(7))), is(flag(true)), is(refusal(adminsOnly))},
        {Wire::startCapture, captureStart,
         is(flagAndText(true, "Recording the next connections of the chosen app for 5 minutes.")),
         is(flagAndText(false, "Only administrators can record connections."))},
        {Wire::captureStatus, is(none()), [](Harness& h) { return json(*h.capture->status()); }, is(one(Absent{}))},
        {Wire::captureFile, is(none()), is(one(Absent{})), is(one(Absent{}))}, // still running
        {Wire::stopCapture, is(none()), is(flag(true)), is(flag(false))},
        {Wire::captureFile, is(none()), captureFile, is(one(Absent{}))},
        {Wire::clearHistory, is(none()), is(flag(true)), is(refusal(adminsOnly))},
        {Wire::recentHistory, is(one(std::int64_t(10))), is(emptyList), is(emptyList)},
        {Wire::endUnlock, is(none()), is(flag(true)), is(flag(true))},
        {Wire::registerPromptHandler, is(none()), is(flag(true)), is(flag(true))},
        {Wire::registerNoticeHandler, is(none()), is(flag(true)), is(flag(true))},
    };

    // Each pass builds its own harness, so the other user's pass starts from the same single
    // booked flow.
    for (bool administrator : {true, false}) {
        SCOPED_TRACE(administrator ? "administrator" : "other user");
        Harness h(administrator);
        h.book("example.com");
        ASSERT_FALSE(h.await(h.coordinator->recentHistory(10)).empty());
        ASSERT_FALSE(h.await(h.coordinator->appCounts()).empty());
        // Drops the lines produced by booking, so only the table's calls are counted below.
        h.clearAudits();

        for (const auto& row : table) {
            SCOPED_TRACE(row.selector);
            const Values answer = h.call(row.selector, row.arguments(h));
            EXPECT_EQ(answer, administrator ? row.forAdministrator(h) : row.forOthers(h));
        }

        // The records are still there for an administrator to see; only the
        // answer to the other user was empty.
        EXPECT_EQ(h.await(h.coordinator->recentHistory(10)).empty(), administrator);
        // No refusal of a caller who is not an administrator is audited.
        const std::vector<std::string> expected =
            administrator ? std::vector<std::string>{"capture started for 300 s, at most 4096 bytes",
                                                     "capture stopped: 0 connections, 0 bytes",
                                                     "capture file read by an administrator"}
                          : std::vector<std::string>{};
        // For an administrator, the three lines come from the capture start, stop and file read
        // rows in that order; none of the other user's refusals writes a line.
        EXPECT_EQ(h.auditLines(), expected);
    }
}

// Any user can run the admitted program with a library of their own
// preloaded, so the connection proves nothing about who calls: a second user
// logged in from elsewhere must not switch the machine to allow everything.
TEST(FilterXPCServiceCallerChecks, OnlyTheUserAtTheMachineOrAnAdministratorChangesTheFilter) {
    struct Row {
        std::string_view selector;
        std::function<Values(Harness&)> arguments;
        Values refused;
    };
    auto is = [](Values values) { return [values](Harness&) { return values; }; };
    const Rule existing = makeRule(RuleOrigin::user, "kept.example");
    // Every change selector, with the reply a caller who is neither an administrator nor allowed
    // to register must get. The unlock selectors name unlocking instead of changing the filter.
    const std::vector<Row> table{
        {Wire::setMode, is(json(FilterMode::allowEverything())), refusal(notPermitted)},
        {Wire::setPolicy, is(json(PromptPolicy(20, Verdict::allow))), refusal(notPermitted)},
        {Wire::addRule, is(json(makeRule(RuleOrigin::user))), refusal(notPermitted)},
        {Wire::updateRule, is(json(existing)), refusal(notPermitted)},
        {Wire::removeRule, is(one(existing.id.string())), refusal(notPermitted)},
        {Wire::setManagedRules, is(json(std::vector<Rule>{makeRule(RuleOrigin::managed)})), refusal(notPermitted)},
        {Wire::unlock, is(one(std::string("ABCD-EFGH"))),
         flagAndText(false, "Not allowed: only an administrator or the user at this computer can unlock the filter.")},
        {Wire::unlockChallenge, is(none()),
         one(std::string("Not allowed: only an administrator or the user at this computer can unlock the filter."))},
        {Wire::endUnlock, is(none()), flag(false)},
        {Wire::registerPromptHandler, is(none()), flag(false)},
        {Wire::registerNoticeHandler, is(none()), flag(false)},
    };

    // Not an administrator and, with mayRegister off, not the user at this computer: the caller
    // these refusals are for.
    Harness h(/*administrator=*/false);
    h.mayRegister = false;
    // Added directly through the coordinator so that updateRule and removeRule name a rule that
    // exists, which means their refusal cannot come from a missing rule.
    h.await(h.coordinator->add(existing));
    // Snapshots taken before the calls; comparing them afterwards shows that no refused call
    // changed the mode, the policy or the rules.
    const auto before = h.await(h.coordinator->status(false, "57"));
    const auto rulesBefore = h.await(h.coordinator->allRules());
    for (const auto& row : table) {
        SCOPED_TRACE(row.selector);
        EXPECT_EQ(h.call(row.selector, row.arguments(h)), row.refused);
    }
    EXPECT_EQ(h.await(h.coordinator->status(false, "57")), before);
    EXPECT_EQ(h.await(h.coordinator->allRules()), rulesBefore);
    EXPECT_FALSE(h.prompter->isConnected());
    EXPECT_FALSE(h.notices.isConnected());
    EXPECT_TRUE(h.auditLines().empty());
    // Reading stays open to them.
    EXPECT_EQ(h.call(Wire::listRules), json(rulesBefore));

    // An administrator logged in from elsewhere may change the filter, but
    // still does not take the questions of the user at the machine.
    h.administrator = true;
    // Becoming an administrator lets the mode change through, while registering still fails
    // because mayRegister stays off.
    EXPECT_EQ(h.call(Wire::setMode, json(FilterMode::blockEverything())), flag(true));
    EXPECT_EQ(h.await(h.coordinator->status(false, "57")).mode, FilterMode::blockEverything());
    EXPECT_EQ(h.call(Wire::registerPromptHandler), flag(false));
}

// Those who may change the filter send rule sets of megabytes; anyone else
// only small calls, and a message past their own limit is refused whole,
// with that limit.
TEST(FilterXPCServiceCallerChecks, AMessageOfMegabytesIsTakenOnlyFromThoseWhoMayChangeTheFilter) {
    // taken says whether the two-megabyte message should reach the service at all.
    struct Case {
        const char* who;
        bool administrator, mayRegister, taken;
    };
    const Case cases[] = {
        {"an administrator", true, false, true},
        {"the user at this computer", false, true, true},
        {"anyone else", false, false, false},
    };
    // Two MiB, which is over the 1048576-byte limit the transport names for callers who may not
    // change the filter.
    const std::string large(2 * 1024 * 1024, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        Harness h(c.administrator);
        h.mayRegister = c.mayRegister;
        std::string failure;
        // When the message is taken, it is not a rule and comes back as unreadable. When it is not
        // taken, the call throws with the transport's limit, and the catch keeps the text for the
        // check below.
        try {
            // Not a rule at all: a change that is read is refused as unreadable.
            EXPECT_EQ(h.call(h.connectApp(), Wire::addRule, one(large)), refusal(unreadable));
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (c.taken) {
            EXPECT_EQ(failure, "");
        } else {
            EXPECT_NE(failure.find("takes at most 1048576 bytes in one message from this peer"), std::string::npos)
                << failure;
        }
    }
}

// Without logind (or elogind) nobody is the user at this computer: a refusal
// names that cause, which the rule alone would leave a user guessing at.
TEST(FilterXPCServiceCallerChecks, WithoutASessionManagerTheRefusalSaysNobodyIsKnownToBeAtThisComputer) {
    Harness h(/*administrator=*/false);
    h.mayRegister = false;
    // Set before connectApp, because the harness reads it when a connection is made.
    h.sessionManager = false;
    auto app = h.connectApp();
    EXPECT_EQ(h.call(app, Wire::setMode, json(FilterMode::allowEverything())),
              refusal("Not allowed: only an administrator or the user at this computer can change the filter, and no "
                      "session manager says who is at this computer."));
    EXPECT_EQ(h.call(app, Wire::unlock, one(std::string("ABCD-EFGH"))),
              flagAndText(false, "Not allowed: only an administrator or the user at this computer can unlock the "
                                 "filter, and no session manager says who is at this computer."));
}

// The listening notice with the socket path must be the only line logged before any call.
TEST_F(FilterXPCServiceTest, ListensOnItsSocketAndSaysSo) {
    EXPECT_TRUE(std::filesystem::exists(h.service->socketPath()));
    std::lock_guard guard(h.log->lock);
    EXPECT_EQ(h.log->lines, std::vector<std::string>{"ipc listening on " + h.service->socketPath().string()});
}

// A peer the transport cuts off is named in the log with the reason, or the
// user only ever hears that the filter went away.
TEST_F(FilterXPCServiceTest, APeerCutOffForABadFrameIsLoggedWithTheReason) {
    // A raw socket rather than a Connection, so the test can send a header that a well-behaved
    // client would never produce.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the path buffer, leaving the last byte of the zeroed
    // address as the terminator.
    std::strncpy(address.sun_path, h.service->socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A frame of 4 GiB announced.
    const unsigned char header[8] = {'P', 'K', 1, 0, 0xff, 0xff, 0xff, 0xff};
    ASSERT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), 8);
    // Told why, and then the end.
    char buffer[512];
    ssize_t got = 0;
    // Reads until the service closes the connection, where recv returns 0, or until an error or
    // 100 reads; only a final 0 counts as closed.
    for (int i = 0; i < 100 && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0; ++i) {}
    EXPECT_EQ(got, 0) << "the service kept the connection";
    ::close(fd);

    // The peer is this process, so the logged uid and process id are the test's own.
    const std::string expected = "ipc dropped the connection of uid " + std::to_string(::geteuid()) + " (process " +
                                 std::to_string(::getpid()) + "): ";
    std::string found;
    // Polls for up to 500 tries 10 ms apart, because the drop is logged on the loop thread some
    // time after the socket closes.
    for (int i = 0; i < 500 && found.empty(); ++i) {
        {
            std::lock_guard guard(h.log->lock);
            for (const auto& line : h.log->lines)
                if (line.starts_with(expected)) found = line;
        }
        if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(found.find("The peer sent a message of 4294967295 bytes, more than the limit"), std::string::npos)
        << (found.empty() ? "nothing logged" : found);
}

// ---- Rules

TEST_F(FilterXPCServiceTest, AddedRulesAreNeverManaged) {
    // The service stores a rule sent as managed with the user origin, but keeps the baseline
    // origin, as the expected map shows.
    const auto managed = makeRule(RuleOrigin::managed, "a.example");
    const auto baseline = makeRule(RuleOrigin::baseline, "b.example");
    EXPECT_EQ(h.call(Wire::addRule, json(managed)), flag(true));
    EXPECT_EQ(h.call(Wire::addRule, json(baseline)), flag(true));

    // Only the two rules of this test have hosts ending in ".example"; the default host of
    // makeRule does not.
    std::map<std::string, RuleOrigin> origins;
    for (const auto& rule : h.await(h.coordinator->allRules())) {
        if (rule.destination.value.ends_with(".example")) origins[rule.destination.value] = rule.origin;
    }
    EXPECT_EQ(origins, (std::map<std::string, RuleOrigin>{{"a.example", RuleOrigin::user},
                                                           {"b.example", RuleOrigin::baseline}}));
}

TEST_F(FilterXPCServiceTest, ARuleAddedAgainReplacesItselfAndOneRemovalRemovesIt) {
    const auto rule = makeRule(RuleOrigin::user, "again.example");
    // Adding the same id three times must leave one rule, so a repeated add replaces the earlier
    // copy rather than duplicating it.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(h.call(Wire::addRule, json(rule)), flag(true));
    auto count = [&] {
        const auto all = h.await(h.coordinator->allRules());
        return std::count_if(all.begin(), all.end(), [&](const Rule& r) { return r.id == rule.id; });
    };
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(h.call(Wire::removeRule, one(rule.id.string())), flag(true));
    EXPECT_EQ(count(), 0);
    // A second removal of the same id answers false, because nothing was left to remove.
    EXPECT_EQ(h.call(Wire::removeRule, one(rule.id.string())), flag(false));
}

TEST_F(FilterXPCServiceTest, RemovingAndUpdatingAnswerWhetherARuleChanged) {
    const auto managed = makeRule(RuleOrigin::managed, "managed.example");
    auto user = makeRule(RuleOrigin::user, "user.example");
    ASSERT_EQ(h.call(Wire::setManagedRules, json(std::vector<Rule>{managed})), flag(true));
    ASSERT_EQ(h.call(Wire::addRule, json(user)), flag(true));
    const auto before = h.await(h.coordinator->allRules());
    h.clearAudits();

    // An id that is no UUID is refused before anything else.
    EXPECT_EQ(h.call(Wire::removeRule, one(std::string("not-a-uuid"))), refusal(unreadable));
    // Removing a managed rule answers false rather than a refusal, and leaves the rule in place.
    EXPECT_EQ(h.call(Wire::removeRule, one(managed.id.string())), flag(false));
    // An update that replaced nothing is no success.
    auto stranger = makeRule(RuleOrigin::user, "stranger.example");
    // An id the filter does not hold, and the id of a managed rule, both get noSuchRule, because
    // an update that replaced nothing does not count as a success.
    EXPECT_EQ(h.call(Wire::updateRule, json(stranger)), refusal(noSuchRule));
    auto managedChange = managed;
    managedChange.verdict = Verdict::allow;
    EXPECT_EQ(h.call(Wire::updateRule, json(managedChange)), refusal(noSuchRule));
    // Arguments of the wrong shape.
    EXPECT_EQ(h.call(Wire::updateRule, rawJSON("{\"id\": 1}")), refusal(unreadable));
    EXPECT_EQ(h.call(Wire::addRule, one(std::string("text"))), refusal(unreadable));
    // None of the failed calls above changed the rules or wrote an audit line.
    EXPECT_EQ(h.await(h.coordinator->allRules()), before);
    EXPECT_TRUE(h.auditLines().empty());

    user.verdict = Verdict::allow;
    EXPECT_EQ(h.call(Wire::updateRule, json(user)), flag(true));
    EXPECT_EQ(h.call(Wire::removeRule, one(user.id.string())), flag(true));
    // The expected list is the snapshot minus the removed user rule; the managed rule and any
    // others stay.
    auto remaining = before;
    std::erase_if(remaining, [&](const Rule& rule) { return rule.id == user.id; });
    EXPECT_EQ(h.await(h.coordinator->allRules()), remaining);
}

// A rule is kept, read at every start and listed to every client: one with a
// note or a size beyond the limits is refused, and the refusal names the limit.
TEST_F(FilterXPCServiceTest, RulesBeyondTheSizeLimitsAreRefusedWithTheLimit) {
    const auto withNote = [](std::size_t length) {
        auto rule = makeRule(RuleOrigin::user, "noted.example");
        rule.note = std::string(length, 'n');
        return rule;
    };
    auto longPath = makeRule(RuleOrigin::user, "path.example");
    longPath.app = AppMatch::path("/" + std::string(17000, 'p'));
    struct Case {
        Rule rule;
        std::string refusedFor;  // empty: accepted
    };
    // Edge cases: a 4096-byte note is taken and 4097 is refused, and a path of 17000 bytes pushes
    // the rule past the 16384-byte limit even though its note is empty.
    const Case cases[] = {
        {withNote(4096), ""},
        {withNote(4097), "more than the 4096 bytes a note may have"},
        {withNote(90 * 1024), "more than the 4096 bytes a note may have"},
        {longPath, "more than the 16384 bytes a rule may have"},
    };
    for (const auto& c : cases) {
        const auto described = c.rule.destination.value + ", note " + std::to_string(c.rule.note ? c.rule.note->size() : 0);
        const auto added = h.call(Wire::addRule, json(c.rule));
        auto updated = c.rule;
        updated.verdict = Verdict::allow;
        const auto changed = h.call(Wire::updateRule, json(updated));
        auto asManaged = c.rule;
        asManaged.id = UUID::random();
        asManaged.origin = RuleOrigin::managed;
        // The oversized rule is the second entry of the managed list, so a refusal shows that the
        // whole list is rejected, not just that one entry.
        const auto managed = h.call(Wire::setManagedRules, json(std::vector<Rule>{makeRule(RuleOrigin::managed), asManaged}));
        if (c.refusedFor.empty()) {
            EXPECT_EQ(added, flag(true)) << described;
            EXPECT_EQ(changed, flag(true)) << described;
            EXPECT_EQ(managed, flag(true)) << described;
            continue;
        }
        // Each of the three refused replies must be false followed by a reason that names the
        // limit.
        for (const auto& answer : {added, changed, managed}) {
            ASSERT_EQ(answer.size(), 2u) << described;
            EXPECT_EQ(answer[0], Value(false)) << described;
            const auto* reason = std::get_if<std::string>(&answer[1]);
            ASSERT_TRUE(reason) << described;
            EXPECT_NE(reason->find(c.refusedFor), std::string::npos) << *reason;
        }
        // Neither the user id nor the managed copy's id may have been stored by any of the three
        // calls.
        const auto kept = h.await(h.coordinator->allRules());
        EXPECT_TRUE(std::none_of(kept.begin(), kept.end(), [&](const Rule& rule) {
            return rule.id == c.rule.id || rule.id == asManaged.id;
        })) << described;
    }
}

TEST_F(FilterXPCServiceTest, AHidingProfileLocksRuleChangesWithAnAudit) {
    const auto user = makeRule(RuleOrigin::user);
    ASSERT_EQ(h.call(Wire::addRule, json(user)), flag(true));
    // Applied directly through the coordinator, so the only audits counted are those of the
    // refused calls.
    h.await(h.coordinator->applyManagedPolicy(hidingProfile()));
    h.clearAudits();

    EXPECT_EQ(h.call(Wire::addRule, json(makeRule(RuleOrigin::user, "new.example"))), refusal(rulesManaged));
    EXPECT_EQ(h.call(Wire::updateRule, json(user)), refusal(rulesManaged));
    EXPECT_EQ(h.call(Wire::removeRule, one(user.id.string())), refusal(rulesManaged));
    EXPECT_EQ(h.call(Wire::setManagedRules, json(std::vector<Rule>{makeRule(RuleOrigin::managed)})), refusal(rulesManaged));
    EXPECT_EQ(h.call(Wire::setManagedRules, rawJSON("[]")), refusal(rulesManaged));
    // The prompt policy is the profile's while it hides the application.
    EXPECT_EQ(h.call(Wire::setPolicy, json(PromptPolicy(20, Verdict::allow))), refusal(settingManaged));
    // History changes are refused without an audit line.
    EXPECT_EQ(h.call(Wire::clearHistory), refusal(historyManaged));
    EXPECT_EQ(h.call(Wire::setHistoryRetention, one(std::int64_t(3))), refusal(historyManaged));

    // Five lines come from the five refused rule changes; the policy and history refusals add
    // none.
    const std::string refused = "refused while the profile is in force: ";
    EXPECT_EQ(h.auditLines(), (std::vector<std::string>{refused + "add a rule", refused + "change a rule",
                                                         refused + "remove a rule",
                                                         refused + "replace the managed rules",
                                                         refused + "replace the managed rules"}));
    // The rule added before the profile is still there.
    EXPECT_EQ(h.userRulesCount(), 1u);
}

TEST_F(FilterXPCServiceTest, AVisibleProfileStillRefusesManagedRulesButNotThePolicy) {
    auto visible = hidingProfile();
    visible.endUserVisibility = true;
    h.await(h.coordinator->applyManagedPolicy(visible));
    h.clearAudits();

    // With the profile visible, the prompt policy is the user's to set again.
    EXPECT_EQ(h.call(Wire::setPolicy, json(PromptPolicy(20, Verdict::allow))), flag(true));
    EXPECT_EQ(h.call(Wire::setManagedRules, rawJSON("[]")), refusal(rulesManaged));
    // Refused before the rules are read: a list the profile refuses costs no decoding.
    EXPECT_EQ(h.call(Wire::setManagedRules, rawJSON("[{\"id\": 1}]")), refusal(rulesManaged));
    EXPECT_EQ(h.auditLines(),
              std::vector<std::string>(2, "refused while the profile is in force: replace the managed rules"));
}

// ---- History and unlock

TEST_F(FilterXPCServiceTest, HistoryLimitsAndRetentionAtTheirEdges) {
    h.book("example.com");
    // A count of zero, a negative count and a count that is not an integer all answer with an
    // empty list.
    EXPECT_EQ(h.call(Wire::recentHistory, one(std::int64_t(0))), emptyList);
    EXPECT_EQ(h.call(Wire::recentHistory, one(std::int64_t(-5))), emptyList);
    EXPECT_EQ(h.call(Wire::recentHistory, one(std::string("ten"))), emptyList);
    // A retention of zero days is accepted, yet the record booked today is still returned below.
    EXPECT_EQ(h.call(Wire::setHistoryRetention, one(std::int64_t(0))), flag(true));
    // The filter goes on, and a day's records stay.
    EXPECT_EQ(h.call(Wire::recentHistory, one(std::int64_t(1))), json(h.await(h.coordinator->recentHistory(1))));
    EXPECT_EQ(h.await(h.coordinator->recentHistory(1)).size(), 1u);
}

TEST_F(FilterXPCServiceTest, UnlockWithoutARequestAndEndingNoUnlock) {
    // Without a prior unlockChallenge there is no request for the code to answer, whatever the
    // code is.
    EXPECT_EQ(h.call(Wire::unlock, one(std::string("VK1-whatever"))),
              flagAndText(false, "There is no open request. Ask for a new request code first (it is valid for 5 "
                                 "minutes)."));
    EXPECT_EQ(h.call(Wire::endUnlock), flag(true));
    // Without a profile's key no code could unlock: no request code either,
    // but the reason the unlock would give.
    EXPECT_EQ(h.call(Wire::unlockChallenge), one(std::string("No valid unlock key is configured on this computer.")));
}

TEST(FilterXPCServiceText, UnlockedTextGivesTheEndAsTheLocalTimeOfDay) {
    // Saves TZ and switches to UTC so that 10:00 UTC prints as 10:00; TZ is restored at the end so
    // later tests keep the environment they started with.
    const char* zone = std::getenv("TZ");
    const std::optional<std::string> saved = zone ? std::optional<std::string>(zone) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const Date until = std::chrono::sys_days(std::chrono::year(2025) / 1 / 31) + std::chrono::hours(10);
    EXPECT_EQ(FilterXPCService::unlockedText(until, "helpdesk", false),
              "Unlocked until 10:00 (code from helpdesk). Network access is unrestricted.");
    EXPECT_EQ(FilterXPCService::unlockedText(until, "helpdesk", true),
              "Unlocked until 10:00 (code from helpdesk). Network access is unrestricted; the Tervanquil app is "
              "visible.");
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// ---- Registrations

TEST_F(FilterXPCServiceTest, TheLastRegistrationWinsAndOnlyItsEndClearsIt) {
    auto first = h.connectApp();
    auto second = h.connectApp();
    // Both apps register for prompts and notices; the second registration is the most recent one.
    EXPECT_EQ(h.call(first, Wire::registerPromptHandler), flag(true));
    EXPECT_EQ(h.call(first, Wire::registerNoticeHandler), flag(true));
    EXPECT_EQ(h.call(second, Wire::registerPromptHandler), flag(true));
    EXPECT_EQ(h.call(second, Wire::registerNoticeHandler), flag(true));
    ASSERT_EQ(h.service->sessionCount(), 2u);

    // Ending the first app's session leaves both handlers connected, because the second app's
    // registration is the one in force.
    first->invalidate();
    ASSERT_TRUE(Harness::eventually([&] { return h.service->sessionCount() == 1; }));
    EXPECT_TRUE(h.prompter->isConnected());
    EXPECT_TRUE(h.notices.isConnected());

    // Ending the second app's session, which holds both registrations, disconnects both handlers.
    second->invalidate();
    ASSERT_TRUE(Harness::eventually([&] { return h.service->sessionCount() == 0; }));
    EXPECT_FALSE(h.prompter->isConnected());
    EXPECT_FALSE(h.notices.isConnected());

    auto third = h.connectApp();
    const auto reply = h.call(third, Wire::status);
    auto bytes = platformkit::bytesAt(reply, 0, Wire::status);
    ASSERT_TRUE(bytes);
    // A new connection that never registered does not count as a connected app in the status.
    EXPECT_FALSE(TervanquilIPC::decode<FilterStatus>(platformkit::textOf(*bytes)).appConnected);
}

TEST_F(FilterXPCServiceTest, AUserWhoMayNotRegisterIsNotRegistered) {
    h.mayRegister = false;
    EXPECT_EQ(h.call(Wire::registerPromptHandler), flag(false));
    EXPECT_EQ(h.call(Wire::registerNoticeHandler), flag(false));
    EXPECT_FALSE(h.prompter->isConnected());
    EXPECT_FALSE(h.notices.isConnected());
}

// The filter takes a while to build what the service needs (the index of
// every installed package's files above all). An application that connects
// meanwhile must wait for its answer, not find the socket missing or refused.
TEST_F(FilterXPCServiceTest, AnApplicationThatConnectsWhileTheFilterStartsIsAnsweredOnceItHasStarted) {
    // The callbacks here grant every caller both rights, and the service is built without its
    // parts, so it can listen before the filter is ready.
    FilterServiceOptions options{h.dir.path / "starting" / "tervanquil.sock",
                                 platformkit::PeerPolicy::user(::geteuid()),
                                 true,
                                 [](uid_t) { return true; },
                                 [](uid_t) { return true; },
                                 [] { return pid_t(412); },
                                 h.log,
                                 [] { return true; },
                                 {}};
    FilterXPCService starting(h.io.get_executor(), options);
    // listen opens the socket before start, so a client can connect and send while the filter is
    // still starting.
    starting.listen();

    auto app = Connection::connect(h.io.get_executor(), starting.socketPath(),
                                   platformkit::PeerPolicy::user(::geteuid()));
    app->resume();
    h.apps.push_back(app);
    auto answer = asio::co_spawn(h.io, app->call(std::string(Wire::ping), {}), asio::use_future);
    // The ping is queued, not answered and not refused, while the service has no parts.
    EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    // Handing over the parts lets the service answer the ping that was waiting.
    starting.start(FilterServiceParts{*h.coordinator, *h.prompter, h.notices, *h.capture, "57"});
    ASSERT_EQ(answer.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(answer.get(), one(std::string("pong from filter pid 412, build 57")));
    // Stopped explicitly, before this local service is destroyed and while the loop still runs.
    starting.stop();
}

TEST_F(FilterXPCServiceTest, StopEndsTheSessionsAndTheSocket) {
    EXPECT_EQ(h.call(Wire::registerPromptHandler), flag(true));
    h.service->stop();
    // Stop removes the socket file and ends the prompt registration; both happen on the loop
    // thread, so the test polls for them.
    ASSERT_TRUE(Harness::eventually([&] { return !std::filesystem::exists(h.service->socketPath()); }));
    ASSERT_TRUE(Harness::eventually([&] { return !h.prompter->isConnected(); }));
    EXPECT_EQ(h.service->sessionCount(), 0u);
}

// ---- Captures

TEST_F(FilterXPCServiceTest, CaptureStartAnswersForEveryCase) {
    struct Case {
        std::string name;
        Values argument;
        Values answer;
    };
    const std::string started = "Recording the next connections of the chosen app for ";
    auto request = h.captureRequest(300);
    // Builds a request whose duration is not finite by editing the JSON text, since a double
    // holding 300 cannot encode as 1e999.
    std::string infinite = TervanquilIPC::encode(request);
    const auto at = infinite.find("\"duration\":300");
    ASSERT_NE(at, std::string::npos) << infinite;
    // Replaces the 14 characters of "duration":300 (quote, 8 letters, quote, colon, 3 digits) with
    // the out-of-range literal.
    infinite.replace(at, 14, "\"duration\":1e999");

    // The duration texts follow from the examples: 300 s is "5 minutes", 90 s is "1 minute", 10 s
    // is "10 seconds", and 3 hours is held to "30 minutes", which the last audit line gives as
    // 1800 s.
    const std::vector<Case> cases{
        {"not a request", rawJSON("{\"id\":\"x\"}"), flagAndText(false, "The request could not be read.")},
        {"not bytes", one(std::string("text")), flagAndText(false, "The request could not be read.")},
        {"no finite duration", rawJSON(infinite), flagAndText(false, "The request could not be read.")},
        {"300 s", json(h.captureRequest(300, UUID::random())), flagAndText(true, started + "5 minutes.")},
        {"90 s", json(h.captureRequest(90, UUID::random())), flagAndText(true, started + "1 minute.")},
        {"10 s", json(h.captureRequest(10, UUID::random())), flagAndText(true, started + "10 seconds.")},
        // Held to the bounds the application would have used.
        {"3 hours", json(h.captureRequest(3 * 3600, UUID::random())), flagAndText(true, started + "30 minutes.")},
    };
    for (const auto& c : cases) EXPECT_EQ(h.call(Wire::startCapture, c.argument), c.answer) << c.name;

    // Each start replaced the capture before it and deleted its file.
    std::size_t files = 0;
    // Four starts were accepted, each with a new id, and only the last one's file remains.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(h.dir.path / "data" / "captures")) {
        ++files;
    }
    EXPECT_EQ(files, 1u);
    const auto lines = h.auditLines();
    // Only the four accepted starts are audited; the three unreadable requests add nothing.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "capture started for 300 s, at most 4096 bytes");
    EXPECT_EQ(lines[3], "capture started for 1800 s, at most 4096 bytes");
}

TEST_F(FilterXPCServiceTest, ARestartedCaptureOfTheSameIdKeepsItsFile) {
    ASSERT_EQ(h.call(Wire::startCapture, json(h.captureRequest(300)))[0], Value(true));
    // Restarting under the same id keeps the capture running with the new duration and leaves its
    // file in place.
    ASSERT_EQ(h.call(Wire::startCapture, json(h.captureRequest(90)))[0], Value(true));
    EXPECT_TRUE(std::filesystem::exists(h.capture->fileFor(h.captureID)));
    EXPECT_EQ(h.capture->status()->state, CaptureStatus::State::running);
    EXPECT_EQ(h.capture->status()->request.duration, 90);
}

TEST_F(FilterXPCServiceTest, CaptureStartIsRefusedByTheProfileOrAFileThatCannotBeMade) {
    h.await(h.coordinator->applyManagedPolicy(hidingProfile()));
    h.clearAudits();
    // The hiding profile refuses captures and audits the refusal, as it does for rule changes.
    EXPECT_EQ(h.call(Wire::startCapture, json(h.captureRequest(300))),
              flagAndText(false, "Your organisation does not allow recording connections."));
    EXPECT_EQ(h.auditLines(), std::vector<std::string>{"refused while the profile is in force: start a capture"});

    auto allowing = hidingProfile();
    allowing.allowCapture = true;
    h.await(h.coordinator->applyManagedPolicy(allowing));
    // A file where the captures folder should be.
    std::ofstream(h.dir.path / "data" / "captures") << "in the way";
    const auto answer = h.call(Wire::startCapture, json(h.captureRequest(300)));
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0], Value(false));
    const std::string prefix = "The capture file could not be created: ";
    // Only the prefix is checked, since the text after it is the system's reason.
    EXPECT_EQ(std::get<std::string>(answer[1]).substr(0, prefix.size()), prefix);
    // A capture whose file could not be made is not left behind as a status.
    EXPECT_EQ(h.call(Wire::captureStatus), one(Absent{}));
}

TEST_F(FilterXPCServiceTest, StoppingAndFetchingACapture) {
    // Stopping when no capture exists answers false.
    EXPECT_EQ(h.call(Wire::stopCapture), flag(false)); // none yet
    EXPECT_EQ(h.call(Wire::captureStatus), one(Absent{}));
    ASSERT_EQ(h.call(Wire::startCapture, json(h.captureRequest(300)))[0], Value(true));
    const auto file = h.capture->fileFor(h.captureRequest(300).id);
    h.clearAudits();

    EXPECT_EQ(h.call(Wire::captureFile), one(Absent{}));
    EXPECT_EQ(h.call(Wire::stopCapture), flag(true));
    // A second stop of a finished capture still answers true, and is audited again.
    EXPECT_EQ(h.call(Wire::stopCapture), flag(true));
    const auto status = TervanquilIPC::decode<CaptureStatus>(
        platformkit::textOf(*platformkit::bytesAt(h.call(Wire::captureStatus), 0, Wire::captureStatus)));
    EXPECT_EQ(status.state, CaptureStatus::State::finished);
    EXPECT_EQ(status.reason, "stopped by the user");

    const auto text = readFile(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(h.call(Wire::captureFile), one(Bytes(text.begin(), text.end())));
    std::filesystem::remove(file);
    EXPECT_EQ(h.call(Wire::captureFile), one(Absent{}));
    // A link planted in the file's place is not followed.
    const auto elsewhere = file.parent_path() / "elsewhere";
    std::ofstream(elsewhere) << "secret";
    std::filesystem::create_symlink(elsewhere, file);
    // Once the file is replaced by a link, the fetch answers Absent rather than returning the
    // target's contents.
    EXPECT_EQ(h.call(Wire::captureFile), one(Absent{}));
    // Two stop lines, one per call, and three read lines for the fetches after the capture
    // finished, including the two that found no file; the fetch while it was running adds none.
    EXPECT_EQ(h.auditLines(),
              (std::vector<std::string>{"capture stopped: 0 connections, 0 bytes",
                                        "capture stopped: 0 connections, 0 bytes",
                                        "capture file read by an administrator",
                                        "capture file read by an administrator",
                                        "capture file read by an administrator"}));
}

TEST_F(FilterXPCServiceTest, ACaptureWhoseTimeIsUpCanBeFetchedWithoutStopping) {
    ASSERT_EQ(h.call(Wire::startCapture, json(h.captureRequest(90)))[0], Value(true));
    EXPECT_EQ(h.call(Wire::captureFile), one(Absent{}));
    // Moves the shared clock past the 90-second duration, so the capture ends by itself without a
    // stop call.
    h.time->advance(90);
    const auto status = TervanquilIPC::decode<CaptureStatus>(
        platformkit::textOf(*platformkit::bytesAt(h.call(Wire::captureStatus), 0, Wire::captureStatus)));
    EXPECT_EQ(status.state, CaptureStatus::State::finished);
    EXPECT_EQ(status.reason, "time is up");
    // After the time is up, the file can be fetched and is not empty, even though stopCapture was
    // never called.
    const auto fetched = platformkit::bytesAt(h.call(Wire::captureFile), 0, Wire::captureFile);
    ASSERT_TRUE(fetched);
    EXPECT_FALSE(fetched->empty());
}

} // namespace
} // namespace tervanquil

/*
 * Exercises FilterContext end to end on an io_context run by one thread. It uses simulated time, a
 * log backend that records every line, a fixture package index, and fake prompting applications on
 * a socket. Tests start a context and drive flows through FilterDataProvider, from a
 * SimulatedFlowSource or from hand-made sources. They read results back through coordinator calls
 * that run() blocks on, the history and the recorded log lines. Upkeep passes advance only when
 * the test moves the SimulatedTime. Root-only tests mount a small tmpfs in a private mount
 * namespace to fill the disk.
 */
#include "Filter/FilterContext.hpp"

#include "Filter/FilterDataProvider.hpp"
#include "Filter/FilterShutdown.hpp"
#include "Filter/SimulatedFlowSource.hpp"
#include "FilterTestSupport.hpp"

#include <TervanquilCore/Model/TervanquilIPC.hpp>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace tervanquil {
namespace {

using platformkit::Call;
using platformkit::Connection;
using platformkit::Interface;
using platformkit::Reply;
using platformkit::Values;
using namespace std::chrono_literals;

// Package records from the fixture directory, built into a fresh PackageIndex for every context.
const std::filesystem::path packages = std::filesystem::path(TERVANQUIL_TEST_FIXTURES) / "dpkg-info";

// The filter's log lines, by category.
class RecordingLogs : public orv::UnifiedLogBackend {
public:
    struct Line {
        std::string category;
        orv::UnifiedLogType type;
        std::string text;
    };

    // Each category gets a Logger that appends to this one shared list. The first argument is not
    // used.
    std::shared_ptr<orv::UnifiedLogger> makeLogger(const std::string&, const std::string& category) override {
        return std::make_shared<Logger>(*this, category);
    }

    // Returns copies taken under the lock, so callers can read while the loop thread keeps
    // logging. count() goes through lines() and so also holds the lock.
    std::vector<std::string> lines(const std::string& category) const {
        std::lock_guard guard(lock_);
        std::vector<std::string> out;
        for (const auto& line : lines_) {
            if (line.category == category) out.push_back(line.text);
        }
        return out;
    }
    std::size_t count(const std::string& category, std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& line : lines(category)) n += line.starts_with(prefix) ? 1 : 0;
        return n;
    }
    std::vector<Line> all() const {
        std::lock_guard guard(lock_);
        return lines_;
    }

private:
    class Logger : public orv::UnifiedLogger {
    public:
        Logger(RecordingLogs& logs, std::string category) : logs_(logs), category_(std::move(category)) {}
        bool isEnabled(orv::UnifiedLogType) const override { return true; }
        // isEnabled accepts every type, so each message is recorded with its type, and tests can
        // check an error line as such.
        void write(orv::UnifiedLogType type, std::string_view message) override {
            std::lock_guard guard(logs_.lock_);
            logs_.lines_.push_back({category_, type, std::string(message)});
        }

    private:
        RecordingLogs& logs_;
        const std::string category_;
    };

    // mutable so the const readers can lock it.
    mutable std::mutex lock_;
    std::vector<Line> lines_;
};

PromptReply allowOnce() {
    PromptReply reply;
    reply.answer = PromptAnswer{Verdict::allow, PromptAnswer::Lifetime::once, PromptAnswer::Scope::hostAndPort};
    return reply;
}

// Wraps body in the top-level dictionary of an XML property list, the form a managed profile
// takes.
std::string plist(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
           body + "</dict></plist>\n";
}

// One JSON line per flow with a fixed executable, uid, address and port. Concatenated results make
// a multi-flow file for parseFlowFile.
std::string flowTo(const std::string& host, int pid = 10) {
    return R"({"pid": )" + std::to_string(pid) + R"(, "executable": "/usr/bin/app", "uid": 1000, "host": ")" + host +
           R"(", "address": "192.0.2.7", "port": 443})" + "\n";
}

// An always-lasting user rule for any application. Its creation time is floored to whole seconds.
Rule userRule(Verdict verdict, DestinationMatch destination, RuleDuration duration = RuleDuration::always()) {
    Rule rule;
    rule.id = UUID::random();
    rule.origin = RuleOrigin::user;
    rule.verdict = verdict;
    rule.app = AppMatch::any();
    rule.destination = std::move(destination);
    rule.duration = duration;
    rule.createdAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return rule;
}

class ContextTest : public ::testing::Test {
protected:
    // The data directory exists before any context is made.
    ContextTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
        std::filesystem::create_directories(data_);
    }
    // The fake applications close and the loop thread ends before the context is destroyed. The
    // context therefore goes down on the test thread with no handler of its own still running.
    ~ContextTest() override {
        apps_.close();
        work_.reset();
        io_.stop();
        thread_.join();
        context_.reset();
    }

    // Development mode is on, and the test shares the simulated time with the context so it can
    // step the context's sleeps.
    FilterContext::Options options() {
        FilterContext::Options options;
        options.dataDirectory = data_;
        options.managedPreferences = profile_;
        options.devMode = true;
        options.executor = io_.get_executor();
        options.logBackend = logs_;
        options.time = time_;
        options.packages = std::make_shared<PackageIndex>(PackageIndex::build(packages, {}));
        return options;
    }

    // Replaces any earlier context, which lets one test start several in a row.
    FilterContext& started() {
        context_ = std::make_unique<FilterContext>(options());
        context_->start();
        return *context_;
    }

    // Lets one upkeep pass run: the loop's 5-second wait ends, and the pass
    // is over once the loop waits again.
    bool pass() {
        if (!time_->waitForSleepUntil(time_->uptime() + 5)) return false;
        time_->advance(5);
        return time_->waitForSleepUntil(time_->uptime() + 5);
    }

    // Lets the prompter look for an application, in vain, as often as it does.
    void lookInVain() {
        // Each look is a 0.25-second sleep, repeated XPCPrompter::looks times, and each one must
        // be entered before time moves.
        for (int look = 0; look < XPCPrompter::looks; ++look) {
            ASSERT_TRUE(time_->waitForSleepUntil(time_->uptime() + 0.25)) << look;
            time_->advance(0.25);
        }
    }

    // A profile as an administrator would install it: replaced whole.
    void writeProfile(const std::string& content) {
        // Written under another name and renamed into place, so the context never reads a
        // half-written profile.
        const auto next = dir_.path / "profile.new";
        std::ofstream(next, std::ios::binary) << content;
        std::filesystem::rename(next, profile_);
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        // Blocks on the future until the coroutine ends on the loop thread. Calling it from that
        // thread would wait forever.
        return asio::co_spawn(io_, std::move(work), asio::use_future).get();
    }

    // Lets the tasks started so far reach the coordinator: each round trip
    // goes to the back of the one loop thread's queue.
    void settle() {
        // Twenty round trips through the single loop thread, each queued behind whatever the flow
        // path posted before it.
        for (int i = 0; i < 20; ++i) run(context_->coordinator().pendingPrompts());
    }

    // Runs the flows through the flow path until each has its final verdict.
    std::vector<SimulatedFlowSource::Outcome> decide(const std::string& flowFile,
                                                      const std::function<void()>& whilePaused = {}) {
        // The provider is built from the context's parts. whilePaused runs while flows may still
        // wait for an answer, and the source then has up to ten seconds to settle.
        SimulatedFlowSource source(parseFlowFile(flowFile));
        FilterDataProvider provider(context_->runtime(), context_->inspector(), context_->capture(),
                                    context_->booking(), source, context_->executor(), context_->time());
        source.start(provider);
        if (whilePaused) whilePaused();
        EXPECT_TRUE(source.waitUntilSettled(10s));
        settle();
        return source.outcomes();
    }

    std::vector<ConnectionRecord> history() { return run(context_->coordinator().recentHistory(100)); }

    // A fake application registered for questions, answering through the
    // test: its replies are held until answer().
    std::shared_ptr<Connection> registerApp() {
        auto interface = std::make_shared<Interface>();
        // Records each decoded question and keeps its reply unanswered under the lock, then wakes
        // waitForQuestions.
        interface->method("ask:reply:", {platformkit::Absent{}}, [this](Call call, Reply reply) {
            auto bytes = platformkit::bytesAt(call.arguments, 0, "ask:reply:");
            std::lock_guard guard(lock_);
            questions_.push_back(TervanquilIPC::decode<PromptRequest>(platformkit::textOf(*bytes)));
            held_.push_back(std::move(reply));
            changed_.notify_all();
        });
        auto filterEnd = apps_.connect(std::move(interface));
        // The filter's end is attached to the prompter only if the connection was made. A null
        // result also fails the tests' ASSERT_TRUE.
        if (filterEnd) context_->prompter().attach(filterEnd);
        return filterEnd;
    }

    bool waitForQuestions(std::size_t count) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, 10s, [&] { return questions_.size() >= count; });
    }

    // The application answers every question it holds.
    void answer(const PromptReply& reply) {
        // held_ is touched only on the loop thread, so the replies are sent from a posted handler.
        // The test thread waits until that handler is done.
        std::promise<void> sent;
        asio::post(io_, [&] {
            std::lock_guard guard(lock_);
            for (auto& held : held_) held({platformkit::bytesOf(TervanquilIPC::encode(reply))});
            held_.clear();
            sent.set_value();
        });
        sent.get_future().wait();
    }

    // Declaration order matters: data_ and profile_ are built from dir_, and work_, thread_ and
    // apps_ from io_.
    TempDir dir_;
    const std::filesystem::path data_ = dir_.path / "data";
    const std::filesystem::path profile_ = dir_.path / "managed.plist";
    std::shared_ptr<RecordingLogs> logs_ = std::make_shared<RecordingLogs>();
    std::shared_ptr<orv::SimulatedTime> time_ = std::make_shared<orv::SimulatedTime>();
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::unique_ptr<FilterContext> context_;

    testing::FakeApplications apps_{io_.get_executor(), dir_.path / "socket"};
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<PromptRequest> questions_;
    std::vector<Reply> held_; // loop thread only
};

TEST_F(ContextTest, TheFirstPolicyIsInForceBeforeAnyFlowIsDecided) {
    // The profile starts the filter in block mode, and the very first flow is already denied for
    // that mode.
    writeProfile(plist("<key>StartMode</key><string>block</string>"));
    auto& context = started();
    EXPECT_TRUE(context.policyInForce().isConfigured);
    EXPECT_EQ(logs_->count("audit", "profile applied:"), 1u);

    auto outcomes = decide(flowTo("example.com"));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].first.kind, NewFlowVerdict::Kind::deny);
    auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].reason, Reason::mode(FilterMode::Kind::blockEverything));
}

// With firstPolicyWait at zero, the deny must still come from the rule. The start therefore has to
// wait for the rules, or the block list would allow the flow.
TEST_F(ContextTest, TheStartEndsOnlyOnceTheRulesDecideHoweverLongTheyTake) {
    // A block list whose rule denies example.com: decided without the rules,
    // a flow there would be allowed.
    std::ofstream(data_ / "settings.json")
        << TervanquilIPC::encode(FilterCoordinator::Settings{FilterMode::blockList(), PromptPolicy(), std::nullopt});
    std::ofstream(data_ / "rules.json") << RuleStore::encoder().write(
        toJson(std::vector<Rule>{userRule(Verdict::deny, DestinationMatch::host("example.com"))}));
    auto options = this->options();
    options.firstPolicyWait = 0ms;
    context_ = std::make_unique<FilterContext>(options);
    Flow flow;
    flow.id = UUID::random();
    flow.destination = Destination("example.com", "192.0.2.7", 443);

    // The engine's thread is busy for as long as the start lets it be, so
    // the rules go in only after a start that did not wait for them.
    std::promise<void> checked;
    auto released = checked.get_future();
    // Keeps the one loop thread busy until checked is set or a second passes, so the rules cannot
    // load on the loop meanwhile.
    asio::post(io_, [&released] { released.wait_for(1s); });
    Decision decided = Decision::needsPrompt();
    std::thread starting([&] {
        context_->start();
        // Decided on the starting thread right after start(), while the loop is still held.
        decided = context_->runtime().decide(flow, time_->now());
        checked.set_value();
    });
    starting.join();
    EXPECT_EQ(decided.kind, Decision::Kind::verdict);
    EXPECT_EQ(decided.verdict, Verdict::deny);
}

TEST_F(ContextTest, WithoutAProfileNoPolicyLineIsWritten) {
    started();
    EXPECT_FALSE(context_->policyInForce().isConfigured);
    EXPECT_TRUE(logs_->lines("audit").empty());
    EXPECT_TRUE(logs_->lines("context").empty());
}

TEST_F(ContextTest, TheUpkeepLoopAppliesAProfileOnlyWhenItChanged) {
    writeProfile(plist("<key>StartMode</key><string>block</string>"));
    auto& context = started();
    auto applied = [&] { return logs_->count("audit", "profile applied:"); };
    ASSERT_EQ(applied(), 1u);

    // An unchanged profile is not applied again, so the audit count stays at one.
    ASSERT_TRUE(pass()); // unchanged
    EXPECT_EQ(applied(), 1u);

    writeProfile(plist("<key>StartMode</key><string>allow</string>"));
    ASSERT_TRUE(pass());
    EXPECT_EQ(applied(), 2u);
    EXPECT_EQ(context.runtime().mode().kind, FilterMode::Kind::allowEverything);

    // Unreadable: one line per pass, and the policy in force stays.
    writeProfile("not a property list");
    const auto policy = context.policyInForce();
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    EXPECT_EQ(logs_->count("context", "profile file cannot be read; the policy in force stays"), 2u);
    // The line says why, from the core's reading of the file.
    EXPECT_EQ(logs_->count("context", "profile file cannot be read; the policy in force stays: The managed preferences at " +
                                          profile_.string() + " are not a property list"),
              2u);
    EXPECT_EQ(context.policyInForce(), policy);
    EXPECT_EQ(context.runtime().mode().kind, FilterMode::Kind::allowEverything);

    // Removed: no profile is applied once.
    std::filesystem::remove(profile_);
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    EXPECT_EQ(logs_->count("audit", "profile removed"), 1u);
    EXPECT_FALSE(context.policyInForce().isConfigured);
    EXPECT_EQ(applied(), 2u);
}

TEST_F(ContextTest, AProfileOfAnotherOwnerDoesNotCount) {
    if (::geteuid() != 0) GTEST_SKIP() << "Skipped: giving a file to another user needs root";
    writeProfile(plist("<key>StartMode</key><string>block</string>"));
    // Given to uid 65534, the profile is ignored and the mode stays monitorOnly.
    ASSERT_EQ(::chown(profile_.c_str(), 65534, 65534), 0);
    started();
    EXPECT_FALSE(context_->policyInForce().isConfigured);
    EXPECT_EQ(context_->runtime().mode().kind, FilterMode::Kind::monitorOnly);
}

// The profile's path may lead through a link into a folder any user named
// (under /tmp, say): the reason it is not taken names that folder, and the
// log line holds its carriage return, terminal sequence and bytes of no
// UTF-8 as the bytes they are, never raw.
TEST_F(ContextTest, AProfileReachedThroughALinkToANameAnyoneChoseIsLoggedAsText) {
    // The name holds a carriage return, a terminal escape and a byte that is not UTF-8, and the
    // folder is opened to every user.
    const auto folder = dir_.path / "drop\r[audit] allowed\x1B[2J\xFF";
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    std::ofstream(folder / "profile.plist") << plist("<key>StartMode</key><string>block</string>");
    std::filesystem::create_symlink(folder / "profile.plist", profile_);
    started();
    const auto lines = logs_->lines("context");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("profile file cannot be read, starting without a profile: ")) << lines[0];
    // Each such byte must appear as a \xNN escape: the carriage return as \x0D, the escape as \x1B
    // and 0xFF as \xFF. Printable text stays as it is.
    EXPECT_NE(lines[0].find("every user can write the folder " + dir_.path.string() +
                            "/drop\\x0D[audit] allowed\\x1B[2J\\xFF"),
              std::string::npos)
        << lines[0];
    // No raw carriage return, escape or 0xFF byte may remain anywhere in the line.
    EXPECT_EQ(lines[0].find_first_of("\r\x1B\xFF"), std::string::npos) << lines[0];
}

TEST_F(ContextTest, DecidedFlowsAreBookedInTheHistory) {
    auto& context = started();
    const Rule deny = userRule(Verdict::deny, DestinationMatch::host("blocked.example"));
    run(context.coordinator().add(deny));
    ASSERT_TRUE(run(context.coordinator().setMode(FilterMode::blockList())));
    decide(flowTo("blocked.example") + flowTo("other.example"));
    ASSERT_TRUE(run(context.coordinator().setMode(FilterMode::monitorOnly())));
    decide(flowTo("blocked.example"));

    struct Expected { std::string host; Verdict verdict; Reason reason; std::optional<Verdict> wouldBe; };
    // History is newest first. In monitor mode the flow is allowed, but wouldBe keeps the deny the
    // rule would have given.
    const Expected expected[] = {
        // newest first
        {"blocked.example", Verdict::allow, Reason::mode(FilterMode::Kind::monitorOnly), Verdict::deny},
        {"other.example", Verdict::allow, Reason::mode(FilterMode::Kind::blockList), std::nullopt},
        {"blocked.example", Verdict::deny, Reason::rule(deny.id, RuleOrigin::user), std::nullopt},
    };
    auto records = history();
    ASSERT_EQ(records.size(), std::size(expected));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].flow.destination.host, expected[i].host) << i;
        EXPECT_EQ(records[i].verdict, expected[i].verdict) << i;
        EXPECT_EQ(records[i].reason, expected[i].reason) << i;
        EXPECT_EQ(records[i].wouldBe, expected[i].wouldBe) << i;
        EXPECT_EQ(records[i].flow.process.path, "/usr/bin/app");
    }
}

TEST_F(ContextTest, PausedFlowsOfOneQuestionResumeWithTheApplicationsAnswer) {
    auto& context = started();
    ASSERT_TRUE(run(context.coordinator().setMode(FilterMode::ask())));
    ASSERT_TRUE(registerApp());

    // The upkeep's wait begins before the snapshot, so the difference counts only the waits the
    // flows started.
    ASSERT_TRUE(time_->waitForSleepUntil(time_->uptime() + 5)); // the upkeep's wait, counted before
    const auto waitsBefore = time_->sleepsBegun();
    auto outcomes = decide(flowTo("a.example") + flowTo("a.example"), [&] {
        ASSERT_TRUE(waitForQuestions(1));
        // Settling lets the second flow to the same host join the open question instead of asking
        // again.
        settle(); // the second flow joins the question
        answer(allowOnce());
    });
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.first.kind, NewFlowVerdict::Kind::pause);
        EXPECT_EQ(outcome.final, Verdict::allow);
    }
    EXPECT_EQ(questions_.size(), 1u);
    EXPECT_EQ(questions_[0].flow.destination.host, "a.example");
    auto records = history();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) EXPECT_EQ(record.reason, Reason::promptAnswer());
    // One new wait, the question's time-out, shows that no look for an application was made.
    EXPECT_EQ(time_->sleepsBegun() - waitsBefore, 1); // the time-out's, and no look for an application
}

TEST_F(ContextTest, WithoutAnApplicationTheFallbackApplies) {
    struct Case { std::string profile; Verdict verdict; };
    // With no profile, ask mode is set through the coordinator and the flow passes. The profile's
    // PromptFallback of deny turns the same case into a denial.
    const Case cases[] = {
        // No profile: nobody to ask, so the flow passes.
        {"", Verdict::allow},
        {plist("<key>StartMode</key><string>ask</string><key>PromptFallback</key><string>deny</string>"),
         Verdict::deny},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty data directory, so settings saved by the earlier case are
        // not read back.
        std::filesystem::remove_all(data_);
        if (c.profile.empty()) std::filesystem::remove(profile_);
        else writeProfile(c.profile);
        auto& context = started();
        if (c.profile.empty()) {
            ASSERT_TRUE(run(context.coordinator().setMode(FilterMode::ask())));
        }

        ASSERT_TRUE(time_->waitForSleepUntil(time_->uptime() + 5)); // the upkeep's wait, counted before
        const auto waitsBefore = time_->sleepsBegun();
        auto outcomes = decide(flowTo("a.example"), [&] { lookInVain(); });
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].final, c.verdict);
        // The time-out's wait plus one wait for each look, all of them in vain.
        EXPECT_EQ(time_->sleepsBegun() - waitsBefore, 1 + XPCPrompter::looks); // the time-out's and the looks
        auto records = history();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].reason, Reason::noPromptApp());
    }
}

TEST_F(ContextTest, ARuleUntilAnApplicationQuitsLeavesWithItsProcess) {
    auto& context = started();
    testing::Child child("/bin/sleep");
    ASSERT_GT(child.pid(), 0);
    // The rule lasts only while the sleeping child lives, and the context watches that one
    // process.
    const Rule rule = userRule(Verdict::allow, DestinationMatch::host("a.example"),
                               RuleDuration::untilAppQuits(child.pid()));
    run(context.coordinator().add(rule));
    auto hasRule = [&] {
        for (const auto& stored : run(context.coordinator().allRules())) {
            if (stored.id == rule.id) return true;
        }
        return false;
    };
    ASSERT_TRUE(hasRule());
    EXPECT_EQ(context.watchedProcesses(), 1u);

    child.reap();
    // Polls for up to ten seconds, since the removal follows the child's exit asynchronously.
    for (int i = 0; i < 1000 && hasRule(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(hasRule());
    EXPECT_EQ(context.watchedProcesses(), 0u);
}

TEST_F(ContextTest, ARulesFileThatCannotBeReadIsReplacedByRulesInMemory) {
    const std::string broken = "{ not json";
    std::ofstream(data_ / "rules.json", std::ios::binary) << broken;
    auto& context = started();

    // The broken file gives exactly one error line, and the context runs on an in-memory store
    // seeded with three baseline rules.
    auto lines = logs_->all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].category, "context");
    EXPECT_EQ(lines[0].type, orv::UnifiedLogType::error);
    EXPECT_TRUE(lines[0].text.starts_with("rule store failed, using a temporary one: The rules file is not a list"))
        << lines[0].text;

    EXPECT_EQ(run(context.coordinator().allRules()).size(), 3u); // the baseline
    run(context.coordinator().add(userRule(Verdict::deny, DestinationMatch::host("blocked.example"))));
    EXPECT_EQ(run(context.coordinator().allRules()).size(), 4u);
    // The unreadable file is left byte for byte as it was, and no other rules file appears beside
    // it.
    EXPECT_EQ(readFile(data_ / "rules.json"), broken);
    for (const auto& entry : std::filesystem::directory_iterator(data_)) {
        EXPECT_NE(entry.path().filename(), "tervanquil-rules.json");
    }

    // The status tells the user that rules will not last, and why.
    const auto status = run(context.coordinator().status(false, "1"));
    ASSERT_EQ(status.warnings.size(), 1u);
    EXPECT_TRUE(status.warnings[0].starts_with(
        "Rules are not being saved and will be lost when the filter restarts: The rules file is not a list"))
        << status.warnings[0];
}

// Root's tests mount in a mount namespace of their own, made before any
// thread starts (each thread keeps the namespace it was made in), so no
// mount is ever seen by the rest of the machine.
class PrivateMounts : public ::testing::Environment {
public:
    // Root only. The namespace is unshared and "/" is made recursively private, so the tmpfs
    // mounts do not propagate outside. made stays false when either step fails.
    void SetUp() override {
        if (::geteuid() != 0) return;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            std::fprintf(stderr, "no mount namespace of its own: %s\n", std::strerror(errno));
        else
            made = true;
    }
    static inline bool made = false;
};
// Registered at static initialisation, so SetUp runs before any test fixture starts its loop
// thread.
const auto* const privateMounts = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

// A file system of a few pages, mounted on a directory for as long as the
// object lives; nothing when the test cannot mount (not root, or no mount
// namespace of its own).
class SmallFileSystem {
public:
    // Returns null with a reason when not root, without a private namespace, or when the mount
    // fails. Otherwise the object owns a 256 KB tmpfs, mode 0700, mounted on at.
    static std::unique_ptr<SmallFileSystem> mount(const std::filesystem::path& at, std::string& whyNot) {
        if (::geteuid() != 0) {
            whyNot = "mounting a small file system needs root";
            return nullptr;
        }
        if (!PrivateMounts::made) {
            whyNot = "no mount namespace of its own could be made";
            return nullptr;
        }
        if (::mount("tervanquil-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
            whyNot = std::string("a small file system cannot be mounted: ") + std::strerror(errno);
            return nullptr;
        }
        return std::unique_ptr<SmallFileSystem>(new SmallFileSystem(at));
    }
    // A detached unmount succeeds even while the filter still holds files there open.
    ~SmallFileSystem() { ::umount2(at_.c_str(), MNT_DETACH); }

    // Takes up every free byte with one file, until free() removes it.
    void fill() {
        std::ofstream filler(at_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        // Writes 4096-byte blocks until a write fails, which on this small tmpfs means the disk is
        // full.
        while (filler.write(block.data(), block.size())) {
        }
    }
    void free() { std::filesystem::remove(at_ / "filler"); }

private:
    explicit SmallFileSystem(std::filesystem::path at) : at_(std::move(at)) {}
    const std::filesystem::path at_;
};

TEST_F(ContextTest, AHistoryThatCannotBeWrittenIsLoggedShownAndWrittenLater) {
    std::string whyNot;
    auto disk = SmallFileSystem::mount(data_, whyNot);
    if (!disk) GTEST_SKIP() << "Skipped: " << whyNot;
    auto& context = started();
    disk->fill();

    // Both records stay held: no history.jsonl exists, one failure is logged, and the status warns
    // with the held count.
    decide(flowTo("a.example") + flowTo("b.example"));
    ASSERT_TRUE(pass());
    EXPECT_FALSE(std::filesystem::exists(data_ / "history.jsonl"));
    const auto failures = logs_->count("context", "The history is not being written: ");
    EXPECT_EQ(failures, 1u);
    auto status = run(context.coordinator().status(false, "1"));
    ASSERT_EQ(status.warnings.size(), 1u);
    EXPECT_TRUE(status.warnings[0].starts_with("The history is not being written: ")) << status.warnings[0];
    EXPECT_TRUE(status.warnings[0].ends_with("(2 records held for the next try)")) << status.warnings[0];
    // What waits for the disk was decided all the same, and is shown so.
    const auto hostsNow = [&] {
        std::vector<std::string> hosts;
        for (const auto& record : history()) hosts.push_back(record.flow.destination.host.value_or(""));
        return hosts;
    };
    // The view of the history still lists the held records, newest first.
    EXPECT_EQ(hostsNow(), (std::vector<std::string>{"b.example", "a.example"}));

    // Every pass tries again, but the log hears of it once a minute.
    decide(flowTo("c.example"));
    ASSERT_TRUE(pass());
    // A pass is five simulated seconds, well under a minute, so the retry fails again without
    // another log line. The held count grows to three.
    EXPECT_EQ(logs_->count("context", "The history is not being written: "), 1u);
    EXPECT_TRUE(run(context.coordinator().status(false, "1")).warnings[0].ends_with("(3 records held for the next try)"));

    // With room again the kept records go in, oldest first.
    disk->free();
    ASSERT_TRUE(pass());
    EXPECT_EQ(logs_->count("context", "history is written again"), 1u);
    EXPECT_TRUE(run(context.coordinator().status(false, "1")).warnings.empty());
    EXPECT_EQ(hostsNow(), (std::vector<std::string>{"c.example", "b.example", "a.example"}));
    const auto written = readFile(data_ / "history.jsonl");
    // After space returns, every held record is written exactly once, one line each.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3) << "each record written once";
}

TEST_F(ContextTest, ARuleOrModeChangedWhileTheDiskIsFullIsShownUnsavedAndSavedOnceThereIsRoom) {
    std::string whyNot;
    auto disk = SmallFileSystem::mount(data_, whyNot);
    if (!disk) GTEST_SKIP() << "Skipped: " << whyNot;
    auto& context = started();
    disk->fill();
    const auto unsavedWarning = [&] {
        for (const auto& warning : run(context.coordinator().status(false, "1")).warnings) {
            if (warning.starts_with("The latest rule changes are not saved yet")) return warning;
        }
        return std::string();
    };
    const auto savedRules = [&] {
        // Reads the file through a fresh RuleStore, as a restart would. Three entries means only
        // the baseline is on disk.
        RuleStore store(io_.get_executor(), data_ / "rules.json");
        std::vector<UUID> ids;
        for (const auto& rule : run(store.rules())) ids.push_back(rule.id);
        return ids;
    };

    const Rule rule = userRule(Verdict::deny, DestinationMatch::host("blocked.example"));
    // In force, and said to be not saved: not a refusal.
    EXPECT_THROW(run(context.coordinator().add(rule)), NotSaved);
    EXPECT_EQ(run(context.coordinator().allRules()).back(), rule) << "in force at once";
    const auto warning = unsavedWarning();
    EXPECT_TRUE(warning.starts_with("The latest rule changes are not saved yet and would be lost if the filter "
                                    "restarted now; it keeps trying: The rules file could not be written: "))
        << warning;
    EXPECT_NE(warning.find("No space left on device"), std::string::npos) << warning;
    // So is a change of mode, which the settings file keeps.
    const auto settingsWarning = [&] {
        for (const auto& warning : run(context.coordinator().status(false, "1")).warnings) {
            if (warning.starts_with("The latest mode and question settings are not saved yet")) return warning;
        }
        return std::string();
    };
    const auto savedSettings = [&] {
        std::ifstream file(data_ / "settings.json");
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    // A mode change says the same as a rule change.
    EXPECT_THROW(run(context.coordinator().setMode(FilterMode::blockList())), NotSaved);
    EXPECT_EQ(run(context.coordinator().status(false, "1")).mode, FilterMode::blockList()) << "in force at once";
    EXPECT_NE(settingsWarning().find("No space left on device"), std::string::npos) << settingsWarning();
    // A pass while the disk is still full saves neither the rules nor the mode.
    ASSERT_TRUE(pass());
    EXPECT_EQ(savedRules().size(), 3u) << "still no room";
    EXPECT_FALSE(unsavedWarning().empty());
    EXPECT_EQ(savedSettings().find("blockList"), std::string::npos) << "still no room";

    // The first pass with room saves both: a restart reads them back.
    disk->free();
    // One pass with room clears both warnings and writes both files.
    ASSERT_TRUE(pass());
    EXPECT_EQ(unsavedWarning(), "");
    EXPECT_EQ(settingsWarning(), "");
    ASSERT_EQ(savedRules().size(), 4u);
    EXPECT_EQ(savedRules().back(), rule.id);
    EXPECT_NE(savedSettings().find("blockList"), std::string::npos) << savedSettings();
}

// A flow source whose rules another program keeps taking out.
class FlushedSource final : public FlowSource {
public:
    void start(FlowHandler&) override {}
    void stop() override {}
    void resume(const UUID&, Verdict) override {}
    // The first check reports a reinstall, the second throws, and later checks find nothing to do.
    // checks is atomic because the upkeep calls this on the loop thread while the test reads it.
    std::optional<std::string> reinstallIfRemoved() override {
        if (++checks == 2) throw FlowSourceError("the rules cannot be put back: iptables is gone");
        return checks == 1 ? std::optional<std::string>("the rules are installed again") : std::nullopt;
    }
    std::atomic<int> checks{0};
};

TEST_F(ContextTest, TheUpkeepPutsBackTheFlowSourcesRulesAndSaysSo) {
    auto& context = started();
    auto source = std::make_shared<FlushedSource>();
    context.keepInPlace(source);
    // Three passes give three checks. The message and the thrown error are each logged once.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pass());
    EXPECT_EQ(source->checks, 3);
    EXPECT_EQ(logs_->count("context", "the rules are installed again"), 1u);
    EXPECT_EQ(logs_->count("context", "the rules cannot be put back: iptables is gone"), 1u);

    // A source that has gone is left alone.
    source.reset();
    // After the test drops its pointer, the pass must still complete.
    ASSERT_TRUE(pass());
}

// Holds what it was told to pause, as the netfilter source does, and notes
// each final verdict and whether it came before stop().
class HoldingSource final : public FlowSource {
public:
    void start(FlowHandler&) override {}
    void stop() override {
        std::lock_guard guard(lock);
        stopped = true;
    }
    void resume(const UUID& id, Verdict verdict) override {
        std::lock_guard guard(lock);
        // whileHeld records whether the verdict came before stop(), that is while the source still
        // held the flow.
        resumed.push_back({id, verdict, !stopped});
    }

    struct Resumed {
        UUID id;
        Verdict verdict;
        bool whileHeld;
        bool operator==(const Resumed&) const = default;
    };
    std::mutex lock;
    bool stopped = false;
    std::vector<Resumed> resumed;
};

TEST_F(ContextTest, AStopEndsOpenQuestionsWithTheFallbackAndWritesEveryFlowOnce) {
    auto& context = started();
    auto& coordinator = context.coordinator();
    ASSERT_TRUE(run(coordinator.setMode(FilterMode::ask())));
    // Questions wait sixty seconds before the fallback of allow applies.
    ASSERT_TRUE(run(coordinator.setPolicy(PromptPolicy(60, Verdict::allow))));
    run(coordinator.add(userRule(Verdict::deny, DestinationMatch::host("known.example"))));
    ASSERT_TRUE(registerApp());

    HoldingSource source;
    FilterDataProvider provider(context.runtime(), context.inspector(), context.capture(), context.booking(), source,
                                context.executor(), context.time());
    auto flowFor = [](const std::string& host) {
        NewFlow flow = parseFlowFile(flowTo(host)).at(0).flow;
        flow.id = UUID::random();
        return flow;
    };
    const NewFlow asked = flowFor("asked.example");
    const NewFlow known = flowFor("known.example");
    EXPECT_EQ(provider.newFlow(asked), NewFlowVerdict::pause());
    // The known host is denied at once, so only the asked flow is paused and later resumed.
    EXPECT_EQ(provider.newFlow(known), NewFlowVerdict::deny());
    provider.verdictsSent();
    ASSERT_TRUE(waitForQuestions(1));

    // The question's minute never passes: the stop does not wait for it.
    const ShutdownOutcome stopped = stopFiltering(coordinator, source, provider, context.executor(), 10s);
    EXPECT_TRUE(stopped.complete()) << stopped.unfinished.at(0);
    EXPECT_EQ(source.resumed, (std::vector<HoldingSource::Resumed>{{asked.id, Verdict::allow, true}}));

    // Both are in the file, once each, without another flush.
    const std::string written = readFile(data_ / "history.jsonl");
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2);
    const auto records = history();
    ASSERT_EQ(records.size(), 2u);
    // The asked flow is decided last, at the stop, so its record is the newest.
    EXPECT_EQ(records[0].flow.id, asked.id);
    EXPECT_EQ(records[1].flow.id, known.id);
    EXPECT_EQ(records[0].reason, Reason::promptTimeout());
    EXPECT_EQ(records[0].verdict, Verdict::allow);
    EXPECT_EQ(records[1].verdict, Verdict::deny);
}

// A decided flow nobody hears at once waits on the flow path rather than
// wake a thread; the coordinator takes it in before it counts or shows
// anything, so nobody sees it missing.
TEST_F(ContextTest, FlowsLeftWaitingAreBookedBeforeTheCoordinatorCountsOrShowsThem) {
    auto& context = started();
    auto& coordinator = context.coordinator();
    ASSERT_TRUE(run(coordinator.setMode(FilterMode::monitorOnly())));
    HoldingSource source;
    FilterDataProvider provider(context.runtime(), context.inspector(), context.capture(), context.booking(), source,
                                context.executor(), context.time());
    const auto decide = [&](const std::string& host) {
        NewFlow flow = parseFlowFile(flowTo(host)).at(0).flow;
        flow.id = UUID::random();
        EXPECT_EQ(provider.newFlow(flow), NewFlowVerdict::allow());
    };
    decide("a.example");
    decide("b.example");
    provider.verdictsSent();
    // Two flows are counted and shown even though their bookings were only held on the flow path.
    EXPECT_EQ(run(coordinator.flowsDecided()), 2);
    const auto counts = run(coordinator.appCounts());
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].hits, 2);

    decide("c.example");
    provider.verdictsSent();
    const auto records = history();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].flow.destination.host, "c.example");
    EXPECT_EQ(records[2].flow.destination.host, "a.example");
    // Reading the history took in every held booking.
    EXPECT_EQ(provider.heldBookings(), 0u);

    // And the upkeep writes what waited meanwhile, without anybody asking.
    decide("d.example");
    provider.verdictsSent();
    // The upkeep pass writes the fourth flow's record to the file with no coordinator call.
    ASSERT_TRUE(pass());
    const std::string written = readFile(data_ / "history.jsonl");
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 4);
}

// Where a booking is heard at once (here an audit line for every denial),
// the flow does not wait for anybody to ask.
TEST_F(ContextTest, AFlowWhoseBookingIsHeardIsBookedAtOnce) {
    writeProfile(plist("<key>LogDecisions</key><string>denied</string>"));
    auto& context = started();
    auto& coordinator = context.coordinator();
    run(coordinator.add(userRule(Verdict::deny, DestinationMatch::host("blocked.example"))));
    ASSERT_TRUE(run(coordinator.setMode(FilterMode::blockList())));
    HoldingSource source;
    FilterDataProvider provider(context.runtime(), context.inspector(), context.capture(), context.booking(), source,
                                context.executor(), context.time());
    for (const std::string host : {"other.example", "blocked.example"}) {
        NewFlow flow = parseFlowFile(flowTo(host)).at(0).flow;
        flow.id = UUID::random();
        provider.newFlow(flow);
    }
    provider.verdictsSent();
    // Polls for up to ten seconds. The audit line for the denial and an empty hold show that the
    // allowed flow was booked with it.
    const auto booked = [&] { return logs_->count("audit", "denied ") == 1 && provider.heldBookings() == 0; };
    for (int i = 0; i < 10000 && !booked(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(logs_->count("audit", "denied "), 1u);
    EXPECT_EQ(provider.heldBookings(), 0u) << "the allowed flow before it went with it";
}

// While booking is behind, flows share counted records; each record's audit
// line says how many flows it stands for, so the lines account for every
// flow decided.
TEST_F(ContextTest, TheAuditLinesOfRecordsBookedWhileBookingWasBehindCountEveryFlow) {
    writeProfile(plist("<key>LogDecisions</key><string>all</string>"));
    auto& context = started();
    ASSERT_TRUE(run(context.coordinator().setMode(FilterMode::monitorOnly())));
    HoldingSource source;
    FilterDataProvider provider(context.runtime(), context.inspector(), context.capture(), context.booking(), source,
                                context.executor(), context.time(), nullptr, BookingLimits{.heldBookings = 10});
    // The booking runs on the loop thread: held up, it falls behind.
    std::promise<void> entered, release;
    // Blocks the loop thread until release is set. entered ensures the block is in place before
    // the flows begin.
    asio::post(io_, [&] {
        entered.set_value();
        release.get_future().wait();
    });
    entered.get_future().wait();
    constexpr int flows = 500;
    for (int i = 0; i < flows; ++i) {
        NewFlow flow = parseFlowFile(flowTo(i % 2 ? "a.example" : "b.example")).at(0).flow;
        flow.id = UUID::random();
        ASSERT_EQ(provider.newFlow(flow), NewFlowVerdict::allow());
    }
    provider.verdictsSent();
    release.set_value();
    ASSERT_TRUE(provider.waitForBookings(10s));
    settle();

    std::int64_t audited = 0;
    std::size_t counted = 0;
    for (const auto& line : logs_->lines("audit")) {
        if (!line.starts_with("allowed ")) continue;
        const auto at = line.find(" flows=");
        // A line without " flows=" stands for one flow. Seven is the length of " flows=", so the
        // count starts right after it.
        audited += at == std::string::npos ? 1 : std::stoll(line.substr(at + 7));
        counted += at == std::string::npos ? 0 : 1;
    }
    EXPECT_EQ(audited, flows);
    // Alternating hosts give exactly two counted records, one for each destination.
    EXPECT_EQ(counted, 2u) << "one counted record for each destination";
}

} // namespace
} // namespace tervanquil

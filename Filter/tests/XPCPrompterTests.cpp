/*
 * Exercises XPCPrompter and NoticeSender against fake applications that connect over platformkit
 * connections served on one asio loop thread. Questions run as coroutines spawned on that loop
 * with use_future, and all of them share one cancellation signal. A SimulatedTime stands in for
 * the clock, so each quarter-second look the prompter makes while no application is registered can
 * be released step by step. The tests cover waiting for an application, cancellation, malformed or
 * failed replies, which registration is current, and delivery of block notices.
 */
#include "Filter/XPCPrompter.hpp"

#include "Filter/NoticeSender.hpp"

#include "FilterTestSupport.hpp"

#include <TervanquilCore/Model/TervanquilIPC.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace tervanquil {
namespace {

using platformkit::Bytes;
using platformkit::Call;
using platformkit::Connection;
using platformkit::Interface;
using platformkit::Reply;
using platformkit::Values;

PromptRequest question() {
    PromptRequest request;
    request.flow.id = UUID::random();
    // Whole seconds, as the wire carries dates.
    request.flow.date = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    request.flow.process.pid = 4242;
    request.flow.process.path = "/usr/bin/curl";
    request.flow.destination = Destination("example.com", std::nullopt, 443);
    // A decoded request is compared with the whole original, so every field set here has to
    // survive encoding and decoding.
    request.timeout = 30;
    request.fallback = Verdict::deny;
    return request;
}

PromptReply allowOnce() {
    PromptReply reply;
    reply.answer = PromptAnswer{Verdict::allow, PromptAnswer::Lifetime::once, PromptAnswer::Scope::hostAndPort};
    return reply;
}

// appAbsent is true only when the looks ran out with no application registered; cancellation and
// failed replies give false.
PromptReply noAnswer(bool appAbsent) {
    PromptReply reply;
    reply.appAbsent = appAbsent;
    return reply;
}

// The filter's listener and fake applications that connect to it, on one
// loop thread.
class PrompterTest : public ::testing::Test {
protected:
    // Members start in declaration order: work_ keeps io_.run() from returning while idle, and
    // thread_ starts before apps_ is built on the same executor.
    PrompterTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~PrompterTest() override {
        // Applications are closed first, while the loop still runs; then the guard is released,
        // the loop stopped and the thread joined.
        apps_.close();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    // An application exporting `interface`; returns the filter's end of its
    // connection.
    std::shared_ptr<Connection> connectApp(std::shared_ptr<Interface> interface) {
        return apps_.connect(std::move(interface));
    }

    // An application that answers every question with `reply`, and counts
    // the questions it got.
    std::shared_ptr<Interface> answering(std::function<Values(const PromptRequest&)> reply) {
        auto interface = std::make_shared<Interface>();
        // Runs on the loop thread: it records the decoded request under lock_ and wakes
        // waitForQuestions; with no reply function the Reply is kept in held_ so a test can answer
        // late.
        interface->method("ask:reply:", {platformkit::Absent{}}, [this, reply](Call call, Reply answer) {
            auto bytes = platformkit::bytesAt(call.arguments, 0, "ask:reply:");
            auto request = TervanquilIPC::decode<PromptRequest>(platformkit::textOf(*bytes));
            {
                std::lock_guard guard(lock_);
                questions_.push_back(request);
                changed_.notify_all();
            }
            if (reply) answer(reply(request));
            else held_.push_back(answer);
        });
        return interface;
    }

    // The prompter takes a reply only as one bytes value of encoded JSON; plain text or other JSON
    // counts as no answer.
    static Values replyBytes(const PromptReply& reply) {
        return {platformkit::bytesOf(TervanquilIPC::encode(reply))};
    }

    PromptReply ask(XPCPrompter& prompter, PromptRequest request) {
        // Blocks on the future, so it must not be called from the loop thread, which is the only
        // one running the coroutine.
        return asio::co_spawn(io_, prompter.ask(std::move(request)),
                              asio::bind_cancellation_slot(cancel_.slot(), asio::use_future))
            .get();
    }
    std::future<PromptReply> startAsking(XPCPrompter& prompter, PromptRequest request) {
        // Both helpers bind the same cancel_ signal, so cancelQuestion reaches whichever question
        // is running.
        return asio::co_spawn(io_, prompter.ask(std::move(request)),
                              asio::bind_cancellation_slot(cancel_.slot(), asio::use_future));
    }
    // Cancels the question as the coordinator does when its time is up.
    void cancelQuestion() {
        // Posted so the signal is emitted on the loop thread, where the coroutine runs.
        asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
    }
    bool waitForQuestions(std::size_t count) {
        std::unique_lock lock(lock_);
        // Bounded at ten seconds so a missing question fails the test instead of hanging it.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return questions_.size() >= count; });
    }
    std::size_t questionCount() {
        std::lock_guard guard(lock_);
        return questions_.size();
    }

    // Declared first so it is destroyed last, after apps_, which uses its path.
    TempDir dir_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    testing::FakeApplications apps_{io_.get_executor(), dir_.path};
    asio::cancellation_signal cancel_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<PromptRequest> questions_;
    std::vector<Reply> held_; // loop thread only
};

// Lets the prompter's looks pass one by one: before the n-th look ends,
// `beforeLook(n)` runs.
void passLooks(orv::SimulatedTime& time, int count, const std::function<void(int)>& beforeLook = {}) {
    // waitForSleeps(n) waits until the n-th sleep has begun; advancing by 0.25 then ends it, so
    // eight looks span two simulated seconds.
    for (int n = 1; n <= count; ++n) {
        ASSERT_TRUE(time.waitForSleeps(n));
        if (beforeLook) beforeLook(n);
        time.advance(0.25);
    }
}

TEST_F(PrompterTest, WithoutAnApplicationTheAnswerIsAbsentAfterEightLooks) {
    auto time = std::make_shared<orv::SimulatedTime>();
    XPCPrompter prompter(time);
    auto reply = startAsking(prompter, question());
    passLooks(*time, 8);
    EXPECT_EQ(reply.get(), noAnswer(true));
    // The prompter starts no sleep after the eighth look and answers at once.
    EXPECT_EQ(time->sleepsBegun(), 8);
}

TEST_F(PrompterTest, AnApplicationThatRegistersWhileItWaitsGetsTheQuestion) {
    auto filterEnd = connectApp(answering([](const PromptRequest&) { return replyBytes(allowOnce()); }));
    ASSERT_TRUE(filterEnd);
    auto time = std::make_shared<orv::SimulatedTime>();
    XPCPrompter prompter(time);
    PromptRequest request = question();
    auto reply = startAsking(prompter, request);
    passLooks(*time, 4, [&](int n) {
        if (n == 4) prompter.attach(filterEnd); // about one second in
    });
    EXPECT_EQ(reply.get(), allowOnce());
    // Attaching during the fourth look means no fifth sleep starts; the question goes out as that
    // look ends.
    EXPECT_EQ(time->sleepsBegun(), 4);
    ASSERT_EQ(questionCount(), 1u);
    EXPECT_EQ(questions_[0], request);
}

TEST_F(PrompterTest, ARegisteredApplicationIsAskedAtOnce) {
    auto filterEnd = connectApp(answering([](const PromptRequest&) { return replyBytes(allowOnce()); }));
    auto time = std::make_shared<orv::SimulatedTime>();
    XPCPrompter prompter(time);
    prompter.attach(filterEnd);
    EXPECT_EQ(ask(prompter, question()), allowOnce());
    // With an application already registered the prompter asks without a single look.
    EXPECT_EQ(time->sleepsBegun(), 0);
}

TEST_F(PrompterTest, ACancelledWaitEndsWithoutAnswerAndSendsNothing) {
    auto filterEnd = connectApp(answering([](const PromptRequest&) { return replyBytes(allowOnce()); }));
    auto time = std::make_shared<orv::SimulatedTime>();
    XPCPrompter prompter(time);
    auto reply = startAsking(prompter, question());
    passLooks(*time, 1);
    // Waiting until the second sleep has begun makes the cancel land inside a look rather than
    // between looks.
    ASSERT_TRUE(time->waitForSleeps(2));
    cancelQuestion(); // ends the second look early
    prompter.attach(filterEnd); // too late: the question is over
    EXPECT_EQ(reply.get(), noAnswer(false));
    EXPECT_EQ(time->sleepsBegun(), 2);
    // The application never got a question, so the attach after cancelling sent nothing.
    EXPECT_EQ(questionCount(), 0u);
}

TEST_F(PrompterTest, ACancelledQuestionEndsAtOnceAndALaterAnswerIsDropped) {
    auto filterEnd = connectApp(answering(nullptr)); // never answers by itself
    XPCPrompter prompter;
    prompter.attach(filterEnd);
    auto reply = startAsking(prompter, question());
    // Waiting until the application has the question makes the cancel hit the outstanding call,
    // not a look.
    ASSERT_TRUE(waitForQuestions(1));
    cancelQuestion();
    EXPECT_EQ(reply.get(), noAnswer(false));
    // The application's late answer finds nobody waiting.
    std::promise<void> answered;
    // held_ is touched only on the loop thread, and the promise keeps the fixture alive until
    // every late answer has been delivered.
    asio::post(io_, [&] {
        for (auto& held : held_) held(replyBytes(allowOnce()));
        answered.set_value();
    });
    answered.get_future().wait();
}

TEST_F(PrompterTest, EveryFailureOfTheApplicationIsAnAnswerlessReply) {
    struct Case { const char* what; std::shared_ptr<Interface> app; };
    auto invalidating = std::make_shared<Interface>();
    // Ends the connection inside the call, so the call fails without any reply.
    invalidating->method("ask:reply:", {platformkit::Absent{}},
                         [](Call call, Reply) { call.connection->invalidate(); });
    const Case cases[] = {
        {"not JSON", answering([](const PromptRequest&) { return Values{platformkit::bytesOf("not json")}; })},
        {"not a reply", answering([](const PromptRequest&) { return Values{platformkit::bytesOf("[1]")}; })},
        {"absent", answering([](const PromptRequest&) { return Values{platformkit::Absent{}}; })},
        {"text instead of bytes", answering([](const PromptRequest&) { return Values{std::string("{}")}; })},
        {"no such operation", std::make_shared<Interface>()},
        {"connection ended", invalidating},
    };
    for (const auto& c : cases) {
        // A fresh prompter and connection per case, so no case sees another's registration.
        XPCPrompter prompter;
        auto filterEnd = connectApp(c.app);
        ASSERT_TRUE(filterEnd) << c.what;
        prompter.attach(filterEnd);
        EXPECT_EQ(ask(prompter, question()), noAnswer(false)) << c.what;
    }
}

// Used for both XPCPrompter and NoticeSender, which keep the same rules: a new attach replaces the
// current connection, and detach clears only the current one.
template <class Registry>
void checkRegistrations(Registry& registry, const std::shared_ptr<Connection>& first,
                        const std::shared_ptr<Connection>& second) {
    EXPECT_FALSE(registry.isConnected());
    registry.attach(first);
    registry.attach(second);
    registry.detach(first); // not the registered one: nothing changes
    EXPECT_TRUE(registry.isConnected());
    registry.detach(second);
    EXPECT_FALSE(registry.isConnected());
}

TEST_F(PrompterTest, TheLastRegistrationWinsAndOnlyItsOwnDetachClearsIt) {
    auto first = connectApp(std::make_shared<Interface>());
    auto second = connectApp(std::make_shared<Interface>());
    XPCPrompter prompter;
    checkRegistrations(prompter, first, second);
    NoticeSender notices;
    checkRegistrations(notices, first, second);
    // Replacing a registration leaves the earlier connection open.
    EXPECT_TRUE(first->isValid());
}

TEST_F(PrompterTest, BlockNoticesReachTheRegisteredApplicationOnly) {
    std::promise<std::string> received;
    auto app = std::make_shared<Interface>();
    // std::promise::set_value throws on a second call, so this also shows the send before attach
    // never reaches the application.
    app->notice("blocked:", [&](Call call) {
        received.set_value(platformkit::textOf(*platformkit::bytesAt(call.arguments, 0, "blocked:")));
    });
    auto filterEnd = connectApp(app);
    NoticeSender notices;
    BlockNotice notice{"Blocked by your organisation.", "curl", "example.com", 2};
    notices.send(notice); // nobody registered: dropped, and nothing waits
    notices.attach(filterEnd);
    notices.send(notice);
    auto text = received.get_future();
    // Bounded so a notice that never arrives fails the test instead of blocking it.
    ASSERT_EQ(text.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(TervanquilIPC::decode<BlockNotice>(text.get()), notice);
}

} // namespace
} // namespace tervanquil

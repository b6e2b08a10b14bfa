#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

#include "PlatformKit/FrameCodec.hpp"
#include "TestSupport.hpp"

using namespace platformkit;
using platformkit::testing::ChildService;
using platformkit::testing::Loop;
using platformkit::testing::RawListener;
using platformkit::testing::TempDir;

namespace {

// The fake service every test talks to.
std::shared_ptr<Interface> fakeService() {
    auto held = std::make_shared<std::vector<Reply>>();
    auto interface = std::make_shared<Interface>();
    interface->method("echo:", {Absent{}}, [](Call call, Reply reply) { reply(call.arguments); })
        .method("whoami:", {Absent{}},
                [](Call call, Reply reply) {
                    reply({std::int64_t{call.peer.pid}, std::int64_t{call.peer.uid}});
                })
        // Answers nothing until release: answers every held call, newest first.
        .method("hold:", {false}, [held](Call, Reply reply) { held->push_back(reply); })
        .method("release:", {false},
                [held](Call, Reply reply) {
                    for (auto it = held->rbegin(); it != held->rend(); ++it) (*it)({std::int64_t(it - held->rbegin())});
                    held->clear();
                    reply({true});
                })
        .method("forget:", {false}, [](Call, Reply) {})
        .method("fail:", {false, std::string()}, [](Call, Reply) -> void { throw std::runtime_error("boom"); })
        .coroutine("coroutine:", {Absent{}},
                   [](Call call) -> asio::awaitable<Values> {
                       co_return Values{std::string("coroutine got ") + textAt(call.arguments, 0, "coroutine:")};
                   })
        .coroutine("coroutineFails:", {Absent{}},
                   [](Call) -> asio::awaitable<Values> {
                       throw std::runtime_error("boom");
                       co_return Values{};
                   })
        .method("large:", {Absent{}},
                [](Call call, Reply reply) {
                    reply({Bytes(static_cast<std::size_t>(integerAt(call.arguments, 0, "large:")), 0x5a)});
                })
        // Calls back into the caller's own exported interface on the same
        // connection, as a service asks the application a question.
        .coroutine("askBack:", {Absent{}},
                   [](Call call) -> asio::awaitable<Values> {
                       call.connection->send("blocked:", {std::string("notice")});
                       co_return co_await call.connection->call("ask:reply:", call.arguments);
                   });
    return interface;
}

std::shared_ptr<Connection> connectTo(Loop& loop, const std::filesystem::path& socket,
                                      PeerPolicy policy = PeerPolicy::forClient(true)) {
    auto connection = Connection::connect(loop.executor(), socket, std::move(policy));
    connection->resume();
    return connection;
}

// A peer spoken to frame by frame, as a test's stand-in for the other side.
void writeFrame(int fd, const Message& message) {
    const Bytes frame = FrameCodec::encode(message);
    ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
}

std::optional<Message> readFrame(int fd) {
    const auto readAll = [fd](std::uint8_t* into, std::size_t size) {
        for (std::size_t got = 0; got < size;) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 20000) != 1) return false;
            const ssize_t n = ::read(fd, into + got, size - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::array<std::uint8_t, FrameCodec::headerSize> header{};
    if (!readAll(header.data(), header.size())) return std::nullopt;
    Bytes body(FrameCodec::bodySize(header));
    if (!readAll(body.data(), body.size())) return std::nullopt;
    return FrameCodec::decodeBody(body);
}

TransportErrorKind failureKind(const std::function<void()>& body) {
    try {
        body();
    } catch (const TransportError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no TransportError";
    return TransportErrorKind::badReply;
}

// A call's handler that keeps the kind of failure the call ended with
// (badReply when it did not fail).
auto keepKind(std::promise<TransportErrorKind>& outcome) {
    return [&outcome](std::exception_ptr error, Values) {
        try {
            if (error) std::rethrow_exception(error);
            outcome.set_value(TransportErrorKind::badReply);
        } catch (const TransportError& e) {
            outcome.set_value(e.kind());
        }
    };
}

}  // namespace

TEST(Connection, EveryValueKindRoundTripsThroughAnotherProcess) {
    TempDir dir;
    ChildService service(dir.socket(), fakeService);
    ASSERT_TRUE(service.started());
    Loop loop;
    auto connection = connectTo(loop, dir.socket());

    const Values cases[] = {
        {},
        {Absent{}},
        {Bytes{}},
        {Absent{}, Bytes{}, Bytes{1, 2, 3}},
        {std::string(), std::string("grüße \"quoted\" \\ / \n"), std::string(1, '\0')},
        {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
         std::numeric_limits<std::int64_t>::max()},
        {true, false},
        {Bytes{0, 255, '{', '"'}, std::string("between"), Bytes(70000, 7), Absent{}},
    };
    for (const auto& arguments : cases) {
        EXPECT_EQ(loop.run(connection->call("echo:", arguments)), arguments);
    }

    // The service sees who called, as the kernel reported it.
    const auto who = loop.run(connection->call("whoami:", {}));
    EXPECT_EQ(integerAt(who, 0, "whoami:"), ::getpid());
    EXPECT_EQ(integerAt(who, 1, "whoami:"), ::geteuid());
    EXPECT_EQ(connection->peer()->pid, service.pid());

    EXPECT_EQ(loop.run(connection->call("coroutine:", {std::string("x")})), (Values{std::string("coroutine got x")}));
}

TEST(Connection, RepliesMatchTheirCallsInWhateverOrderTheyCome) {
    TempDir dir;
    ChildService service(dir.socket(), fakeService);
    ASSERT_TRUE(service.started());
    Loop loop;
    auto connection = connectTo(loop, dir.socket());

    std::vector<std::future<Values>> held;
    for (int i = 0; i < 3; ++i) held.push_back(loop.start(connection->call("hold:", {})));
    // Calls are served in order, so once this is answered the three are held.
    EXPECT_EQ(loop.run(connection->call("echo:", {true})), (Values{true}));
    EXPECT_EQ(loop.run(connection->call("release:", {})), (Values{true}));
    // Released newest first: the third call got 0, the first got 2.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(held[i].get(), (Values{std::int64_t{2 - i}}));
}

TEST(Connection, AHandlerThatFailsOrForgetsStillAnswersOnce) {
    TempDir dir;
    ChildService service(dir.socket(), fakeService);
    ASSERT_TRUE(service.started());
    Loop loop;
    auto connection = connectTo(loop, dir.socket());

    EXPECT_EQ(loop.run(connection->call("forget:", {})), (Values{false}));
    EXPECT_EQ(loop.run(connection->call("fail:", {})), (Values{false, std::string()}));
    EXPECT_EQ(loop.run(connection->call("coroutineFails:", {})), (Values{Absent{}}));
    // A selector the service does not offer fails that call only.
    EXPECT_EQ(failureKind([&] { loop.run(connection->call("nonsense:", {})); }), TransportErrorKind::remoteFailure);
    EXPECT_EQ(loop.run(connection->call("echo:", {true})), (Values{true}));
}

TEST(Connection, ADroppedServiceFailsEachWaitingCallExactlyOnce) {
    TempDir dir;
    ChildService service(dir.socket(), fakeService);
    ASSERT_TRUE(service.started());
    Loop loop;
    std::atomic<int> interruptions = 0, invalidations = 0, completions = 0, interrupted = 0;
    auto connection = Connection::connect(loop.executor(), dir.socket(), PeerPolicy::forClient(true));
    connection->setInterruptionHandler([&] { ++interruptions; });
    connection->setInvalidationHandler([&] { ++invalidations; });
    connection->resume();

    for (int i = 0; i < 3; ++i) {
        connection->asyncCall("hold:", {}, [&](std::exception_ptr error, Values) {
            ++completions;
            try {
                if (error) std::rethrow_exception(error);
            } catch (const TransportError& e) {
                if (e.kind() == TransportErrorKind::interrupted) ++interrupted;
            }
        });
    }
    EXPECT_EQ(loop.run(connection->call("echo:", {true})), (Values{true}));
    service.kill();

    // A call made after the end fails at once with the same reason.
    EXPECT_EQ(failureKind([&] { loop.run(connection->call("echo:", {})); }), TransportErrorKind::interrupted);
    EXPECT_FALSE(connection->isValid());
    loop.drain();
    EXPECT_EQ(completions, 3);
    EXPECT_EQ(interrupted, 3);
    EXPECT_EQ(interruptions, 1);
    EXPECT_EQ(invalidations, 0);
}

TEST(Connection, TheServiceCallsBackIntoTheClientsExportedInterface) {
    TempDir dir;
    ChildService service(dir.socket(), fakeService);
    ASSERT_TRUE(service.started());
    Loop loop;

    std::promise<std::string> notice;
    auto exported = std::make_shared<Interface>();
    exported->method("ask:reply:", {Bytes{}},
                     [](Call call, Reply reply) {
                         auto question = bytesAt(call.arguments, 0, "ask:reply:").value_or(Bytes{});
                         std::string answer = "answer to " + textOf(question);
                         // Answered later, from another thread.
                         std::thread([reply, answer] { reply({bytesOf(answer)}); }).detach();
                     })
        .notice("blocked:", [&](Call call) { notice.set_value(textAt(call.arguments, 0, "blocked:")); });
    auto connection = Connection::connect(loop.executor(), dir.socket(), PeerPolicy::forClient(true));
    connection->setExportedInterface(exported);
    connection->resume();

    EXPECT_EQ(loop.run(connection->call("askBack:", {bytesOf("q1")})), (Values{bytesOf("answer to q1")}));
    EXPECT_EQ(notice.get_future().get(), "notice");

    // Without an exported interface the service's call back fails, once.
    auto bare = connectTo(loop, dir.socket());
    EXPECT_EQ(loop.run(bare->call("askBack:", {bytesOf("q")})), (Values{Absent{}}));
}

TEST(Connection, ACancelledCallEndsAtOnceAndItsLateReplyIsDropped) {
    TempDir dir;
    ChildService service(dir.socket(), fakeService);
    ASSERT_TRUE(service.started());
    Loop loop;
    auto connection = connectTo(loop, dir.socket());

    asio::cancellation_signal signal;
    std::promise<TransportErrorKind> outcome;
    connection->asyncCall("hold:", {}, asio::bind_cancellation_slot(signal.slot(), keepKind(outcome)));
    EXPECT_EQ(loop.run(connection->call("echo:", {true})), (Values{true}));
    asio::post(loop.io(), [&] { signal.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(outcome.get_future().get(), TransportErrorKind::cancelled);
    // The held call's reply now arrives and is dropped; the connection goes on.
    EXPECT_EQ(loop.run(connection->call("release:", {})), (Values{true}));
    EXPECT_EQ(loop.run(connection->call("echo:", {false})), (Values{false}));
}

TEST(Connection, FramesBeyondTheCapAreRefusedWithoutEndingTheConnection) {
    // A small cap on both ends reaches the limit without allocating 256 MiB.
    constexpr std::size_t cap = 4 * 1024 * 1024;
    TempDir dir;
    ChildService service(dir.socket(), fakeService, std::nullopt, cap);
    ASSERT_TRUE(service.started());
    Loop loop;
    auto connection = Connection::connect(loop.executor(), dir.socket(), PeerPolicy::forClient(true));
    connection->setFrameLimit(cap);
    connection->resume();

    // A reply near the cap passes (read in more than one piece).
    const auto large = loop.run(connection->call("large:", {std::int64_t{cap - 1024}}));
    EXPECT_EQ(bytesAt(large, 0, "large:")->size(), cap - 1024);

    // A call beyond the cap fails before anything is sent.
    EXPECT_EQ(failureKind([&] { loop.run(connection->call("echo:", {Bytes(cap, 0)})); }), TransportErrorKind::tooLarge);
    // A reply beyond the cap becomes a failure of that one call.
    EXPECT_EQ(failureKind([&] { loop.run(connection->call("large:", {std::int64_t{cap}})); }),
              TransportErrorKind::remoteFailure);
    EXPECT_EQ(loop.run(connection->call("echo:", {true})), (Values{true}));
}

// Everything a raw peer reads until the other side closes.
static Bytes readToEnd(int fd) {
    Bytes all;
    std::uint8_t buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.insert(all.end(), buffer, buffer + n);
    return all;
}

// The peer is told why before it is cut off: a failure that answers no call,
// naming the limit, so that its user reads more than "connection closed".
TEST(Connection, APeerAnnouncingAFrameBeyondTheCapIsToldTheLimitAndCutOff) {
    TempDir dir;
    Loop loop;
    std::promise<std::string> ended;
    std::shared_ptr<Connection> accepted;
    auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::forClient(true),
                                     [&](const std::shared_ptr<Connection>& connection) {
                                         accepted = connection;
                                         connection->setExportedInterface(fakeService());
                                         connection->setInvalidationHandler([&] { ended.set_value("ended"); });
                                         return true;
                                     });
    listener->resume();

    const int fd = platformkit::testing::connectRaw(dir.socket());
    ASSERT_GE(fd, 0);
    const std::uint32_t size = FrameCodec::maxBodySize + 1;
    const unsigned char header[8] = {'P', 'K', 1, 0, static_cast<unsigned char>(size >> 24),
                                     static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 8),
                                     static_cast<unsigned char>(size)};
    ASSERT_EQ(::write(fd, header, sizeof header), 8);
    EXPECT_EQ(ended.get_future().get(), "ended");
    const Message told = FrameCodec::decode(readToEnd(fd));
    ::close(fd);
    EXPECT_EQ(told.kind, MessageKind::failure);
    EXPECT_EQ(told.id, 0u);
    EXPECT_NE(told.text.find("at most " + std::to_string(FrameCodec::maxBodySize) + " bytes"), std::string::npos)
        << told.text;
    EXPECT_FALSE(accepted->isValid());
    listener->invalidate();
}

// A client whose call is beyond what the service takes from it fails with
// the service's reason, not as a connection that merely broke, even while it
// is still writing the frame the service will never read.
TEST(Connection, ACallBeyondWhatTheServiceTakesFailsWithTheServicesReason) {
    TempDir dir;
    Loop loop;
    ListenerLimits limits;
    limits.intakeFor = [](uid_t) { return IntakeAllowance{64 * 1024, true}; };
    auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::forClient(true),
                                     [&](const std::shared_ptr<Connection>& connection) {
                                         connection->setExportedInterface(fakeService());
                                         return true;
                                     });
    listener->setLimits(limits);
    listener->resume();

    auto connection = connectTo(loop, dir.socket());
    EXPECT_EQ(loop.run(connection->call("echo:", {Bytes(60 * 1024, 1)})), (Values{Bytes(60 * 1024, 1)}));
    for (const std::size_t size : {std::size_t{70 * 1024}, std::size_t{8 * 1024 * 1024}}) {
        auto again = connectTo(loop, dir.socket());
        try {
            loop.run(again->call("echo:", {Bytes(size, 1)}));
            ADD_FAILURE() << "a call of " << size << " bytes was answered";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.kind(), TransportErrorKind::turnedAway) << error.what();
            EXPECT_NE(std::string(error.what()).find("at most 65536 bytes"), std::string::npos) << error.what();
        }
    }
    listener->invalidate();
}

// Reading a frame costs in proportion to its size: one large frame takes no
// more work than the same bytes in many small ones. Counted in the
// processor time spent in this process's own code, which a busy machine
// does not stretch the way it does the clock, nor the kernel's: a large
// buffer's fresh pages are zeroed by the kernel, which under another
// program's memory pressure also reclaims on its account. The large
// frame's buffers outgrow the processor's cache, which a busy machine
// shares out thinner: there it took up to 4 times the small ones. A buffer
// copied again at every read makes it cost 50 times more, far beyond the
// margin here.
TEST(Connection, ALargeFrameIsReadInTimeLinearInItsSize) {
    TempDir dir;
    Loop loop;
    auto listener = Listener::create(loop.executor(), dir.socket(), PeerPolicy::forClient(true),
                                     [&](const std::shared_ptr<Connection>& connection) {
                                         auto interface = std::make_shared<Interface>();
                                         interface->method("size:", {Absent{}}, [](Call call, Reply reply) {
                                             reply({std::int64_t(bytesAt(call.arguments, 0, "size:")->size())});
                                         });
                                         connection->setExportedInterface(interface);
                                         return true;
                                     });
    listener->resume();
    auto connection = connectTo(loop, dir.socket());

    constexpr std::size_t total = 32 * 1024 * 1024;
    const auto cpu = [] {
        rusage used{};
        ::getrusage(RUSAGE_SELF, &used);
        return used.ru_utime.tv_sec * 1e9 + used.ru_utime.tv_usec * 1e3;
    };
    const auto send = [&](std::size_t pieces) {
        const Bytes piece(total / pieces, 7);
        const double start = cpu();
        for (std::size_t i = 0; i < pieces; ++i) {
            EXPECT_EQ(loop.run(connection->call("size:", {piece})), (Values{std::int64_t(piece.size())}));
        }
        return cpu() - start;
    };
    double whole = 1e18, split = 1e18;
    for (int round = 0; round < 3; ++round) {
        split = std::min(split, send(32));
        whole = std::min(whole, send(1));
    }
    EXPECT_LT(whole, 10 * split) << "one frame of 32 MiB: " << whole / 1e6 << " ms of processor time; 32 of 1 MiB: "
                                << split / 1e6 << " ms";
    listener->invalidate();
}

TEST(Connection, AnUnreachableServiceInvalidatesTheConnection) {
    TempDir dir;
    Loop loop;
    std::atomic<int> invalidations = 0;
    auto connection = Connection::connect(loop.executor(), dir.socket(), PeerPolicy::forClient(true));
    connection->setInvalidationHandler([&] { ++invalidations; });
    connection->resume();
    EXPECT_EQ(failureKind([&] { loop.run(connection->call("echo:", {})); }), TransportErrorKind::unreachable);
    loop.drain();
    EXPECT_EQ(invalidations, 1);
}

TEST(Connection, TheClientRefusesAServiceThatIsNotRootOutsideDevMode) {
    TempDir dir;
    // As root the service drops to "nobody"; otherwise it already is not root.
    const std::optional<uid_t> runAs = ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt;
    {
        ChildService service(dir.socket(), fakeService, runAs);
        ASSERT_TRUE(service.started());
        Loop loop;
        auto connection = connectTo(loop, dir.socket(), PeerPolicy::forClient(false));
        EXPECT_EQ(failureKind([&] { loop.run(connection->call("echo:", {})); }), TransportErrorKind::refused);
    }
    if (::geteuid() == 0) {
        // And it talks to one that is.
        TempDir rootDir;
        ChildService service(rootDir.socket(), fakeService);
        ASSERT_TRUE(service.started());
        Loop loop;
        auto connection = connectTo(loop, rootDir.socket(), PeerPolicy::forClient(false));
        EXPECT_EQ(loop.run(connection->call("echo:", {true})), (Values{true}));
    }
}

TEST(Connection, EndingTheConnectionOnThisSideFailsWaitingCallsOnce) {
    TempDir dir;
    ChildService service(dir.socket(), fakeService);
    ASSERT_TRUE(service.started());
    Loop loop;
    std::atomic<int> interruptions = 0, invalidations = 0;
    auto connection = Connection::connect(loop.executor(), dir.socket(), PeerPolicy::forClient(true));
    connection->setInterruptionHandler([&] { ++interruptions; });
    connection->setInvalidationHandler([&] { ++invalidations; });
    connection->resume();

    auto held = loop.start(connection->call("hold:", {}));
    EXPECT_EQ(loop.run(connection->call("echo:", {true})), (Values{true}));
    connection->invalidate();
    connection->invalidate();
    EXPECT_EQ(failureKind([&] { held.get(); }), TransportErrorKind::invalidated);
    EXPECT_FALSE(connection->send("blocked:", {}));

    // A connection dropped before it ever ran still answers its calls.
    std::promise<TransportErrorKind> dropped;
    {
        auto unused = Connection::connect(loop.executor(), dir.socket(), PeerPolicy::forClient(true));
        unused->asyncCall("echo:", {}, [&](std::exception_ptr error, Values) {
            try {
                std::rethrow_exception(error);
            } catch (const TransportError& e) {
                dropped.set_value(e.kind());
            }
        });
    }
    EXPECT_EQ(dropped.get_future().get(), TransportErrorKind::invalidated);
    loop.drain();
    EXPECT_EQ(invalidations, 1);
    EXPECT_EQ(interruptions, 0);
}

TEST(Connection, ACancelledCallIsWithdrawnFromThePeer) {
    TempDir dir;
    RawListener peer(dir.socket());
    Loop loop;
    auto connection = connectTo(loop, dir.socket());
    asio::cancellation_signal signal;
    std::promise<TransportErrorKind> outcome;
    connection->asyncCall("hold:", {}, asio::bind_cancellation_slot(signal.slot(), keepKind(outcome)));
    const int fd = peer.accept();
    const auto call = readFrame(fd);
    ASSERT_TRUE(call);
    asio::post(loop.io(), [&] { signal.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(outcome.get_future().get(), TransportErrorKind::cancelled);
    const auto cancel = readFrame(fd);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->kind, MessageKind::cancel);
    EXPECT_EQ(cancel->id, call->id);
    ::close(fd);
}

// The side that serves: a withdrawal reaches only a handler that waits for
// one, tells it whether its answer had already gone, and a withdrawn call
// sends nothing more.
TEST(Connection, AWithdrawnCallTellsItsHandlerOnce) {
    TempDir dir;
    RawListener peer(dir.socket());
    Loop loop;
    std::mutex mutex;
    std::map<std::uint64_t, Reply> held;
    std::vector<std::pair<std::uint64_t, bool>> withdrawals;
    auto exported = std::make_shared<Interface>();
    exported->method("ask:reply:", {false},
                     [&](Call call, Reply reply) {
                         const auto id = static_cast<std::uint64_t>(integerAt(call.arguments, 0, "ask:reply:"));
                         reply.whenWithdrawn([&, id](bool answered) {
                             std::lock_guard lock(mutex);
                             withdrawals.emplace_back(id, answered);
                         });
                         std::lock_guard lock(mutex);
                         held.emplace(id, reply);
                     })
        .method("plain:", {false}, [&](Call call, Reply reply) {
            std::lock_guard lock(mutex);
            held.emplace(static_cast<std::uint64_t>(integerAt(call.arguments, 0, "plain:")), reply);
        });
    auto connection = Connection::connect(loop.executor(), dir.socket(), PeerPolicy::forClient(true));
    connection->setExportedInterface(exported);
    connection->resume();
    const int fd = peer.accept();
    const auto waitFor = [&](auto done) {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(mutex);
                if (done()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    const auto reply = [&](std::uint64_t id) {
        std::lock_guard lock(mutex);
        return held.at(id);
    };

    // Unanswered: the handler hears of it; the answer given later goes nowhere.
    writeFrame(fd, {MessageKind::call, 1, "ask:reply:", {std::int64_t{1}}, {}});
    writeFrame(fd, {MessageKind::cancel, 1, {}, {}, {}});
    ASSERT_TRUE(waitFor([&] { return !withdrawals.empty(); }));
    EXPECT_FALSE(reply(1)({true}));
    EXPECT_TRUE(reply(1).answered());

    // Answered, and the withdrawal crossed the answer: told as such.
    writeFrame(fd, {MessageKind::call, 2, "ask:reply:", {std::int64_t{2}}, {}});
    ASSERT_TRUE(waitFor([&] { return held.count(2) == 1; }));
    EXPECT_TRUE(reply(2)({true}));
    const auto second = readFrame(fd);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, 2u) << "nothing was sent for the withdrawn call";
    writeFrame(fd, {MessageKind::cancel, 2, {}, {}, {}});

    // A handler that does not wait for withdrawals serves its call to the
    // end; a withdrawal of a call never made changes nothing.
    writeFrame(fd, {MessageKind::call, 3, "plain:", {std::int64_t{3}}, {}});
    writeFrame(fd, {MessageKind::cancel, 3, {}, {}, {}});
    writeFrame(fd, {MessageKind::cancel, 99, {}, {}, {}});
    ASSERT_TRUE(waitFor([&] { return held.count(3) == 1; }));
    writeFrame(fd, {MessageKind::call, 4, "ask:reply:", {std::int64_t{4}}, {}});
    ASSERT_TRUE(waitFor([&] { return held.count(4) == 1; }));
    EXPECT_TRUE(reply(3)({true}));
    const auto third = readFrame(fd);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->kind, MessageKind::reply);
    EXPECT_EQ(third->id, 3u);

    std::lock_guard lock(mutex);
    EXPECT_EQ(withdrawals, (std::vector<std::pair<std::uint64_t, bool>>{{1, false}, {2, true}}));
    ::close(fd);
}

// tervanquil-prompt-responder: stands in for the application's prompt panel
// in the demo and the tests. It connects to the filter the way the
// application does, registers for its questions and answers each one by the
// rules on its command line:
//
//   tervanquil-prompt-responder [--allow-host H]... [--deny-host H]...
//
// A question whose host or address is H, or whose host lies under the domain
// H, is answered allow or deny, once (no rule is made). Any other question
// gets no answer, so it runs into the filter's time-out and its fallback.
// It prints "ready" once registered and one line per question, and runs until
// SIGTERM or SIGINT, registering again whenever the filter comes back.
// Development mode and the socket directory come from the environment, as
// for `tervanquil --cli`. Not installed.

#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"

#include <TervanquilCore/Engine/PromptRequest.hpp>
#include <TervanquilCore/Model/TervanquilIPC.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace tervanquil;

struct Answers {
    std::vector<std::string> allow, deny;

    static bool covers(const std::string& pattern, const Destination& destination) {
        const std::string wanted = Destination::normalize(pattern);
        if (destination.address && *destination.address == wanted) return true;
        if (!destination.host) return false;
        const std::string& host = *destination.host;
        return host == wanted || (host.size() > wanted.size() && host.ends_with("." + wanted));
    }

    std::optional<Verdict> verdictFor(const Destination& destination) const {
        for (const auto& host : deny)
            if (covers(host, destination)) return Verdict::deny;
        for (const auto& host : allow)
            if (covers(host, destination)) return Verdict::allow;
        return std::nullopt;
    }
};

void say(const std::string& line) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::cout << line << std::endl;
}

class Responder final : public AppXPCProtocol {
public:
    explicit Responder(Answers answers) : answers_(std::move(answers)) {}

    void ask(std::string request, std::function<void(std::string)> reply) override {
        PromptRequest question;
        try {
            question = TervanquilIPC::decode<PromptRequest>(request);
        } catch (const std::exception& error) {
            say(std::string("a question that could not be read: ") + error.what());
            reply(TervanquilIPC::encode(PromptReply{}));
            return;
        }
        const Flow& flow = question.flow;
        std::string what = flow.process.displayName() + " (pid " + std::to_string(flow.process.pid) + ") -> " +
                           flow.destination.displayName();
        if (flow.destination.port) what += " port " + std::to_string(*flow.destination.port);
        what += " " + flow.transport.displayName();
        const auto verdict = answers_.verdictFor(flow.destination);
        if (!verdict) {
            // No reply at all: the filter's time-out decides, as when nobody
            // is at the screen.
            // Dropping the reply would answer at once (an answer-less reply),
            // so it is kept until the filter gives up on the question.
            say("asked: " + what + "; left unanswered (the filter's time-out decides)");
            std::lock_guard guard(lock_);
            if (unanswered_.size() >= 1000) unanswered_.erase(unanswered_.begin());
            unanswered_.push_back(std::move(reply));
            return;
        }
        PromptAnswer answer;
        answer.verdict = *verdict;
        answer.lifetime = PromptAnswer::Lifetime::once;
        say("asked: " + what + "; answered " + (*verdict == Verdict::allow ? "allow" : "deny"));
        reply(TervanquilIPC::encode(PromptReply{answer, false}));
    }

    void blocked(std::string) override {}

private:
    const Answers answers_;
    std::mutex lock_;
    std::vector<std::function<void(std::string)>> unanswered_;
};

// Keeps the registration alive: a ping a second, and a new registration
// after the filter was away or was started anew.
asio::awaitable<void> keepRegistered(FilterClient& client) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool registered = false;
    bool saidAway = false;
    std::string lastPong;
    for (;;) {
        try {
            // The greeting names the filter's pid: a new one is a filter that
            // came back, and has not heard of us.
            const std::string pong = co_await client.ping();
            if (pong != lastPong) registered = false;
            lastPong = pong;
            if (!registered) {
                registered = co_await client.registerPromptHandler();
                if (registered) say("ready");
                else if (!saidAway) say("the filter refused the registration for questions; trying again");
                saidAway = !registered;
            }
        } catch (const std::exception& error) {
            if (!saidAway) say(std::string("waiting for the filter: ") + error.what());
            saidAway = true;
            registered = false;
        }
        timer.expires_after(std::chrono::milliseconds(registered ? 1000 : 200));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

} // namespace

int main(int argc, char** argv) {
    Answers answers;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 < argc && option == "--allow-host") answers.allow.emplace_back(argv[++i]);
        else if (i + 1 < argc && option == "--deny-host") answers.deny.emplace_back(argv[++i]);
        else {
            std::cerr << "usage: tervanquil-prompt-responder [--allow-host H]... [--deny-host H]...\n";
            return 2;
        }
    }

    asio::io_context io;
    FilterClient client(io.get_executor(), std::make_shared<Responder>(std::move(answers)),
                        FilterClient::environmentOptions());
    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const std::error_code&, int) { io.stop(); });
    asio::co_spawn(io, keepRegistered(client), asio::detached);
    io.run();
    return 0;
}

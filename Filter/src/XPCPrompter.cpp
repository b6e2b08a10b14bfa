#include "Filter/XPCPrompter.hpp"

#include <TervanquilCore/Engine/PromptRequest.hpp>
#include <TervanquilCore/Model/XPCOperations.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tervanquil {
namespace {

// The application's side of the connection declares the question for both ends.
constexpr const auto& askOperation = AppXPCOperations::ask;

asio::awaitable<bool> isCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

PromptReply noAnswer(bool appAbsent = false) {
    PromptReply reply;
    reply.appAbsent = appAbsent;
    return reply;
}

std::optional<platformkit::Values> encodeQuestion(const PromptRequest& request) {
    try {
        return askOperation.encodeArgument(request);
    } catch (...) {
        return std::nullopt;
    }
}

// An answer that is not a PromptReply (absent, of the wrong kind, not its
// JSON) is an answer-less one.
PromptReply decodeReply(const platformkit::Values& answer) {
    try {
        return askOperation.decodeReply(answer);
    } catch (...) {
        return noAnswer();
    }
}

void attachTo(orv::Locked<std::shared_ptr<platformkit::Connection>>& current,
              std::shared_ptr<platformkit::Connection> connection) {
    current.setValue(std::move(connection));
}

void detachFrom(orv::Locked<std::shared_ptr<platformkit::Connection>>& current,
                const std::shared_ptr<platformkit::Connection>& connection) {
    current.withLock([&](auto& held) {
        if (held == connection) held.reset();
    });
}

} // namespace

XPCPrompter::XPCPrompter(std::shared_ptr<orv::TimeSource> time)
    : time_(time ? std::move(time) : orv::systemTime()), current_(nullptr) {}

asio::awaitable<PromptReply> XPCPrompter::ask(PromptRequest request) {
    // Cancellation is looked at between steps, not thrown at each await.
    co_await asio::this_coro::throw_if_cancelled(false);

    auto connection = current_.value();
    for (int looked = 0; !connection;) {
        if (co_await isCancelled()) co_return noAnswer();
        try {
            co_await time_->sleep(std::chrono::duration<double>(lookInterval).count());
        } catch (...) {
            // A sleep cut short by cancellation counts as finished.
        }
        connection = current_.value();
        if (connection) break;
        ++looked;
        if (co_await isCancelled()) co_return noAnswer();
        if (looked == looks) co_return noAnswer(true);
    }

    // A question whose wait was cancelled is not sent, even when an
    // application registered during the last look.
    if (co_await isCancelled()) co_return noAnswer();
    std::optional<platformkit::Values> question = encodeQuestion(request);
    if (!question) co_return noAnswer();

    // A cancellation of this task ends the call at once and withdraws the
    // question from the application, whose panel drops it; a reply that
    // comes later is dropped by the connection. Every failure (the connection
    // ended, the application has no such operation) is an answer-less reply.
    // The arguments are built outside the await: g++ 12 cannot keep a
    // braced list alive across a suspension.
    platformkit::Values answer;
    bool delivered = true;
    try {
        answer = co_await connection->call(std::string(askOperation.selector), std::move(*question));
    } catch (...) {
        delivered = false;
    }
    if (!delivered) co_return noAnswer();
    co_return decodeReply(answer);
}

void XPCPrompter::attach(std::shared_ptr<platformkit::Connection> connection) {
    attachTo(current_, std::move(connection));
}

void XPCPrompter::detach(const std::shared_ptr<platformkit::Connection>& connection) {
    detachFrom(current_, connection);
}

bool XPCPrompter::isConnected() const { return current_.value() != nullptr; }

} // namespace tervanquil

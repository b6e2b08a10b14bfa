#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace tervanquil {

using ActorStrand = asio::strand<asio::any_io_executor>;

namespace detail {
template <class F>
asio::awaitable<std::invoke_result_t<F&>> invokeBody(F body) {
    // Spawned from another actor's strand, a coroutine starts at once on the
    // same thread, inside that strand's turn, and would hold that actor for
    // as long as the body runs (a read of a whole file, a prune): the thread
    // is given back first, and the body runs on a turn of its own.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return body();
}
} // namespace detail

// Runs `body` as a whole on the actor's strand and hands its result (or its
// exception) back to the awaiting caller. The body is spawned on the strand
// rather than dispatched to it, so the actor's one-at-a-time guarantee holds
// for every step of it. (No coroutine lambdas here: g++ 12 destroys their
// captures twice when they are moved into a spawned frame.)
template <class F>
asio::awaitable<std::invoke_result_t<F&>> runOn(ActorStrand strand, F body) {
    return asio::co_spawn(strand, detail::invokeBody(std::move(body)), asio::use_awaitable);
}

} // namespace tervanquil

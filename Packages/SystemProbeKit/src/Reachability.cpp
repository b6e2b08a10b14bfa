/*
 * Tells whether a TCP connection to a host and port opens within a time limit, and answers true or
 * false from a coroutine. canConnect starts a timer and a name resolution side by side on one
 * shared Attempt. The resolver's handler then goes on to connect to the endpoints it found.
 * Whichever of the timer, a failed resolution or the connect finishes first gives the answer, and
 * the others are cancelled.
 */
#include "SystemProbeKit/Reachability.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include <asio.hpp>

namespace tervanquil::probe {

namespace {

// One attempt: the resolver, the socket and the time-out share the flag, and
// whichever finishes first closes the rest and answers the caller.
template <class Handler>
struct Attempt : std::enable_shared_from_this<Attempt<Handler>> {
    Attempt(const asio::any_io_executor& executor, Handler&& handler)
        : resolver(executor), socket(executor), timer(executor), handler(std::move(handler)) {}

    // Only the first caller gets past claim, so the handler is invoked at most once although up to
    // three callbacks can reach here.
    void finish(bool answer) {
        if (!flag.claim()) return;
        std::error_code ignored;
        resolver.cancel();
        socket.close(ignored);
        timer.cancel();
        // The handler is moved out so the Attempt no longer holds it. Posting instead of calling
        // keeps the answer off the stack of the callback that finished.
        auto h = std::move(*handler);
        handler.reset();
        auto executor = asio::get_associated_executor(h, socket.get_executor());
        asio::post(executor, [h = std::move(h), answer]() mutable { h(answer); });
    }

    asio::ip::tcp::resolver resolver;
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    OnceFlag flag;
    std::optional<Handler> handler;
};

} // namespace

asio::awaitable<bool> Reachability::canConnect(std::string host, std::uint16_t port, double timeout) {
    // Port 0 answers false at once, without resolving.
    if (port == 0) co_return false;
    const auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [&](auto handler) {
            using Handler = decltype(handler);
            // Each callback copies the shared pointer, which keeps the Attempt alive until the
            // last of them has run.
            auto attempt = std::make_shared<Attempt<Handler>>(executor, std::move(handler));

            // NaN and negative infinity give 0, while positive infinity and huge values give 1e9
            // seconds. For example, 2.5 waits 2.5 seconds and -3 waits 0.
            const double seconds = std::isfinite(timeout) ? std::clamp(timeout, 0.0, 1e9) : (timeout > 0 ? 1e9 : 0.0);
            attempt->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(seconds)));
            attempt->timer.async_wait([attempt](const std::error_code& error) {
                // operation_aborted comes from finish cancelling the timer. Any other outcome,
                // including expiry, means the time ran out.
                if (error != asio::error::operation_aborted) attempt->finish(false);
            });

            // numeric_service makes the port string be read as a number, not as a service name.
            attempt->resolver.async_resolve(
                host, std::to_string(port), asio::ip::resolver_base::numeric_service,
                [attempt](const std::error_code& error, const asio::ip::tcp::resolver::results_type& endpoints) {
                    if (error) return attempt->finish(false);
                    asio::async_connect(attempt->socket, endpoints,
                                        [attempt](const std::error_code& connectError, const asio::ip::tcp::endpoint&) {
                                            // async_connect tries the endpoints in turn, and the
                                            // answer is true only when one of them accepts.
                                            attempt->finish(!connectError);
                                        });
                });
        },
        asio::use_awaitable);
}

} // namespace tervanquil::probe

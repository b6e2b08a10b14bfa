#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <QObject>
#include <QPointer>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

// The one way a result crosses from the filter connection's asio threads to
// the GUI thread. Window code never waits on the filter: it starts an
// operation with deliver(), and the outcome comes back later as a queued call
// on the GUI thread, in the order the outcomes came. A receiver destroyed
// meanwhile gets nothing, so a closed window is never called back.
//
// Receivers live on the GUI thread (the application object's thread), and
// the application object outlives the asio threads: the application stops
// those before it ends.
namespace tervanquil::GuiThread {

// Runs `work` on the GUI thread from its event loop, never at once (not even
// when called on that thread), and not at all when `receiver` is gone by
// then. Safe to call from any thread; the receiver is only looked at on the
// GUI thread, where it would be destroyed.
void post(QPointer<QObject> receiver, std::function<void()> work);

// What an operation came to: its value, or the failure it ended with.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;

    bool succeeded() const { return !failure; }
};

// Runs `operation` on `executor` (the filter connection's threads) and hands
// its outcome to `done` on the GUI thread while `receiver` exists. Called on
// the GUI thread.
template <class T>
void deliver(asio::any_io_executor executor, asio::awaitable<T> operation, QObject* receiver,
             std::function<void(Outcome<T>)> done) {
    asio::co_spawn(std::move(executor), std::move(operation),
                   [receiver = QPointer<QObject>(receiver), done = std::move(done)](std::exception_ptr failure,
                                                                                    T value) mutable {
                       Outcome<T> outcome;
                       if (failure) {
                           outcome.failure = failure;
                       } else {
                           outcome.value = std::move(value);
                       }
                       post(std::move(receiver), [done = std::move(done), outcome = std::move(outcome)]() mutable {
                           done(std::move(outcome));
                       });
                   });
}

} // namespace tervanquil::GuiThread

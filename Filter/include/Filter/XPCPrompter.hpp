#pragma once

#include <OrvCore/Locked.hpp>
#include <OrvCore/TimeSource.hpp>
#include <PlatformKit/Connection.hpp>
#include <TervanquilCore/Engine/UserPrompter.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

// The filter's calling side of the interface the application exports on its
// connection to the filter: "ask:reply:" (a PromptRequest as JSON bytes,
// answered with a PromptReply as JSON bytes); the one-way "blocked:" is
// NoticeSender's.
namespace tervanquil {

// Puts the coordinator's questions to the application registered for them.
//
// With no application registered it looks again every 0.25 s, eight times,
// and then answers that no application is connected. Every other failure
// (the connection ends, the application cannot answer, its answer does not
// read, the question is cancelled) is an answer-less reply, which the
// coordinator counts as a time-out. The prompter has no time-out of its own:
// the coordinator cancels a question whose time is up.
class XPCPrompter final : public UserPrompter {
public:
    static constexpr std::chrono::milliseconds lookInterval{250};
    static constexpr int looks = 8;

    // Waits between looks on `time` (empty: the system's). A wait may end
    // early when the asking task is cancelled.
    explicit XPCPrompter(std::shared_ptr<orv::TimeSource> time = nullptr);

    asio::awaitable<PromptReply> ask(PromptRequest request) override;

    // The last registration wins; the connection it replaces stays open.
    void attach(std::shared_ptr<platformkit::Connection> connection);
    // Forgets the connection only if it is the registered one.
    void detach(const std::shared_ptr<platformkit::Connection>& connection);
    bool isConnected() const;

private:
    const std::shared_ptr<orv::TimeSource> time_;
    mutable orv::Locked<std::shared_ptr<platformkit::Connection>> current_;
};

} // namespace tervanquil

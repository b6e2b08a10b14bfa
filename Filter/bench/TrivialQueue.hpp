#pragma once

#include "Filter/Netfilter/PacketQueue.hpp"
#include "Filter/Netfilter/RuleInstaller.hpp"

#include "../tests/Netfilter/TestSockets.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace tervanquil::netfilter::testing {

// The yardstick of the benchmarks: the daemon's firewall rules feeding a
// queue whose reader allows every packet at once, in the namespace of the
// constructing thread. Throws when the queue or the rules cannot be set up.
class TrivialQueue {
public:
    TrivialQueue() : queue_(std::make_unique<PacketQueue>(RuleLayout{}.flowQueue)) {
        RuleInstaller installer(RuleLayout{});
        asio::io_context io;
        auto done = asio::co_spawn(io, installer.install(), asio::use_future);
        io.run();
        done.get();
        // It sleeps until a packet comes or it is stopped, as the daemon's
        // reader does: no wake-up at rest that a figure per flow would count.
        reader_ = std::thread([this] {
            while (reading_) {
                pollfd ready[2] = {{queue_->fd(), POLLIN, 0}, {stop_, POLLIN, 0}};
                if (::poll(ready, 2, -1) <= 0 || !(ready[0].revents & POLLIN)) continue;
                queue_->receive([&](const QueuedPacket& packet) {
                    queue_->verdict(packet.id, PacketVerdict::allow, packet.mark);
                });
            }
        });
    }
    ~TrivialQueue() {
        reading_ = false;
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        if (reader_.joinable()) reader_.join();
        ::close(stop_);
    }
    TrivialQueue(const TrivialQueue&) = delete;
    TrivialQueue& operator=(const TrivialQueue&) = delete;

private:
    std::unique_ptr<PacketQueue> queue_;
    std::atomic<bool> reading_{true};
    const int stop_ = ::eventfd(0, EFD_CLOEXEC);
    std::thread reader_;
};

} // namespace tervanquil::netfilter::testing

#pragma once

#include "Filter/Netfilter/PacketQueue.hpp"
#include "Filter/Netfilter/RuleInstaller.hpp"

#include "../tests/Netfilter/TestSockets.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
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
        reader_ = std::thread([this] {
            while (reading_) {
                if (!waitFor(queue_->fd(), POLLIN, 50)) continue;
                queue_->receive([&](const QueuedPacket& packet) {
                    queue_->verdict(packet.id, PacketVerdict::allow, packet.mark);
                });
            }
        });
    }
    ~TrivialQueue() {
        reading_ = false;
        if (reader_.joinable()) reader_.join();
    }
    TrivialQueue(const TrivialQueue&) = delete;
    TrivialQueue& operator=(const TrivialQueue&) = delete;

private:
    std::unique_ptr<PacketQueue> queue_;
    std::atomic<bool> reading_{true};
    std::thread reader_;
};

} // namespace tervanquil::netfilter::testing

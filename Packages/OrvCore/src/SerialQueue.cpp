/*
 * Runs submitted work one item at a time, in order, on one worker thread started by the
 * constructor. async only queues the work, while sync queues it and blocks until that item has
 * run. The destructor lets everything already queued run before it joins the worker.
 */
#include "OrvCore/SerialQueue.hpp"

#include <future>

namespace orv {

SerialQueue::SerialQueue() : worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard guard(lock_);
        pending_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialQueue::sync(std::function<void()> work) {
    std::promise<void> done;
    auto finished = done.get_future();
    // The lambda captures by reference, and sync's locals outlive it because sync waits on the
    // future before returning.
    async([&] {
        work();
        done.set_value();
    });
    finished.wait();
}

void SerialQueue::run() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) return;  // stopping, and everything has run
            work = std::move(pending_.front());
            pending_.pop_front();
        }
        work();
    }
}

}  // namespace orv

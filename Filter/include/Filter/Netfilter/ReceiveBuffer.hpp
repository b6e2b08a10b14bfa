#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace tervanquil::netfilter {

// Room that the kernel's messages are received into. Its bytes are not
// zeroed when it is made, as a vector's would be: a page of it becomes
// resident only once a message is written there, so a channel that is seldom
// or never read (a DNS slot nobody holds) costs address space, not memory,
// and one of small messages only the pages they fill.
class ReceiveBuffer {
public:
    ReceiveBuffer() = default;
    explicit ReceiveBuffer(std::size_t size) : bytes_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}

    char* data() { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    operator std::span<char>() { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
};

} // namespace tervanquil::netfilter

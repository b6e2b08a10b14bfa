// libFuzzer target for the frame decoder: whatever a peer sends must either
// decode or fail with FrameError, and what decodes must survive re-encoding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "PlatformKit/FrameCodec.hpp"

using namespace platformkit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (size >= FrameCodec::headerSize) {
        try {
            (void)FrameCodec::bodySize(input.first<FrameCodec::headerSize>());
        } catch (const FrameError&) {
        }
    }
    Message message;
    try {
        message = FrameCodec::decode(input);
    } catch (const FrameError&) {
        return 0;
    }
    if (FrameCodec::decode(FrameCodec::encode(message)) != message) std::abort();
    return 0;
}

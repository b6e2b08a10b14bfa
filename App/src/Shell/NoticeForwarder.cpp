/*
 * Passes decoded block notices on to the display callback given at construction, and answers every
 * prompt it is asked with an encoded default PromptReply instead of asking anyone.
 */
#include "TervanquilApp/Shell/NoticeForwarder.hpp"

#include "TervanquilCore/Engine/PromptRequest.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

namespace tervanquil {

NoticeForwarder::NoticeForwarder(std::function<void(BlockNotice)> show) : show_(std::move(show)) {}

void NoticeForwarder::ask(std::string, std::function<void(std::string)> reply) {
    std::string noAnswer;
    try {
        noAnswer = TervanquilIPC::encode(PromptReply{});
    } catch (...) {
        // Empty data reads as no answer too.
    }
    reply(std::move(noAnswer));
}

void NoticeForwarder::blocked(std::string notice) {
    BlockNotice decoded;
    try {
        decoded = TervanquilIPC::decode<BlockNotice>(notice);
    } catch (...) {
        // A notice that fails to decode is dropped and never shown half filled.
        return;
    }
    if (show_) show_(std::move(decoded));
}

} // namespace tervanquil

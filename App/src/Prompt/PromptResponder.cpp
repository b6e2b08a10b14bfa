#include "TervanquilApp/Prompt/PromptResponder.hpp"

#include <utility>

#include "TervanquilApp/Widgets/GuiThread.hpp"
#include "TervanquilCore/Engine/BlockNotice.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

namespace tervanquil {

PromptResponder::PromptResponder(PromptCenter& center) : receiver_(&center), center_(&center) {}

std::string PromptResponder::noAnswer() {
    try {
        return TervanquilIPC::encode(PromptReply{});
    } catch (...) {
        return {};
    }
}

void PromptResponder::ask(std::string request, std::function<void(std::string)> reply) {
    PromptRequest question;
    try {
        question = TervanquilIPC::decode<PromptRequest>(request);
    } catch (...) {
        if (reply) reply(noAnswer());
        return;
    }
    // Should the centre be gone, the reply is dropped unanswered, and the
    // connection answers for it without an answer.
    GuiThread::post(receiver_, [center = center_, question = std::move(question), reply = std::move(reply)]() mutable {
        if (center) center->enqueue(std::move(question), std::move(reply));
    });
}

void PromptResponder::blocked(std::string notice) {
    BlockNotice decoded;
    try {
        decoded = TervanquilIPC::decode<BlockNotice>(notice);
    } catch (...) {
        return;
    }
    GuiThread::post(receiver_, [center = center_, decoded = std::move(decoded)] {
        if (center) center->showBlockNotice(decoded);
    });
}

} // namespace tervanquil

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
    askWithdrawable(Question{std::move(request),
                             [reply = std::move(reply)](std::string answer) {
                                 if (reply) reply(std::move(answer));
                                 return true;
                             },
                             nullptr});
}

void PromptResponder::askWithdrawable(Question question) {
    PromptRequest decoded;
    try {
        decoded = TervanquilIPC::decode<PromptRequest>(question.request);
    } catch (...) {
        if (question.reply) question.reply(noAnswer());
        return;
    }
    // The question and its withdrawal reach the GUI thread in this order, so
    // the withdrawal finds the ticket the question was queued under.
    auto ticket = std::make_shared<std::uint64_t>(0);
    if (question.whenWithdrawn) {
        question.whenWithdrawn([receiver = receiver_, center = center_, ticket](bool answered) {
            GuiThread::post(receiver, [center, ticket, answered] {
                if (center) center->withdraw(*ticket, answered);
            });
        });
    }
    // Should the centre be gone, the reply is dropped unanswered, and the
    // connection answers for it without an answer.
    GuiThread::post(receiver_, [center = center_, decoded = std::move(decoded), reply = std::move(question.reply),
                                ticket]() mutable {
        if (center) *ticket = center->enqueueQuestion(std::move(decoded), std::move(reply));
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

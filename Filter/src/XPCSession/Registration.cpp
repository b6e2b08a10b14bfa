// The session's greeting and the two registrations through which the filter
// reaches back to the application.

#include "XPCSession/Session.hpp"

namespace tervanquil {

void FilterXPCService::Session::ping(const Call&, ArgumentOf<Op::ping>, AnswerTo<Op::ping> answer) {
    answer(std::string(pongPrefix) + std::to_string(shared_->options.processID()) + ", build " +
           shared_->parts->version);
}

// A question lets its answerer allow a connection for every user of the
// machine, so only the user at the machine (or root) may take the questions
// and the notices that go with them.
void FilterXPCService::Session::registerPromptHandler(const Call& call, ArgumentOf<Op::registerPromptHandler>,
                                                      AnswerTo<Op::registerPromptHandler> answer) {
    if (!shared_->options.mayRegister(call.peer.uid)) return answer(false);
    shared_->parts->prompter.attach(call.connection);
    answer(true);
}

void FilterXPCService::Session::registerNoticeHandler(const Call& call, ArgumentOf<Op::registerNoticeHandler>,
                                                      AnswerTo<Op::registerNoticeHandler> answer) {
    if (!shared_->options.mayRegister(call.peer.uid)) return answer(false);
    shared_->parts->notices.attach(call.connection);
    answer(true);
}

} // namespace tervanquil

#include "XPCSession/Session.hpp"

#include "Filter/CaptureControl.hpp"

#include <TervanquilCore/Model/StoreError.hpp>

namespace tervanquil {

void OneAtATime::enter(uid_t user, std::function<void()> start) {
    {
        std::lock_guard lock(mutex_);
        if (busy_) {
            auto& calls = waiting_[user];
            if (calls.empty()) turns_.push_back(user);
            calls.push_back(std::move(start));
            return;
        }
        busy_ = true;
    }
    start();
}

void OneAtATime::leave() {
    std::function<void()> next;
    {
        std::lock_guard lock(mutex_);
        if (turns_.empty()) {
            busy_ = false;
            return;
        }
        // The next user's first call; that user goes to the back of the
        // line if it has more.
        const uid_t user = turns_.front();
        turns_.pop_front();
        auto& calls = waiting_[user];
        next = std::move(calls.front());
        calls.pop_front();
        if (calls.empty()) waiting_.erase(user);
        else turns_.push_back(user);
    }
    next();
}

namespace {

constexpr std::string_view notAllowedToUnlock =
    "Not allowed: only an administrator or the user at this computer can unlock the filter.";
constexpr std::string_view notAllowedToUnlockWithoutSessionManager =
    "Not allowed: only an administrator or the user at this computer can unlock the filter, and no session "
    "manager says who is at this computer.";

} // namespace

XPCWire::FlagAndReason::Type Refusal::fromFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NotSaved& error) {
        return doneButNotSaved(error.what());
    } catch (const StoreError& error) {
        return because(error.what());
    } catch (...) {
    }
    return because(notDone);
}

template <class Operation>
void FilterXPCService::Session::serve(platformkit::Interface& interface, const Operation& operation,
                                      std::type_identity_t<Handler<Operation>> handler, Callers callers,
                                      std::type_identity_t<Negatives<typename Operation::Result>> negatives,
                                      std::type_identity_t<Gate<Operation>> gate) {
    const auto decodeAndHandle = [op = &operation, handler, negatives](Session& self, const Call& call,
                                                                       const Answer<Operation>& answer) {
        std::optional<typename Operation::Argument> argument;
        try {
            argument = op->decodeArgument(call.arguments);
        } catch (...) {
            // A caller may send anything; none of it is trusted to be well formed.
        }
        if (!argument) return answer(negatives.unreadable.value_or(negatives.failed));
        (self.*handler)(call, std::move(*argument), answer);
    };
    interface.method(
        std::string(operation.selector), operation.encodeReply(negatives.failed),
        [self = shared_from_this(), op = &operation, callers, negatives, gate,
         decodeAndHandle](Call call, platformkit::Reply reply) {
            const Answer<Operation> answer(*op, std::move(reply));
            // The caller is checked before anything of the call is looked at.
            const bool admitted = callers == Callers::anyone ||
                                  (callers == Callers::administrators && self->shared_->isAdministrator(call)) ||
                                  (callers == Callers::thoseWhoMayChangeTheFilter &&
                                   self->shared_->mayChangeTheFilter(call));
            if (!admitted) return answer(negatives.refused.value_or(negatives.failed));
            if (!gate) return decodeAndHandle(*self, call, answer);
            // A change the filter would refuse anyway costs no decoding.
            asio::co_spawn(self->shared_->executor, ((*self).*gate)(),
                           [self, call = std::move(call), answer, negatives, decodeAndHandle](
                               std::exception_ptr error, std::optional<typename Operation::Result> refused) {
                               if (error) return answer(negatives.failed);
                               if (refused) return answer(*refused);
                               decodeAndHandle(*self, call, answer);
                           });
        });
}

std::shared_ptr<const platformkit::Interface> FilterXPCService::Session::interface() {
    auto interface = std::make_shared<platformkit::Interface>();
    auto& i = *interface;
    using enum Callers;
    // The negative answers are the protocol's: NO, an empty list, absent or
    // a message. A caller who is not an administrator gets them for the
    // history and the captures (and sees so in the status); one who may not
    // change the filter for everyone gets them for every change.
    serve(i, Op::ping, &Session::ping, anyone, {.failed = ""});
    serve(i, Op::registerPromptHandler, &Session::registerPromptHandler, thoseWhoMayChangeTheFilter, {.failed = false});
    serve(i, Op::status, &Session::status, anyone, {.failed = std::nullopt});
    // A refused change says why, so that the caller can tell the user; where
    // no session manager runs, also why nobody is the user at this computer.
    const bool sessionManager = shared_->options.sessionManagerRuns();
    const Negatives<XPCWire::FlagAndReason::Type> changeRefused{
        .failed = Refusal::because(Refusal::notDone),
        .unreadable = Refusal::because(Refusal::unreadable),
        .refused = Refusal::because(sessionManager ? Refusal::notPermitted
                                                   : Refusal::notPermittedWithoutSessionManager)};
    auto historyRefused = changeRefused;
    historyRefused.refused = Refusal::because(Refusal::administratorsOnly);
    serve(i, Op::setMode, &Session::setMode, thoseWhoMayChangeTheFilter, changeRefused);
    serve(i, Op::setPolicy, &Session::setPolicy, thoseWhoMayChangeTheFilter, changeRefused);
    serve(i, Op::listRules, &Session::listRules, anyone, {.failed = std::nullopt});
    serve(i, Op::addRule, &Session::addRule, thoseWhoMayChangeTheFilter, changeRefused);
    serve(i, Op::updateRule, &Session::updateRule, thoseWhoMayChangeTheFilter, changeRefused);
    serve(i, Op::removeRule, &Session::removeRule, thoseWhoMayChangeTheFilter, changeRefused);
    serve(i, Op::setManagedRules, &Session::setManagedRules, thoseWhoMayChangeTheFilter, changeRefused,
          &Session::managedRulesLocked);
    serve(i, Op::recentHistory, &Session::recentHistory, administrators, {.failed = std::vector<ConnectionRecord>{}});
    serve(i, Op::clearHistory, &Session::clearHistory, administrators, historyRefused);
    serve(i, Op::appCounts, &Session::appCounts, administrators, {.failed = std::vector<AppCount>{}});
    serve(i, Op::setHistoryRetention, &Session::setHistoryRetention, administrators, historyRefused);
    // A request code goes only to those who could redeem the answer; anyone
    // else hears at once why the unlock would be refused.
    const std::string unlockRefused(sessionManager ? notAllowedToUnlock : notAllowedToUnlockWithoutSessionManager);
    serve(i, Op::unlockChallenge, &Session::unlockChallenge, thoseWhoMayChangeTheFilter,
          {.failed = "", .refused = unlockRefused});
    serve(i, Op::unlock, &Session::unlock, thoseWhoMayChangeTheFilter,
          {.failed = {false, ""},
           .unreadable = {{false, "The unlock code could not be read."}},
           .refused = {{false, unlockRefused}}});
    serve(i, Op::endUnlock, &Session::endUnlock, thoseWhoMayChangeTheFilter, {.failed = false});
    serve(i, Op::startCapture, &Session::startCapture, administrators,
          {.failed = {false, std::string(CaptureControl::unreadable)},
           .refused = {{false, std::string(CaptureControl::notAdministrator)}}});
    serve(i, Op::stopCapture, &Session::stopCapture, administrators, {.failed = false});
    serve(i, Op::captureStatus, &Session::captureStatus, administrators, {.failed = std::nullopt});
    serve(i, Op::captureFile, &Session::captureFile, administrators, {.failed = std::nullopt});
    serve(i, Op::registerNoticeHandler, &Session::registerNoticeHandler, thoseWhoMayChangeTheFilter,
          {.failed = false});
    return interface;
}

} // namespace tervanquil

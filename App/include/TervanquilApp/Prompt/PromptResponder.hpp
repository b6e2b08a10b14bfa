#pragma once

#include <functional>
#include <string>

#include <QPointer>

#include "TervanquilApp/Prompt/PromptCenter.hpp"
#include "TervanquilCore/Model/XPCProtocols.hpp"

namespace tervanquil {

// What the application exports to the filter for its questions and block
// notices. Its calls come on the filter connection's threads: it only decodes
// there and hands the rest to the prompt centre on the GUI thread. Made on
// the GUI thread, after the centre.
class PromptResponder final : public AppXPCProtocol {
public:
    explicit PromptResponder(PromptCenter& center);

    // An undecodable question is answered at once, with no answer, and never
    // shown; the filter then applies its fallback.
    void ask(std::string request, std::function<void(std::string)> reply) override;
    // The same, and a question the filter withdraws leaves the panel.
    void askWithdrawable(Question question) override;
    // An undecodable notice is dropped.
    void blocked(std::string notice) override;

    // The reply without an answer: {"appAbsent":false}.
    static std::string noAnswer();

private:
    // Made on the GUI thread; copied, never rebuilt, on the others.
    const QPointer<QObject> receiver_;
    const QPointer<PromptCenter> center_;
};

} // namespace tervanquil

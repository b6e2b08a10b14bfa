#pragma once

#include <functional>
#include <string>

#include "TervanquilCore/Engine/BlockNotice.hpp"
#include "TervanquilCore/Model/XPCProtocols.hpp"

namespace tervanquil {

// What the application exports to the filter until the prompt panel takes
// questions: block notices go to `show` on the GUI thread (the notice
// centre); a question is answered at once with no answer, so the filter
// applies its fallback rather than waiting out the time-out.
class NoticeForwarder final : public AppXPCProtocol {
public:
    explicit NoticeForwarder(std::function<void(BlockNotice)> show);

    void ask(std::string request, std::function<void(std::string)> reply) override;
    // An undecodable notice is dropped without a word.
    void blocked(std::string notice) override;

private:
    std::function<void(BlockNotice)> show_;
};

} // namespace tervanquil

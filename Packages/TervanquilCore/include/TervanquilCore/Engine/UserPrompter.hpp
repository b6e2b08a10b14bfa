#pragma once

#include "TervanquilCore/Engine/PromptRequest.hpp"

#include <asio/awaitable.hpp>

namespace tervanquil {

// Whoever puts the filter's questions to the user. The coordinator holds one
// and bounds each wait by the request's time-out; an implementation that
// finds no application to ask answers appAbsent without an answer. Never
// throws; several questions may be outstanding at once.
class UserPrompter {
public:
    virtual ~UserPrompter() = default;
    virtual asio::awaitable<PromptReply> ask(PromptRequest request) = 0;
};

} // namespace tervanquil

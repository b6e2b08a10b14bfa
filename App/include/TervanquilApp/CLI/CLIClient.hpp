#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilCore/Engine/FilterStatus.hpp"
#include "TervanquilCore/Engine/PromptPolicy.hpp"
#include "TervanquilCore/Model/FilterMode.hpp"
#include "TervanquilCore/Model/Rule.hpp"
#include "TervanquilCore/Model/UUID.hpp"
#include "TervanquilCore/Records/ConnectionRecord.hpp"

namespace tervanquil {

// The filter operations the command line uses, as the filter client offers
// them (refusals throw FilterClient::XPCError). The program serves them with
// the filter client; tests put a fake in its place, so every command's text
// can be checked without a filter.
class CLIClient {
public:
    using UnlockResult = FilterClient::UnlockResult;

    virtual ~CLIClient() = default;

    virtual asio::awaitable<std::string> ping() = 0;
    virtual asio::awaitable<FilterStatus> status() = 0;
    virtual asio::awaitable<std::vector<Rule>> rules() = 0;
    virtual asio::awaitable<std::vector<ConnectionRecord>> history(std::int64_t limit) = 0;
    // The flag is the filter's word on whether it did it.
    virtual asio::awaitable<bool> clearHistory() = 0;
    // Refusals throw the client's error with its text.
    virtual asio::awaitable<void> setMode(FilterMode mode) = 0;
    virtual asio::awaitable<void> setPolicy(PromptPolicy policy) = 0;
    virtual asio::awaitable<void> setManagedRules(std::vector<Rule> rules) = 0;
    virtual asio::awaitable<void> addRule(Rule rule) = 0;
    // False: no such rule, or refused.
    virtual asio::awaitable<bool> removeRule(UUID id) = 0;
    virtual asio::awaitable<std::string> unlockChallenge() = 0;
    virtual asio::awaitable<UnlockResult> unlock(std::string code) = 0;
    // The flag is the filter's word on whether it did it.
    virtual asio::awaitable<bool> endUnlock() = 0;
};

} // namespace tervanquil

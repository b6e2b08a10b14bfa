#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "TervanquilApp/CLI/CLIClient.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"

namespace tervanquil {

// The command line's filter: the application's filter client, made with no
// prompt handler so nothing is exported on its connection.
class CLIFilterClient final : public CLIClient {
public:
    CLIFilterClient(asio::any_io_executor executor, FilterClient::Options options);

    // The installed filter; in development mode (TERVANQUIL_DEV=1) one
    // running as this user, whose socket is in $TERVANQUIL_SOCKET_DIR when
    // that is set.
    static FilterClient::Options options();

    asio::awaitable<std::string> ping() override;
    asio::awaitable<FilterStatus> status() override;
    asio::awaitable<std::vector<Rule>> rules() override;
    asio::awaitable<std::vector<ConnectionRecord>> history(std::int64_t limit) override;
    asio::awaitable<bool> clearHistory() override;
    asio::awaitable<void> setMode(FilterMode mode) override;
    asio::awaitable<void> setPolicy(PromptPolicy policy) override;
    asio::awaitable<void> setManagedRules(std::vector<Rule> rules) override;
    asio::awaitable<void> addRule(Rule rule) override;
    asio::awaitable<bool> removeRule(UUID id) override;
    asio::awaitable<std::string> unlockChallenge() override;
    asio::awaitable<UnlockResult> unlock(std::string code) override;
    asio::awaitable<bool> endUnlock() override;

private:
    FilterClient client_;
};

} // namespace tervanquil

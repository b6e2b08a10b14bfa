/*
 * Adapts a FilterClient for command-line use. Each call is forwarded to the single wrapped
 * client_, and its awaited result is handed back unchanged, so these coroutines add no behaviour
 * of their own. options() builds the client's settings before construction. Dev mode is read from
 * the app identity, and only in that mode may the environment redirect the socket directory.
 */
#include "TervanquilApp/CLI/CLIFilterClient.hpp"

#include <cstdlib>

#include "TervanquilApp/Identity.hpp"

namespace tervanquil {

CLIFilterClient::CLIFilterClient(asio::any_io_executor executor, FilterClient::Options options)
    : client_(std::move(executor), nullptr, std::move(options)) {}

FilterClient::Options CLIFilterClient::options() {
    FilterClient::Options options;
    options.devMode = Identity::app().isDevMode();
    // Only in development mode: the installed program talks to the installed
    // filter and nothing else.
    if (options.devMode) {
        // Only an absolute path is taken. An unset, empty or relative value such as "tmp/sock"
        // leaves socketDirectory at its default.
        if (const char* directory = std::getenv("TERVANQUIL_SOCKET_DIR"); directory && directory[0] == '/') {
            options.socketDirectory = directory;
        }
    }
    return options;
}

// Each forwarder awaits inside its own coroutine, so an exception thrown by client_ reaches the
// caller's co_await.
asio::awaitable<std::string> CLIFilterClient::ping() { co_return co_await client_.ping(); }

asio::awaitable<FilterStatus> CLIFilterClient::status() { co_return co_await client_.status(); }

asio::awaitable<std::vector<Rule>> CLIFilterClient::rules() { co_return co_await client_.rules(); }

asio::awaitable<std::vector<ConnectionRecord>> CLIFilterClient::history(std::int64_t limit) {
    co_return co_await client_.history(limit);
}

asio::awaitable<bool> CLIFilterClient::clearHistory() { co_return co_await client_.clearHistory(); }

asio::awaitable<void> CLIFilterClient::setMode(FilterMode mode) { co_await client_.setMode(mode); }

asio::awaitable<void> CLIFilterClient::setPolicy(PromptPolicy policy) { co_await client_.setPolicy(policy); }

asio::awaitable<void> CLIFilterClient::setManagedRules(std::vector<Rule> rules) {
    co_await client_.setManagedRules(std::move(rules));
}

asio::awaitable<void> CLIFilterClient::addRule(Rule rule) { co_await client_.addRule(std::move(rule)); }

asio::awaitable<bool> CLIFilterClient::removeRule(UUID id) { co_return co_await client_.removeRule(id); }

asio::awaitable<std::string> CLIFilterClient::unlockChallenge() { co_return co_await client_.unlockChallenge(); }

asio::awaitable<CLIClient::UnlockResult> CLIFilterClient::unlock(std::string code) {
    co_return co_await client_.unlock(std::move(code));
}

asio::awaitable<bool> CLIFilterClient::endUnlock() { co_return co_await client_.endUnlock(); }

} // namespace tervanquil

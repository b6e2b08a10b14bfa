/*
 * Holds at most one connection to the app and sends block notices over it. attach() replaces the
 * held connection. detach() clears it only when it is still the one given, so a late detach of an
 * older connection leaves a newer one in place.
 */
#include "Filter/NoticeSender.hpp"

#include <TervanquilCore/Model/XPCOperations.hpp>

namespace tervanquil {

NoticeSender::NoticeSender() : current_(nullptr) {}

void NoticeSender::send(const BlockNotice& notice) const {
    auto connection = current_.value();
    // With no app attached the notice is dropped without encoding it.
    if (!connection) return;
    constexpr const auto& blocked = AppXPCOperations::blocked;
    platformkit::Values arguments;
    try {
        arguments = blocked.encodeArgument(notice);
    } catch (...) {
        // A notice that cannot be encoded is dropped: it is only news.
        return;
    }
    connection->send(std::string(blocked.selector), std::move(arguments));
}

void NoticeSender::attach(std::shared_ptr<platformkit::Connection> connection) {
    current_.setValue(std::move(connection));
}

void NoticeSender::detach(const std::shared_ptr<platformkit::Connection>& connection) {
    current_.withLock([&](auto& held) {
        // Compared under the lock, so a connection attached between the check and the reset is
        // never cleared.
        if (held == connection) held.reset();
    });
}

bool NoticeSender::isConnected() const { return current_.value() != nullptr; }

} // namespace tervanquil

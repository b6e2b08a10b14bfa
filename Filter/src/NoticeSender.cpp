#include "Filter/NoticeSender.hpp"

#include <TervanquilCore/Model/TervanquilIPC.hpp>
#include <TervanquilCore/Model/XPCProtocols.hpp>

namespace tervanquil {

NoticeSender::NoticeSender() : current_(nullptr) {}

void NoticeSender::send(const BlockNotice& notice) const {
    auto connection = current_.value();
    if (!connection) return;
    std::string text;
    try {
        text = TervanquilIPC::encode(notice);
    } catch (...) {
        return;
    }
    connection->send(std::string(AppXPCProtocol::blockedSelector), {platformkit::bytesOf(text)});
}

void NoticeSender::attach(std::shared_ptr<platformkit::Connection> connection) {
    current_.setValue(std::move(connection));
}

void NoticeSender::detach(const std::shared_ptr<platformkit::Connection>& connection) {
    current_.withLock([&](auto& held) {
        if (held == connection) held.reset();
    });
}

bool NoticeSender::isConnected() const { return current_.value() != nullptr; }

} // namespace tervanquil

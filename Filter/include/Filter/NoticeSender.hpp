#pragma once

#include <OrvCore/Locked.hpp>
#include <PlatformKit/Connection.hpp>
#include <TervanquilCore/Engine/BlockNotice.hpp>

#include <memory>

namespace tervanquil {

// Hands the coordinator's block notices to the application registered for
// them ("blocked:", a BlockNotice as JSON bytes), without waiting for
// anything; a notice nobody can take is dropped.
class NoticeSender {
public:
    NoticeSender();

    void send(const BlockNotice& notice) const;

    // The last registration wins; the connection it replaces stays open.
    void attach(std::shared_ptr<platformkit::Connection> connection);
    // Forgets the connection only if it is the registered one.
    void detach(const std::shared_ptr<platformkit::Connection>& connection);
    bool isConnected() const;

private:
    mutable orv::Locked<std::shared_ptr<platformkit::Connection>> current_;
};

} // namespace tervanquil

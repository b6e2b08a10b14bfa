#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include <asio/any_io_executor.hpp>

#include "TervanquilApp/Network/NetworkProbe.hpp"
#include "TervanquilCore/Model/ISODate.hpp"
#include "TervanquilCore/Network/NetworkInventory.hpp"
#include "TervanquilCore/Network/RouteInfo.hpp"

namespace tervanquil {

// The application's one copy of this computer's network setup, for the
// views. It gathers only when a view asks, reuses a reading that is at most
// a minute old, and never runs two gatherings at once. Lives on the GUI
// thread; the gathering itself runs elsewhere.
class NetworkModel : public QObject {
    Q_OBJECT
public:
    // Starts one gathering and calls `finished` once with its result, on any
    // thread. Tests hand in one they finish by hand.
    using Gatherer = std::function<void(std::function<void(NetworkSetup)> finished)>;
    // Looks up the route to a numeric address and calls `found` once, on any
    // thread.
    using RouteLookup =
        std::function<void(std::string address, std::function<void(std::optional<RouteInfo>)> found)>;

    // Works out the proxy for a destination under the proxy settings as they
    // are now (the gathered ones may be a minute old), running a proxy
    // auto-configuration script if one applies, and calls `found` once, on
    // any thread.
    using ProxyLookup = std::function<void(std::optional<std::string> host, std::optional<std::string> address,
                                           std::optional<std::int64_t> port,
                                           std::function<void(std::optional<ProxyChoice>)> found)>;

    struct Options {
        // With --demo-data: the demo inventory, nothing is gathered.
        bool demo = false;
        Gatherer gather;
        RouteLookup route;
        // Without one the choice is made from the settings alone: a script
        // is named and its answer left unknown.
        ProxyLookup proxy;
        std::function<Date()> now = [] { return currentDate(); };
    };

    // How old a reading may be for refreshIfNeeded() to keep it.
    static constexpr std::chrono::seconds maximumAge{60};

    // This computer's tools, run on `executor` (never the GUI thread).
    static Gatherer liveGatherer(asio::any_io_executor executor);
    static RouteLookup liveRouteLookup(asio::any_io_executor executor);
    static ProxyLookup liveProxyLookup(asio::any_io_executor executor);

    explicit NetworkModel(Options options, QObject* parent = nullptr);
    ~NetworkModel() override;

    const NetworkInventory& inventory() const { return inventory_; }
    // Sentences about sources that could not be read in the last gathering.
    const std::vector<std::string>& notes() const { return notes_; }
    // The last gathering was not allowed to list the packet filters.
    bool packetFiltersNeedRoot() const { return packetFiltersNeedRoot_; }
    // The last gathering could not list the services behind the setup.
    bool servicesNotListed() const { return servicesNotListed_; }
    bool loading() const { return loading_; }
    bool loaded() const { return loaded_; }

    // Gathers anew. `done` runs on the GUI thread once a gathering that ends
    // after this call has been stored: when one is already running it waits
    // for that one, so it is never handed the older inventory as new.
    void refresh(std::function<void()> done = {});
    // Keeps a reading at most a minute old; otherwise as refresh().
    void refreshIfNeeded(std::function<void()> done = {});
    // Whether refreshIfNeeded() would keep the current reading.
    bool isFresh() const;

    // The route to a numeric address; `found` runs on the GUI thread while
    // `receiver` exists. Without a lookup (demo mode) the route is absent.
    void route(const std::string& address, QObject* receiver, std::function<void(std::optional<RouteInfo>)> found);
    // The proxy for a destination under the settings read anew (in demo
    // mode, or without a lookup, the inventory's); `found` runs on the GUI
    // thread while `receiver` exists.
    void proxy(std::optional<std::string> host, std::optional<std::string> address, std::optional<std::int64_t> port,
               QObject* receiver, std::function<void(std::optional<ProxyChoice>)> found);

Q_SIGNALS:
    void inventoryChanged();
    void loadingChanged(bool loading);
    void loadedChanged(bool loaded);

private:
    void store(NetworkSetup setup);
    void setLoading(bool loading);
    void setLoaded();

    Options options_;
    NetworkInventory inventory_;
    std::vector<std::string> notes_;
    bool packetFiltersNeedRoot_ = false;
    bool servicesNotListed_ = false;
    bool loading_ = false;
    bool loaded_ = false;
    std::vector<std::function<void()>> waiting_;
};

} // namespace tervanquil

/*
 * Holds the last reading of the network setup and answers route and proxy questions through
 * pluggable functions, with each answer delivered through GuiThread::post. The three live
 * factories spawn NetworkProbe coroutines on an asio executor. Each keeps its Sources alive in a
 * shared pointer captured by both the coroutine and its completion handler. refresh queues
 * callbacks in waiting_ while a gathering runs, then stores the result and runs them all. store,
 * setLoading and setLoaded emit signals only when a value changes. Demo mode and missing functions
 * answer at once from demo data or the held inventory.
 */
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <QPointer>

#include <asio/co_spawn.hpp>

#include "TervanquilApp/Widgets/GuiThread.hpp"
#include "TervanquilCore/Engine/DemoData.hpp"

namespace tervanquil {

NetworkModel::Gatherer NetworkModel::liveGatherer(asio::any_io_executor executor) {
    return [executor](std::function<void(NetworkSetup)> finished) {
        // The coroutine reads *sources, and the completion handler holds the pointer as well, so
        // the sources outlive the whole gathering.
        auto sources = std::make_shared<NetworkProbe::Sources>(NetworkProbe::Sources::live());
        asio::co_spawn(
            executor, [sources]() { return NetworkProbe::gather(*sources); },
            [sources, finished = std::move(finished)](std::exception_ptr failure, NetworkSetup setup) {
                // The probe fails soft; should it throw all the same, the
                // reading is empty and says so rather than never ending.
                if (failure) {
                    setup = NetworkSetup{};
                    setup.notes.push_back("The network setup could not be read.");
                }
                finished(std::move(setup));
            });
    };
}

NetworkModel::RouteLookup NetworkModel::liveRouteLookup(asio::any_io_executor executor) {
    return [executor](std::string address, std::function<void(std::optional<RouteInfo>)> found) {
        auto sources = std::make_shared<NetworkProbe::Sources>(NetworkProbe::Sources::live());
        asio::co_spawn(
            executor, [sources, address = std::move(address)]() { return NetworkProbe::route(*sources, address); },
            [sources, found = std::move(found)](std::exception_ptr failure, std::optional<RouteInfo> route) {
                // A thrown exception is reported as no route, the same answer as a probe that
                // finds none.
                found(failure ? std::nullopt : std::move(route));
            });
    };
}

NetworkModel::ProxyLookup NetworkModel::liveProxyLookup(asio::any_io_executor executor) {
    return [executor](std::optional<std::string> host, std::optional<std::string> address,
                      std::optional<std::int64_t> port, std::function<void(std::optional<ProxyChoice>)> found) {
        auto sources = std::make_shared<NetworkProbe::Sources>(NetworkProbe::Sources::live());
        asio::co_spawn(
            executor,
            [sources, host = std::move(host), address = std::move(address), port]() {
                return NetworkProbe::proxyChoiceNow(*sources, host, address, port);
            },
            [sources, found = std::move(found)](std::exception_ptr failure, std::optional<ProxyChoice> choice) {
                found(failure ? std::nullopt : std::move(choice));
            });
    };
}

NetworkModel::NetworkModel(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
    // The timestamp starts at construction time, but isFresh stays false until loaded_ is set.
    inventory_.gathered = options_.now();
}

NetworkModel::~NetworkModel() = default;

bool NetworkModel::isFresh() const {
    // Fresh means read at least once and no older than maximumAge; a reading exactly maximumAge
    // old still counts.
    return loaded_ && options_.now() - inventory_.gathered <= maximumAge;
}

void NetworkModel::refresh(std::function<void()> done) {
    // In demo mode the data is stored at once and done runs before the return. It is never queued,
    // and loading_ is never set.
    if (options_.demo) {
        NetworkSetup setup;
        setup.inventory = DemoData::inventory();
        store(std::move(setup));
        setLoaded();
        if (done) done();
        return;
    }
    if (done) waiting_.push_back(std::move(done));
    // A call made during a gathering only adds its callback, and every queued callback runs when
    // that gathering ends.
    if (loading_) return;
    if (!options_.gather) {
        // Nothing to gather with: an empty reading, so the views leave
        // "Reading…" rather than wait for ever.
        store(NetworkSetup{.inventory = {}, .notes = {"The network setup cannot be read here."}});
        setLoaded();
        for (auto& callback : std::exchange(waiting_, {})) callback();
        return;
    }
    setLoading(true);
    // Made here, on the GUI thread: the gathering ends on another one, where
    // this model must not be looked at.
    const QPointer<QObject> receiver(this);
    // The gather callback uses `this` only inside the task posted with receiver; nothing on the
    // gathering thread reads the model.
    options_.gather([this, receiver](NetworkSetup setup) {
        GuiThread::post(receiver, [this, setup = std::move(setup)]() mutable {
            store(std::move(setup));
            setLoading(false);
            setLoaded();
            // Callbacks may start the next gathering; they see this one done.
            for (auto& callback : std::exchange(waiting_, {})) callback();
        });
    });
}

void NetworkModel::refreshIfNeeded(std::function<void()> done) {
    // A running gathering is joined only when the reading held is too old:
    // a fresh one is good enough and is never made to wait.
    if (isFresh()) {
        if (done) done();
        return;
    }
    refresh(std::move(done));
}

void NetworkModel::route(const std::string& address, QObject* receiver,
                         std::function<void(std::optional<RouteInfo>)> found) {
    if (options_.demo || !options_.route) {
        // Even with nothing to ask, the answer goes through GuiThread::post like a live one rather
        // than calling found directly.
        GuiThread::post(receiver, [found = std::move(found)] { found(std::nullopt); });
        return;
    }
    options_.route(address, [receiver = QPointer<QObject>(receiver), found = std::move(found)](
                                std::optional<RouteInfo> route) mutable {
        GuiThread::post(receiver, [found = std::move(found), route = std::move(route)] { found(route); });
    });
}

void NetworkModel::proxy(std::optional<std::string> host, std::optional<std::string> address,
                         std::optional<std::int64_t> port, QObject* receiver,
                         std::function<void(std::optional<ProxyChoice>)> found) {
    if (options_.demo || !options_.proxy) {
        // Without a live lookup, the proxy choice is worked out from the proxy settings in the
        // held inventory.
        auto choice = NetworkProbe::proxyChoice(inventory_.proxy, host, address, port);
        GuiThread::post(receiver, [found = std::move(found), choice = std::move(choice)] { found(choice); });
        return;
    }
    options_.proxy(std::move(host), std::move(address), port,
                   [receiver = QPointer<QObject>(receiver), found = std::move(found)](
                       std::optional<ProxyChoice> choice) mutable {
                       GuiThread::post(receiver, [found = std::move(found), choice = std::move(choice)] { found(choice); });
                   });
}

void NetworkModel::store(NetworkSetup setup) {
    // An identical reading returns early, so no inventoryChanged is emitted and the views do not
    // rebuild their tables.
    if (setup.inventory == inventory_ && setup.notes == notes_ &&
        setup.packetFiltersNeedRoot == packetFiltersNeedRoot_ && setup.servicesNotListed == servicesNotListed_) {
        return;
    }
    inventory_ = std::move(setup.inventory);
    notes_ = std::move(setup.notes);
    packetFiltersNeedRoot_ = setup.packetFiltersNeedRoot;
    servicesNotListed_ = setup.servicesNotListed;
    Q_EMIT inventoryChanged();
}

void NetworkModel::setLoading(bool loading) {
    if (loading_ == loading) return;
    loading_ = loading;
    Q_EMIT loadingChanged(loading_);
}

void NetworkModel::setLoaded() {
    if (loaded_) return;
    loaded_ = true;
    Q_EMIT loadedChanged(true);
}

} // namespace tervanquil

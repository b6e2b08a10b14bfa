/*
 * Keeps the path stages of one connection record current for a view. Setting a record, or showing
 * the view, starts a run after a single-shot pause. The run asks the network model to refresh,
 * looks up the route to the destination address, then picks a proxy and builds the stages with
 * PathBuilder. Every run has a number, and cancel raises it, so a callback from an older run sees
 * the mismatch and drops its result. Hiding the view or clearing the record cancels, and
 * stagesChanged is emitted only when the stages really differ.
 */
#include "TervanquilApp/NetworkViews/PathData.hpp"

#include <utility>

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "TervanquilApp/Network/NetworkProbe.hpp"
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"

namespace tervanquil {

PathData::PathData(NetworkModel& network, QWidget* view) : PathData(network, view, Options{}) {}

PathData::PathData(NetworkModel& network, QWidget* view, Options options)
    : QObject(view), network_(network), view_(view), options_(std::move(options)), pause_(new QTimer(this)) {
    pause_->setSingleShot(true);
    pause_->setInterval(options_.pause);
    // The timeout takes the current run number; cancel stops the timer, so a timeout can only
    // belong to the latest start.
    connect(pause_, &QTimer::timeout, this, [this] { lookUp(run_); });
    if (view_) view_->installEventFilter(this);
}

PathData::~PathData() = default;

void PathData::setRecord(const ConnectionRecord& record) {
    // A record with the stored id is ignored even if its other fields differ, so a run under way
    // is not restarted.
    if (record_ && record_->id() == record.id()) return;
    record_ = record;
    start();
}

void PathData::clearRecord() {
    // Cancelling first makes any callback still pending drop its result before the stages are
    // emptied.
    cancel();
    record_.reset();
    setStages({});
}

bool PathData::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_) {
        // Appearing anew works the path out anew; leaving stops the work.
        if (event->type() == QEvent::Show && record_) start();
        else if (event->type() == QEvent::Hide) cancel();
    }
    // Events are only watched, never swallowed.
    return QObject::eventFilter(watched, event);
}

void PathData::start() {
    cancel();
    // Old stages go at once, so a stale path is not shown while the pause runs.
    setStages({});
    // Off screen nothing is looked up; showing the view starts again.
    if (!record_ || (view_ && !view_->isVisible())) return;
    pause_->start();
}

void PathData::cancel() {
    // Every callback compares its captured number with this one, so raising it invalidates all of
    // them.
    ++run_;
    pause_->stop();
}

void PathData::lookUp(std::uint64_t run) {
    if (run != run_ || !record_) return;
    // The guard pointer tells whether this object still exists when the model calls back.
    network_.refreshIfNeeded([this, self = QPointer<PathData>(this), run] {
        if (!self || run != run_ || !record_) return;
        const auto& address = record_->flow.destination.address;
        // With no destination address there is nothing to route, and the stages are built without
        // a route.
        if (!address) {
            finish(run, std::nullopt);
            return;
        }
        network_.route(*address, this, [this, run](std::optional<RouteInfo> route) { finish(run, std::move(route)); });
    });
}

void PathData::finish(std::uint64_t run, std::optional<RouteInfo> route) {
    // Route answers can arrive after a cancel or a new record; those are dropped here.
    if (run != run_ || !record_) return;
    const auto& destination = record_->flow.destination;
    // A proxy function given in the options answers at once from the inventory's proxy settings.
    if (options_.proxy) {
        const auto& inventory = network_.inventory();
        const auto proxy = options_.proxy(inventory.proxy, destination.host, destination.address, destination.port);
        setStages(PathBuilder::build(*record_, inventory, route, proxy));
        return;
    }
    // A proxy auto-configuration script can take seconds: the model runs it
    // off the GUI thread and the stages follow its answer.
    network_.proxy(destination.host, destination.address, destination.port, this,
                   [this, run, route = std::move(route)](std::optional<ProxyChoice> proxy) {
                       if (run != run_ || !record_) return;
                       setStages(PathBuilder::build(*record_, network_.inventory(), route, proxy));
                   });
}

void PathData::setStages(std::vector<PathStage> stages) {
    // Equal stages emit nothing, so clearing twice signals once.
    if (stages == stages_) return;
    stages_ = std::move(stages);
    Q_EMIT stagesChanged(stages_);
}

} // namespace tervanquil

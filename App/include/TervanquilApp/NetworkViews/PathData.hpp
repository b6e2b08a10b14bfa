#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "TervanquilCore/Model/ConnectionRecord.hpp"
#include "TervanquilCore/Network/PathBuilder.hpp"
#include "TervanquilCore/Network/ProxyConfiguration.hpp"

class QTimer;
class QWidget;

namespace tervanquil {

class NetworkModel;

// Works out the path of one connection record, stage by stage, for a view
// of the caller's choice: a short pause (so records passed over quickly
// start no lookup), a reading of the network setup at most a minute old, the
// route to the destination's address and the proxy for its host. Stages are
// empty while nothing has been worked out for the current record; the stages
// of an earlier record never replace those of a later one.
class PathData : public QObject {
    Q_OBJECT
public:
    using ProxyLookup = std::function<std::optional<ProxyChoice>(
        const ProxyConfiguration& proxy, const std::optional<std::string>& host,
        const std::optional<std::string>& address, std::optional<std::int64_t> port)>;

    struct Options {
        std::chrono::milliseconds pause{150};
        ProxyLookup proxy; // the network model's lookup when none
    };

    // While `view` is hidden nothing is worked out; it starts again when the
    // view is shown. The view owns this object.
    PathData(NetworkModel& network, QWidget* view);
    PathData(NetworkModel& network, QWidget* view, Options options);
    ~PathData() override;

    // A record with the same flow identifier as the current one starts
    // nothing and keeps the stages.
    void setRecord(const ConnectionRecord& record);
    // No record: the work for the earlier one stops and the stages empty.
    void clearRecord();

    const std::vector<PathStage>& stages() const { return stages_; }
    const std::optional<ConnectionRecord>& record() const { return record_; }

Q_SIGNALS:
    void stagesChanged(const std::vector<PathStage>& stages);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void start();
    void cancel();
    void lookUp(std::uint64_t run);
    void finish(std::uint64_t run, std::optional<RouteInfo> route);
    void setStages(std::vector<PathStage> stages);

    NetworkModel& network_;
    QWidget* view_;
    Options options_;
    QTimer* pause_;
    std::optional<ConnectionRecord> record_;
    std::vector<PathStage> stages_;
    // Every start and cancel counts up; an answer for an older run is dropped.
    std::uint64_t run_ = 0;
};

} // namespace tervanquil

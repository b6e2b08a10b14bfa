#pragma once

#include <QWidget>
#include <vector>

#include "TervanquilCore/Model/ConnectionRecord.hpp"
#include "TervanquilCore/Network/PathBuilder.hpp"

class QLabel;
class QVBoxLayout;

namespace tervanquil {

namespace PathStages {

inline constexpr const char* notKnownYet = "not known yet: the network setup has not been read";

// The six stages of a record's path as far as they can be told without the
// network probe: the application and the destination from the record, and
// DNS, proxy, content filters and route marked as not known yet.
std::vector<PathStage> withoutNetworkProbe(const ConnectionRecord& record);

// "App › DNS › Proxy › …" with each stage's status.
QString summary(const std::vector<PathStage>& stages);

} // namespace PathStages

// The stages one under the other: title, then each line (plain text).
class PathChainView : public QWidget {
    Q_OBJECT
public:
    explicit PathChainView(QWidget* parent = nullptr);
    void setStages(const std::vector<PathStage>& stages);

private:
    QVBoxLayout* layout_;
};

} // namespace tervanquil

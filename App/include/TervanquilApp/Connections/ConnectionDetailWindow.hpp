#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QWidget>

#include "TervanquilApp/Connections/ConnectionExporter.hpp"
#include "TervanquilCore/Model/ConnectionRecord.hpp"

class QCheckBox;
class QGridLayout;
class QLabel;
class QWidget;

namespace tervanquil {

class FilterModel;
class ApplicationIcons;
class NetworkModel;
class PathData;
class ViewPreferences;
struct PathStage;

// The window of one recorded connection: who connected where, the decision
// and the rule behind it (following the model's rules while open), the full
// details on request, the path as far as it is known, a copy of everything as
// text, rules made from the connection, and an export of this one record.
// The shell registers it as the "connection" window, 720 × 520.
class ConnectionDetailWindow : public QWidget {
    Q_OBJECT
public:
    struct Options {
        ViewPreferences* preferences = nullptr; // the shared ones when none
        ConnectionExporter::Context exporting;   // its model and network are set by the window
        // The network setup the path is worked out against; without one
        // the path says what is not known yet.
        NetworkModel* network = nullptr;
        // Where the header's icon comes from; the desktop's entries when none.
        ApplicationIcons* icons = nullptr;
    };

    using Row = std::pair<QString, QString>;

    ConnectionDetailWindow(ConnectionRecord record, FilterModel& model, QWidget* parent = nullptr);
    ConnectionDetailWindow(ConnectionRecord record, FilterModel& model, Options options, QWidget* parent = nullptr);

    const ConnectionRecord& record() const { return record_; }
    const std::optional<QString>& message() const { return message_; }
    std::vector<Row> decisionRows() const;

    // The text "Copy Everything as Text" puts on the clipboard.
    static QString copyText(const ConnectionRecord& record, const std::vector<PathStage>& stages,
                            const TimeZone& timeZone);
    void copyEverything();
    void exportRecord();

private:
    void setMessage(const QString& message);
    void rebuildDecision();
    void applyDetailsPreference();

    ConnectionRecord record_;
    FilterModel& model_;
    Options options_;
    ViewPreferences& preferences_;
    std::optional<QString> message_;
    QLabel* messageLabel_ = nullptr;
    QGridLayout* decisionGrid_ = nullptr;
    QCheckBox* detailsToggle_ = nullptr;
    QWidget* details_ = nullptr;
    PathData* path_ = nullptr;
};

} // namespace tervanquil

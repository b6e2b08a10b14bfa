#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QString>
#include <QWidget>

#include <asio/any_io_executor.hpp>

#include "TervanquilApp/Connections/ConnectionExporter.hpp"
#include "TervanquilCore/Model/ConnectionRecord.hpp"
#include "TervanquilCore/Records/HeldList.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QSplitter;
class QStackedWidget;
class QTableView;
class QToolButton;
class QHBoxLayout;

namespace tervanquil {

class ConnectionsTableModel;
class FilterModel;
class NetworkModel;
class PathChain;
class PathData;
class PathSummary;
struct PathStage;
class ResultCard;
class UIRequests;
class ViewPreferences;

// The Connections section: the live table of the filter model's records,
// narrowed by a filter expression, holding still while the user reads (a row
// selected, scrolled away from the top, or paused) with a button that counts
// what waits, and a pane below that explains the selected connection.
class ConnectionsView : public QWidget {
    Q_OBJECT
public:
    struct Options {
        // "--select-first": select the first record of the first history.
        bool selectFirst = false;
        // Opens a record in its own "connection" window.
        std::function<void(const ConnectionRecord&)> openWindow;
        ViewPreferences* preferences = nullptr; // the shared ones when none
        UIRequests* requests = nullptr;         // the shared ones when none
        ConnectionExporter::Context exporting;   // its model and network are set by the view
        // Where the filter's calls run (the capture file is fetched there).
        asio::any_io_executor executor;
        // The save dialog for a finished capture; nothing when cancelled.
        std::function<std::optional<QString>(QWidget* parent, const QString& suggestedName)> chooseCaptureFile;
        // The network setup the path is worked out against; without one
        // the path says what is not known yet.
        NetworkModel* network = nullptr;
    };

    ConnectionsView(FilterModel& model, Options options, QWidget* parent = nullptr);
    ~ConnectionsView() override;

    // What the view shows and holds; for the window's other parts and tests.
    const HeldList<ConnectionRecord>& held() const { return held_; }
    std::vector<ConnectionRecord> records() const;
    const std::set<UUID>& selection() const { return selection_; }
    std::optional<ConnectionRecord> selectedRecord() const;
    QString expression() const;
    void setExpression(const QString& expression);
    void setSelection(const std::set<UUID>& ids);
    ConnectionsTableModel& tableModel() const { return *table_; }

    // The row menu for a given set of row identifiers; none when it would be
    // empty. The caller owns the menu.
    std::unique_ptr<QMenu> rowMenu(const std::set<UUID>& ids);
    // Double-click: opens the first five chosen records, in table order.
    void openChosen(const std::set<UUID>& ids);
    void exportShown();
    void saveCapture();

    // The table as the section shows it, without the section's wiring.
    static QTableView* makeTableView(ConnectionsTableModel& model, QWidget* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeFilterBar();
    QWidget* makeTable();
    QWidget* makeDetailPane();

    void offerHistory(bool catchUp);
    void historyChanged();
    void selectFirstIfDue();
    void setAtTop(bool atTop);
    void tableSelectionChanged();
    void syncTableSelection();
    void updateChrome();
    void updateDetail();
    void updateCaptureMenu();
    void showCaptureMessage();
    void applyDetailsPreference();
    // The pane's height: tall with details shown for a chosen connection,
    // compact otherwise.
    void fitDetailPane();
    void showPathStages(const std::vector<PathStage>& stages);
    void replaceReportButton();
    std::vector<ConnectionRecord> chosen(const std::set<UUID>& ids) const;

    FilterModel& model_;
    Options options_;
    ViewPreferences& preferences_;
    UIRequests& requests_;
    HeldList<ConnectionRecord> held_;
    std::set<UUID> selection_;
    // The selection as the table's last mouse press found it.
    std::set<UUID> selectionAtPress_;
    bool didAutoSelect_ = false;
    bool exporting_ = false;
    bool applyingRows_ = false;

    ConnectionsTableModel* table_;
    QLineEdit* filterField_ = nullptr;
    QToolButton* helpButton_ = nullptr;
    QLabel* filterStatus_ = nullptr;
    QPushButton* newerButton_ = nullptr;
    QCheckBox* liveToggle_ = nullptr;
    QPushButton* pauseButton_ = nullptr;
    QToolButton* presetsButton_ = nullptr;
    QMenu* presetsMenu_ = nullptr;
    QPushButton* exportButton_ = nullptr;
    QToolButton* captureButton_ = nullptr;
    QPushButton* reportButton_ = nullptr;
    QHBoxLayout* trailingLayout_ = nullptr;
    QTableView* tableView_ = nullptr;
    QLabel* emptyText_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QStackedWidget* detailStack_ = nullptr;
    ResultCard* detailCard_ = nullptr;
    QLabel* detailVerdict_ = nullptr;
    QLabel* detailTitle_ = nullptr;
    QLabel* detailNote_ = nullptr;
    QCheckBox* detailsToggle_ = nullptr;
    QLabel* pathWaiting_ = nullptr;
    PathSummary* pathSummary_ = nullptr;
    QScrollArea* pathScroll_ = nullptr;
    std::optional<bool> paneExpanded_;
    PathChain* pathChain_ = nullptr;
    PathData* path_ = nullptr;
    QWidget* helpPopup_ = nullptr;
    QMessageBox* captureAlert_ = nullptr;
    std::optional<QString> localCaptureMessage_;
};

} // namespace tervanquil

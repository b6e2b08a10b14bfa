#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QString>

#include "TervanquilCore/Model/ConnectionRecord.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace tervanquil {

class FilterModel;
struct NetworkSetup;
struct ReportInput;
struct ReportOptions;

// The sheet in which the user sets up the PDF network report (title, for
// whom, which sections, how many connection rows), picks the file, and waits
// while the report is made. Gathering the network setup and rendering run
// off the GUI thread; the fields and Cancel stay usable meanwhile, and the
// options are read once the setup is in. Closing the sheet cancels the
// report: nothing is written after that.
class ReportSheet : public QDialog {
    Q_OBJECT
public:
    // The file dialog and the messages of a report, so tests need none.
    class Dialogs {
    public:
        virtual ~Dialogs() = default;
        // The save dialog: the path to write, its ".pdf" settled before any
        // question about replacing a file; nothing when cancelled.
        virtual std::optional<QString> chooseFile(QWidget* parent, const QString& suggestedName) = 0;
        virtual void showFailure(QWidget* parent, const QString& message, const QString& detail) = 0;
        // Shows the written file in the file manager.
        virtual void reveal(const QString& path) = 0;
    };
    // The desktop's file dialog and message boxes.
    static Dialogs& desktopDialogs();

    struct Hooks {
        // This computer's network setup, gathered anew. Called off the GUI
        // thread and may take seconds. Nothing (or no hook): the report
        // leaves its setup section out.
        std::function<std::optional<NetworkSetup>()> setup;
        // Called off the GUI thread; ReportPDF::render when not set.
        std::function<std::string(const ReportInput&, const ReportOptions&)> render;
        std::function<Date()> clock;
        Dialogs* dialogs = nullptr; // desktopDialogs() when none
    };

    // `records`: the connections reported on, in their order; `filter`: the
    // expression that chose them, empty for none.
    ReportSheet(std::vector<ConnectionRecord> records, QString filter, FilterModel& model, Hooks hooks,
                QWidget* parent = nullptr);
    ~ReportSheet() override;

    // The choices as the form shows them now.
    ReportOptions options() const;
    // From the moment a file is chosen until the report is written or failed.
    bool working() const { return static_cast<bool>(job_); }

    // The title, a space, the UTC date (YYYY-MM-DD) and ".pdf"; a "/" in the
    // title would name a folder, so it becomes "-".
    static QString suggestedName(const QString& title, Date now);
    // The path with ".pdf" added unless it ends so already (in any case).
    static QString withPDFExtension(const QString& path);

    // Closing the sheet any way but by a written report cancels the report.
    void done(int result) override;

public Q_SLOTS:
    // Asks for the file and starts making the report; nothing while one is
    // being made.
    void create();

private:
    struct Job;

    void build();
    void setWorking(bool working, const QString& stage = {});
    void cancel();
    void makeReport(const std::shared_ptr<Job>& job, std::optional<NetworkSetup> setup);
    void finish(const std::shared_ptr<Job>& job, const std::optional<QString>& failure);
    Date now() const;
    Dialogs& dialogs() const;

    std::vector<ConnectionRecord> records_;
    QString filter_;
    FilterModel& model_;
    Hooks hooks_;
    std::shared_ptr<Job> job_;

    QLineEdit* title_ = nullptr;
    QLineEdit* preparedFor_ = nullptr;
    QCheckBox* includeSetup_ = nullptr;
    QCheckBox* includeRules_ = nullptr;
    QCheckBox* includeApplications_ = nullptr;
    QCheckBox* includeConnections_ = nullptr;
    QSpinBox* maxConnections_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* stage_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* create_ = nullptr;
};

// Opens a new sheet window-modally over `parent`; it deletes itself when
// closed and then calls `closed`.
ReportSheet* openReportSheet(QWidget* parent, std::vector<ConnectionRecord> records, QString filter,
                             FilterModel& model, ReportSheet::Hooks hooks, std::function<void()> closed = {});

} // namespace tervanquil

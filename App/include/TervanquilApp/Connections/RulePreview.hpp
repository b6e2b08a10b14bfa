#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QDialog>
#include <QString>

#include <asio/any_io_executor.hpp>

#include "TervanquilCore/Model/Rule.hpp"
#include "TervanquilCore/Model/RuleSimulation.hpp"

class QButtonGroup;
class QLabel;
class QPushButton;
class QTableWidget;
class QWidget;

namespace tervanquil {

class FilterModel;

// The "Preview Rules" sheet: replays the recorded connections against the
// current rules or a rule file, in a mode the user picks, and shows what would
// have been denied or asked about. Changes nothing in the filter.
class PreviewSheet : public QDialog {
    Q_OBJECT
public:
    enum class Source { mine, file };
    enum class TryMode { ask, blockList, block };

    struct Options {
        // Where the filter's history call runs.
        asio::any_io_executor executor;
        // "--run-preview": replay as soon as the sheet is shown.
        bool runOnShow = false;
        // The open dialog for a rule file; nothing when cancelled.
        std::function<std::optional<QString>(QWidget* parent)> chooseFile;
        std::function<Date()> clock;
    };

    // A rule file larger than this is refused unread.
    static constexpr qint64 maxRuleFileBytes = 16 * 1024 * 1024;
    // The newest records replayed per run.
    static constexpr std::int64_t historyLimit = 5000;

    PreviewSheet(FilterModel& model, Options options, QWidget* parent = nullptr);

    Source source() const { return source_; }
    void setSource(Source source);
    TryMode mode() const { return mode_; }
    void setMode(TryMode mode);

    void chooseFile();
    // Reads a chosen rule file (and a profile's start mode).
    void loadFile(const QString& path);
    void run();

    const std::vector<Rule>& fileRules() const { return fileRules_; }
    const std::optional<QString>& message() const { return message_; }
    const std::optional<SimulationResult>& result() const { return result_; }
    bool running() const { return running_; }
    // The summary sentence, or the history's read error.
    QString summaryText() const;

Q_SIGNALS:
    void replayed();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void finish(std::vector<ConnectionRecord> history);
    void fail(const QString& reason);
    void updateControls();
    void showResult();

    FilterModel& model_;
    Options options_;
    Source source_ = Source::mine;
    TryMode mode_ = TryMode::blockList;
    std::optional<QString> fileName_;
    std::vector<Rule> fileRules_;
    std::optional<QString> message_;
    std::optional<SimulationResult> result_;
    std::optional<QString> historyError_;
    QString span_;
    bool running_ = false;
    std::vector<Rule> replayRules_;
    FilterMode replayMode_;

    QButtonGroup* sources_;
    QButtonGroup* modes_;
    QWidget* fileRow_ = nullptr;
    QLabel* fileLabel_ = nullptr;
    QLabel* explanation_ = nullptr;
    QPushButton* runButton_ = nullptr;
    QLabel* messageLabel_ = nullptr;
    QWidget* resultArea_ = nullptr;
    QLabel* summary_ = nullptr;
    QLabel* noneAffected_ = nullptr;
    QTableWidget* table_ = nullptr;
};

// The rules section's preview action: opens the sheet window-modal over
// `parent` and lets it delete itself when closed.
void openRulePreview(QWidget* parent, FilterModel& model, PreviewSheet::Options options);

} // namespace tervanquil

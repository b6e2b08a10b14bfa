/*
 * Runs a dialog that replays recorded connections against a chosen rule set and filter mode and
 * lists the applications that would have been denied or asked about, without changing anything.
 * The user picks the rules, the model's own or those parsed from a chosen file (whose profile
 * start mode can preselect the mode), then a mode; run() snapshots both, gets the history from the
 * model or through the executor, and finish() or fail() records the outcome. updateControls() and
 * showResult() redraw everything from the member fields, so each step that changes them calls one
 * or both afterwards.
 */
#include "TervanquilApp/Connections/RulePreview.hpp"

#include <algorithm>
#include <type_traits>

#include <QButtonGroup>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QShowEvent>
#include <QTableWidget>
#include <QVBoxLayout>

#include "TervanquilApp/Connections/ConnectionTexts.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Widgets/GuiThread.hpp"
#include "TervanquilApp/Styling/ShownText.hpp"
#include "TervanquilApp/Styling/Styling.hpp"
#include "TervanquilCore/Engine/ManagedPolicy.hpp"
#include "TervanquilCore/Engine/RuleSet.hpp"
#include "TervanquilCore/Network/PropertyList.hpp"

namespace tervanquil {

namespace {

// Maps the dialog's mode choice to the engine's filter mode; a value outside the three enumerators
// falls back to block list.
FilterMode filterMode(PreviewSheet::TryMode mode) {
    switch (mode) {
    case PreviewSheet::TryMode::ask: return FilterMode::ask();
    case PreviewSheet::TryMode::blockList: return FilterMode::blockList();
    case PreviewSheet::TryMode::block: return FilterMode::blockEverything();
    }
    return FilterMode::blockList();
}

// The text shown under the mode row; a value outside the enumerators gives an empty string.
QString explanation(PreviewSheet::TryMode mode) {
    switch (mode) {
    case PreviewSheet::TryMode::ask:
        return QStringLiteral("Connections no rule covers would be asked about; the rest follow the rules.");
    case PreviewSheet::TryMode::blockList:
        return QStringLiteral("Everything is allowed except what a Deny rule matches.");
    case PreviewSheet::TryMode::block:
        return QStringLiteral("Only Allow rules of a profile let a connection through. Rules from a file are treated "
                              "as managed rules, as in a profile; your own rules are not used here, as in the live "
                              "mode.");
    }
    return {};
}

// Formats a date in the locale's short format, after truncating it to whole seconds since the
// epoch.
QString shortDateTime(Date date) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    return QLocale().toString(QDateTime::fromSecsSinceEpoch(seconds), QLocale::ShortFormat);
}

// A profile's start mode, when the file is one with a rule payload that sets
// it; any failure on the way means none.
std::optional<FilterMode> profileStartMode(const QByteArray& bytes) {
    // Each step down the tree (plist, root dictionary, PayloadContent array) gives none when the
    // entry is missing or of the wrong type. Payloads are scanned in order: the first dictionary
    // with a ManagedRules key decides, and a non-dictionary payload met before it ends the search
    // with none.
    const auto plist = parsePropertyList(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.constData()), bytes.size()));
    if (!plist) return std::nullopt;
    const auto* root = plist->get<PlistDictionary>();
    if (!root) return std::nullopt;
    const auto content = root->find("PayloadContent");
    if (content == root->end()) return std::nullopt;
    const auto* payloads = content->second.get<PlistArray>();
    if (!payloads) return std::nullopt;
    for (const auto& payload : *payloads) {
        const auto* dictionary = payload.get<PlistDictionary>();
        if (!dictionary) return std::nullopt;
        if (dictionary->contains("ManagedRules")) return ManagedPolicy(*dictionary).startMode;
    }
    return std::nullopt;
}

// Makes one checkable button of a segmented row, registers it in the group and appends it to the
// row; the caller uses the returned button to check the starting choice.
QPushButton* segment(const QString& title, const QString& name, QButtonGroup* group, int id, QHBoxLayout* row) {
    auto* button = new QPushButton(title);
    button->setObjectName(name);
    button->setCheckable(true);
    showChosen(button);
    // The style's own margin left a segment's text against its border.
    button->setMinimumWidth(button->fontMetrics().horizontalAdvance(title) + 2 * 12);
    // The id is what idClicked later reports, and the constructor casts it back to Source or
    // TryMode, so ids must be those enum values.
    group->addButton(button, id);
    row->addWidget(button);
    return button;
}

} // namespace

PreviewSheet::PreviewSheet(FilterModel& model, Options options, QWidget* parent)
    : QDialog(parent), model_(model), options_(std::move(options)), sources_(new QButtonGroup(this)),
      modes_(new QButtonGroup(this)) {
    setObjectName(QStringLiteral("previewSheet"));
    setWindowTitle(QStringLiteral("Preview Rules"));
    setMinimumSize(640, 300);
    resize(700, 420);
    // finish() always calls options_.clock, so a missing one is replaced here by the current date.
    if (!options_.clock) options_.clock = [] { return currentDate(); };

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Preview Rules"), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    layout->addWidget(title);
    auto* intro = new QLabel(QStringLiteral("Replays the recorded connections against a rule set and mode, and shows "
                                            "what it would have denied. Nothing is changed."),
                             this);
    intro->setWordWrap(true);
    intro->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(intro);

    // A grid rather than a form: a form gives a wrapped field the height of
    // its narrow preferred width, an empty band around the lines it fills.
    auto* form = new QGridLayout;
    form->setColumnStretch(1, 1);
    int formRows = 0;
    // Adds one grid row: an empty title leaves column 0 blank so the field lines up under the
    // fields above, and the compile-time branch picks addLayout for layouts and addWidget for
    // widgets.
    const auto addRow = [this, form, &formRows](const QString& title, auto* field) {
        if (!title.isEmpty()) form->addWidget(new QLabel(title, this), formRows, 0);
        if constexpr (std::is_base_of_v<QLayout, std::remove_pointer_t<decltype(field)>>)
            form->addLayout(field, formRows, 1);
        else
            form->addWidget(field, formRows, 1);
        ++formRows;
    };
    auto* sourceRow = new QHBoxLayout;
    sourceRow->setSpacing(0);
    segment(QStringLiteral("My current rules"), QStringLiteral("sourceMine"), sources_, static_cast<int>(Source::mine),
            sourceRow)
        ->setChecked(true);
    segment(QStringLiteral("A rule file or profile"), QStringLiteral("sourceFile"), sources_,
            static_cast<int>(Source::file), sourceRow);
    sourceRow->addStretch(1);
    addRow(QStringLiteral("Rules"), sourceRow);
    // idClicked fires on clicks, not on setChecked, so the setChecked inside setSource does not
    // loop back here.
    connect(sources_, &QButtonGroup::idClicked, this, [this](int id) { setSource(static_cast<Source>(id)); });

    // The file row is shown only while the file source is chosen; updateControls() toggles it.
    fileRow_ = new QWidget(this);
    auto* fileLayout = new QHBoxLayout(fileRow_);
    fileLayout->setContentsMargins(0, 0, 0, 0);
    auto* choose = new QPushButton(QStringLiteral("Choose File…"), fileRow_);
    choose->setObjectName(QStringLiteral("chooseFileButton"));
    // Not auto-default, so focus on this button does not take Return away from Run Preview, the
    // dialog's default button.
    choose->setAutoDefault(false);
    connect(choose, &QPushButton::clicked, this, &PreviewSheet::chooseFile);
    fileLabel_ = new QLabel(fileRow_);
    fileLabel_->setObjectName(QStringLiteral("fileLabel"));
    fileLabel_->setTextFormat(Qt::PlainText);
    fileLabel_->setForegroundRole(QPalette::PlaceholderText);
    fileLayout->addWidget(choose);
    fileLayout->addWidget(fileLabel_, 1);
    addRow(QString(), fileRow_);

    auto* modeRow = new QHBoxLayout;
    modeRow->setSpacing(0);
    segment(QStringLiteral("Ask"), QStringLiteral("modeAsk"), modes_, static_cast<int>(TryMode::ask), modeRow);
    segment(QStringLiteral("Block list"), QStringLiteral("modeBlockList"), modes_, static_cast<int>(TryMode::blockList),
            modeRow)
        ->setChecked(true);
    segment(QStringLiteral("Block everything"), QStringLiteral("modeBlock"), modes_, static_cast<int>(TryMode::block),
            modeRow);
    modeRow->addStretch(1);
    addRow(QStringLiteral("Mode"), modeRow);
    connect(modes_, &QButtonGroup::idClicked, this, [this](int id) { setMode(static_cast<TryMode>(id)); });
    explanation_ = new QLabel(this);
    explanation_->setObjectName(QStringLiteral("modeExplanation"));
    explanation_->setWordWrap(true);
    explanation_->setForegroundRole(QPalette::PlaceholderText);
    addRow(QString(), explanation_);
    layout->addLayout(form);

    auto* buttons = new QHBoxLayout;
    // The run button's label and enabled state come from updateControls(), not from here.
    runButton_ = new QPushButton(this);
    runButton_->setObjectName(QStringLiteral("runButton"));
    runButton_->setDefault(true);
    connect(runButton_, &QPushButton::clicked, this, &PreviewSheet::run);
    messageLabel_ = new QLabel(this);
    messageLabel_->setObjectName(QStringLiteral("message"));
    messageLabel_->setTextFormat(Qt::PlainText);
    messageLabel_->setForegroundRole(QPalette::PlaceholderText);
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("doneButton"));
    done->setAutoDefault(false);
    // Done rejects the dialog, which also deletes it when it was opened through openRulePreview.
    connect(done, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(runButton_);
    buttons->addWidget(messageLabel_);
    buttons->addStretch(1);
    buttons->addWidget(done);
    layout->addLayout(buttons);

    // Holds a divider, the summary, the no-impact note and the table; showResult() decides which
    // of them show.
    resultArea_ = new QWidget(this);
    auto* resultLayout = new QVBoxLayout(resultArea_);
    resultLayout->setContentsMargins(0, 0, 0, 0);
    auto* divider = new QFrame(resultArea_);
    divider->setFrameShape(QFrame::HLine);
    resultLayout->addWidget(divider);
    summary_ = new QLabel(resultArea_);
    summary_->setObjectName(QStringLiteral("summary"));
    summary_->setWordWrap(true);
    summary_->setTextFormat(Qt::PlainText);
    resultLayout->addWidget(summary_);
    noneAffected_ = new QLabel(QStringLiteral("No application would be affected."), resultArea_);
    noneAffected_->setObjectName(QStringLiteral("noneAffected"));
    noneAffected_->setForegroundRole(QPalette::PlaceholderText);
    resultLayout->addWidget(noneAffected_);
    // Five columns: application, total connections, denied, would ask and example destinations;
    // the name and examples columns stretch and the counts get fixed widths.
    table_ = new QTableWidget(0, 5, resultArea_);
    table_->setObjectName(QStringLiteral("affectedTable"));
    table_->setHorizontalHeaderLabels({QStringLiteral("Application"), QStringLiteral("Connections"),
                                       QStringLiteral("Denied"), QStringLiteral("Would ask"), QStringLiteral("Examples")});
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideRight);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->setMinimumHeight(180);
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Stretch);
    table_->setColumnWidth(1, 80);
    table_->setColumnWidth(2, 60);
    table_->setColumnWidth(3, 80);
    resultLayout->addWidget(table_, 1);
    layout->addWidget(resultArea_, 1);
    // Until a replay shows its result the room below the buttons stays
    // empty, rather than spreading the rows above apart.
    layout->addStretch(0);

    // Fills the labels and keeps the result area hidden until a replay or a failure sets result_
    // or historyError_.
    updateControls();
    showResult();
}

// Also checks the matching button, so a call from code keeps the segmented row in step with
// source_.
void PreviewSheet::setSource(Source source) {
    source_ = source;
    sources_->button(static_cast<int>(source))->setChecked(true);
    updateControls();
}

// As setSource, for the mode row.
void PreviewSheet::setMode(TryMode mode) {
    mode_ = mode;
    modes_->button(static_cast<int>(mode))->setChecked(true);
    updateControls();
}

// Recomputes every control from the fields: the run button is off while a replay runs or when the
// file source has no rules, and the message label hides when there is no message. Example: a file
// "rules.csv" with 12 rules shows "rules.csv: 12 rules".
void PreviewSheet::updateControls() {
    fileRow_->setVisible(source_ == Source::file);
    fileLabel_->setText(fileName_ ? *fileName_ + QStringLiteral(": %1 rules").arg(fileRules_.size())
                                  : QStringLiteral("CSV, JSON or a configuration profile"));
    explanation_->setText(explanation(mode_));
    runButton_->setText(running_ ? QStringLiteral("Replaying…") : QStringLiteral("Run Preview"));
    runButton_->setEnabled(!running_ && !(source_ == Source::file && fileRules_.empty()));
    messageLabel_->setText(message_.value_or(QString()));
    messageLabel_->setVisible(message_.has_value());
}

void PreviewSheet::chooseFile() {
    std::optional<QString> path;
    // An injected chooser replaces the file dialog; either one yielding nothing, such as a
    // cancelled dialog's empty path, leaves the current file as it was.
    if (options_.chooseFile) {
        path = options_.chooseFile(this);
    } else {
        const QString chosen = QFileDialog::getOpenFileName(
            this, QStringLiteral("Choose a Rule File or Profile"), QString(),
            QStringLiteral("Rule files (*.csv *.json *.xml *.mobileconfig *.plist);;All files (*)"));
        if (!chosen.isEmpty()) path = chosen;
    }
    if (path) loadFile(*path);
}

void PreviewSheet::loadFile(const QString& path) {
    // Every refusal drops the previous file's rules and name, so a failed load leaves no older
    // rules to replay and the run button turns off for the file source.
    const auto refuse = [this](const QString& reason) {
        fileRules_.clear();
        fileName_.reset();
        message_ = reason;
        updateControls();
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        refuse(QStringLiteral("The file could not be read: %1").arg(file.errorString()));
        return;
    }
    // Read one byte past the cap, so a file that grows meanwhile is refused too.
    const QByteArray bytes = file.size() > maxRuleFileBytes ? QByteArray() : file.read(maxRuleFileBytes + 1);
    // A file reported as too big is not read at all; this check then tests both the reported size
    // and what was actually read.
    if (file.size() > maxRuleFileBytes || bytes.size() > maxRuleFileBytes) {
        refuse(QStringLiteral("The file is larger than 16 MiB, too large for a rule set."));
        return;
    }
    // A parse error arrives as an exception whose text becomes the message; on success, skipped
    // entries are reported as a count while the rules that did parse are kept.
    try {
        auto imported = RuleSet::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        fileRules_ = std::move(imported.rules);
        fileName_ = QFileInfo(path).fileName();
        message_.reset();
        if (!imported.skipped.empty()) {
            message_ = QStringLiteral("%1 entries could not be read").arg(imported.skipped.size());
        }
    } catch (const std::exception& failure) {
        refuse(QString::fromStdString(failure.what()));
        return;
    }
    // A profile whose rule payload names a start mode preselects the matching mode, with any kind
    // other than block everything or block list mapping to Ask. The button is checked here because
    // mode_ is set without going through setMode.
    if (const auto start = profileStartMode(bytes)) {
        switch (start->kind) {
        case FilterMode::Kind::blockEverything: mode_ = TryMode::block; break;
        case FilterMode::Kind::blockList: mode_ = TryMode::blockList; break;
        default: mode_ = TryMode::ask; break;
        }
        modes_->button(static_cast<int>(mode_))->setChecked(true);
    }
    updateControls();
}

void PreviewSheet::run() {
    // A second click while a replay is in flight is ignored; the button is disabled then too.
    if (running_) return;
    running_ = true;
    // Mode and rules are copied now, so changing the choices while the history is fetched does not
    // alter this replay.
    replayMode_ = filterMode(mode_);
    if (source_ == Source::mine) {
        replayRules_ = model_.rules();
    } else {
        replayRules_ = fileRules_;
        // In Block everything mode only managed Allow rules count, so file rules are relabelled as
        // managed to stand in for a profile's; the user's own rules keep their origin.
        if (mode_ == TryMode::block) {
            for (auto& rule : replayRules_) rule.origin = RuleOrigin::managed;
        }
    }
    updateControls();
    // The demo model, or a missing executor, replays the model's own history at once, without a
    // request to the client.
    if (model_.isDemo() || !options_.executor) {
        finish(model_.history());
        return;
    }
    // Otherwise the history is requested with historyLimit on the executor, and the callback runs
    // on the GUI thread with this dialog as its context.
    GuiThread::deliver<std::vector<ConnectionRecord>>(
        options_.executor, model_.client().history(historyLimit), this,
        [this](GuiThread::Outcome<std::vector<ConnectionRecord>> outcome) {
            // Any failure or missing value goes to fail(); the reason is the exception text when a
            // std::exception was thrown, otherwise the default wording.
            if (!outcome.succeeded() || !outcome.value) {
                QString reason = QStringLiteral("the filter did not answer");
                try {
                    if (outcome.failure) std::rethrow_exception(outcome.failure);
                } catch (const std::exception& failure) {
                    reason = QString::fromStdString(failure.what());
                } catch (...) {
                }
                fail(reason);
                return;
            }
            finish(std::move(*outcome.value));
        });
}

void PreviewSheet::finish(std::vector<ConnectionRecord> history) {
    // Replays the snapshotted rules and mode over the history at the clock's time and clears any
    // earlier read error.
    result_ = RuleSimulation::run(history, replayRules_, replayMode_, true, options_.clock());
    historyError_.reset();
    if (!history.empty()) {
        // Example: records dated 10:00, 09:00 and 11:00 give 09:00 as oldest and 11:00 as newest,
        // shown as " (11:00 to 09:00)".
        const auto [oldest, newest] = std::minmax_element(
            history.begin(), history.end(), [](const auto& a, const auto& b) { return a.flow.date < b.flow.date; });
        // The newest time first, as the history reads, back to the oldest,
        // whatever order the history came in.
        span_ = QStringLiteral(" (%1 to %2)").arg(shortDateTime(newest->flow.date), shortDateTime(oldest->flow.date));
    }
    running_ = false;
    updateControls();
    showResult();
    // replayed() is emitted after the controls and result have been redrawn, on success and on
    // failure alike.
    Q_EMIT replayed();
}

// An unread history is no empty one: saying nothing would be affected would
// be a claim the replay cannot make.
void PreviewSheet::fail(const QString& reason) {
    // Dropping the result hides the no-impact note and the table, so only the error summary, in
    // the bad colour, shows.
    result_.reset();
    historyError_ = QStringLiteral("The recorded connections could not be read: %1").arg(reason);
    running_ = false;
    updateControls();
    showResult();
    Q_EMIT replayed();
}

QString PreviewSheet::summaryText() const {
    // A read error takes precedence over any result; with neither, the summary is empty.
    if (historyError_) return *historyError_;
    if (!result_) return {};
    return QString::fromStdString(ConnectionTexts::previewSummary(*result_, span_.toStdString()));
}

void PreviewSheet::showResult() {
    // The area appears once a replay has left either a result or an error.
    resultArea_->setVisible(result_.has_value() || historyError_.has_value());
    summary_->setText(summaryText());
    summary_->setStyleSheet(historyError_ ? QStringLiteral("color: %1").arg(Palette::bad().name()) : QString());
    // Without a result the list is empty, which hides the table and sets zero rows.
    const auto affected = result_ ? result_->affectedApps() : std::vector<SimulationResult::AppImpact>{};
    noneAffected_->setVisible(result_.has_value() && affected.empty());
    table_->setVisible(!affected.empty());
    table_->setRowCount(static_cast<int>(affected.size()));
    for (int row = 0; row < static_cast<int>(affected.size()); ++row) {
        const auto& app = affected[static_cast<std::size_t>(row)];
        QString examples;
        for (std::size_t i = 0; i < app.deniedDestinations.size(); ++i) {
            if (i) examples += QStringLiteral(", ");
            examples += shownText(app.deniedDestinations[i]);
        }
        // Zero denied or would-ask counts are left blank rather than shown as 0; the examples are
        // the denied destinations joined with commas.
        const QString cells[] = {shownText(app.name), QString::number(app.total),
                                 app.denied ? QString::number(app.denied) : QString(),
                                 app.wouldAsk ? QString::number(app.wouldAsk) : QString(), examples};
        for (int column = 0; column < 5; ++column) {
            // Each redraw puts a new item in every cell, and the table takes ownership of it.
            auto* item = new QTableWidgetItem(cells[column]);
            if (column == 2) item->setForeground(Palette::bad());
            if (column >= 1 && column <= 3) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            table_->setItem(row, column, item);
        }
    }
}

void PreviewSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Only a show the application itself requests triggers the automatic run, not one the window
    // system sends, such as on restoring a minimised window.
    if (options_.runOnShow && !event->spontaneous()) run();
}

void openRulePreview(QWidget* parent, FilterModel& model, PreviewSheet::Options options) {
    // The sheet deletes itself on close and is modal to its parent window only; open() returns at
    // once instead of running a local event loop.
    auto* sheet = new PreviewSheet(model, std::move(options), parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

} // namespace tervanquil

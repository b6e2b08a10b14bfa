/*
 * A window-modal sheet that collects the report's options, asks for a PDF path, then makes the
 * report in two rounds on the thread pool. The first round gathers the network setup. Back on the
 * GUI thread, makeReport reads the rules, the status and the choices into an input. The second
 * round renders and writes the file, after which finish reveals the file or shows the failure. A
 * shared Job ties each run together: queued callbacks act only while the sheet exists and still
 * holds that same job. Hooks can replace the clock, the dialogs, the setup gathering and the
 * renderer.
 */
#include "TervanquilApp/Report/ReportSheet.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QThreadPool>
#include <QVBoxLayout>

#include "OrvCore/FileIO.hpp"
#include "OrvCore/ISODate.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Report/ReportMaker.hpp"
#include "TervanquilApp/Widgets/SavedFileDialogs.hpp"
#include "TervanquilCore/Network/NetworkInventory.hpp"
#include "TervanquilCore/Records/ReportPDF.hpp"

namespace tervanquil {

// One report being made. The worker threads hold it after the sheet is gone;
// only the GUI thread reads `sheet`. Writing the file and cancelling take
// the same lock, so once the sheet has cancelled no write can begin.
struct ReportSheet::Job {
    QPointer<ReportSheet> sheet;
    std::string path; // in the file system's encoding
    std::mutex mutex;
    bool cancelled = false; // under `mutex`

    // Checked by the gathering task before it gathers, so a job cancelled by then skips the work.
    bool isCancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }
};

namespace {

// A row limit typed by hand keeps to the arrows' step: a number between two
// steps is taken as the nearer one when the typing ends.
class SteppedSpinBox : public QSpinBox {
public:
    using QSpinBox::QSpinBox;

    // A number off the step is Intermediate rather than Acceptable, so editing may go on and fixup
    // runs when it ends; with step 50, "At most 120 rows" is Intermediate.
    QValidator::State validate(QString& input, int& position) const override {
        const QValidator::State state = QSpinBox::validate(input, position);
        // Invalid or Intermediate text from the base validator is passed on unchanged.
        if (state != QValidator::Acceptable) return state;
        return valueFromText(input) % singleStep() == 0 ? state : QValidator::Intermediate;
    }

    void fixup(QString& input) const override {
        QString digits = input;
        digits.remove(prefix()).remove(suffix());
        bool number = false;
        const int typed = digits.trimmed().toInt(&number);
        // Text with no number is left as it is.
        if (!number) return;
        const int step = singleStep();
        // Rounds to the nearest step, halves upward, then clamps to the range: with step 50, 120
        // gives 100, 125 gives 150 and 10 gives 0, clamped to 50.
        const int nearest = std::clamp((typed + step / 2) / step * step, minimum(), maximum());
        input = prefix() + textFromValue(nearest) + suffix();
    }
};

// A file dialog whose overwrite question is about the file really written:
// the ".pdf" is settled before the dialog accepts the name.
class PDFFileDialog : public QFileDialog {
public:
    // Offers only PDF files and names the suggested file at the start.
    PDFFileDialog(QWidget* parent, const QString& suggestedName) : QFileDialog(parent, QStringLiteral("Save Report")) {
        setAcceptMode(QFileDialog::AcceptSave);
        setFileMode(QFileDialog::AnyFile);
        // A native dialog would ask about the name before it is settled.
        setOption(QFileDialog::DontUseNativeDialog);
        setNameFilter(QStringLiteral("PDF document (*.pdf)"));
        setDefaultSuffix(QStringLiteral("pdf"));
        selectFile(suggestedName);
    }

    void accept() override {
        const QStringList files = selectedFiles();
        if (!files.isEmpty()) {
            const QString settled = ReportSheet::withPDFExtension(files.front());
            // Only a changed name is selected again; "x.PDF" already passes the case-insensitive
            // check and is kept.
            if (settled != files.front()) selectFile(settled);
        }
        QFileDialog::accept();
    }
};

// The dialogs used when the hooks give none. A chosen path always ends in ".pdf"; a cancelled
// dialog or an empty selection gives nullopt.
class DesktopDialogs : public ReportSheet::Dialogs {
public:
    std::optional<QString> chooseFile(QWidget* parent, const QString& suggestedName) override {
        PDFFileDialog dialog(parent, suggestedName);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
        return ReportSheet::withPDFExtension(dialog.selectedFiles().front());
    }

    void showFailure(QWidget* parent, const QString& message, const QString& detail) override {
        showSaveFailure(parent, message, detail);
    }

    void reveal(const QString& path) override { showContainingFolder(path); }
};

QLabel* sectionHeader(const QString& text, QWidget* parent) {
    auto* header = new QLabel(text, parent);
    QFont font = header->font();
    font.setBold(true);
    header->setFont(font);
    return header;
}

QCheckBox* toggle(const QString& text, const char* name, QWidget* parent) {
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(name);
    box->setChecked(true);
    return box;
}

// Gives nullopt on success, otherwise the failure's text; a system error gives the message for its
// code rather than its what().
std::optional<QString> writeReport(const std::string& path, const std::string& bytes) {
    try {
        // The history of every user of this computer: readable by its writer
        // alone until they choose to share it.
        orv::writeFileAtomically(path, bytes, 0600, 0755);
    } catch (const std::system_error& failure) {
        return QString::fromStdString(failure.code().message());
    } catch (const std::exception& failure) {
        return QString::fromStdString(failure.what());
    }
    return std::nullopt;
}

} // namespace

// One process-wide instance, made on first use.
ReportSheet::Dialogs& ReportSheet::desktopDialogs() {
    static DesktopDialogs dialogs;
    return dialogs;
}

// Slashes become hyphens so the title cannot name a folder; the day part of the ISO date follows,
// so "A/B" becomes "A-B YYYY-MM-DD.pdf".
QString ReportSheet::suggestedName(const QString& title, Date now) {
    QString name = title;
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    const std::string day = orv::formatISODate(now).substr(0, 10);
    return name + QLatin1Char(' ') + QString::fromStdString(day) + QStringLiteral(".pdf");
}

// Case-insensitive: "x.PDF" is returned as it is, while "x" and "x.pdf.txt" both gain ".pdf".
QString ReportSheet::withPDFExtension(const QString& path) {
    if (path.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive)) return path;
    return path + QStringLiteral(".pdf");
}

// The records and the filter are kept for every report made from this sheet; the model is read
// again when each report is made.
ReportSheet::ReportSheet(std::vector<ConnectionRecord> records, QString filter, FilterModel& model, Hooks hooks,
                         QWidget* parent)
    : QDialog(parent), records_(std::move(records)), filter_(std::move(filter)), model_(model),
      hooks_(std::move(hooks)) {
    setObjectName(QStringLiteral("reportSheet"));
    setWindowTitle(tr("Network Report"));
    setWindowModality(Qt::WindowModal);
    build();
}

// Cancels so that a job still running writes no file after the sheet is gone.
ReportSheet::~ReportSheet() { cancel(); }

void ReportSheet::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(10);
    setFixedWidth(480);

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // Starts from the default title of ReportOptions.
    title_ = new QLineEdit(QString::fromStdString(ReportOptions{}.title), this);
    title_->setObjectName(QStringLiteral("title"));
    form->addRow(tr("Title:"), title_);
    preparedFor_ = new QLineEdit(this);
    preparedFor_->setObjectName(QStringLiteral("preparedFor"));
    preparedFor_->setPlaceholderText(tr("optional, e.g. the security team"));
    form->addRow(tr("Prepared for:"), preparedFor_);
    outer->addLayout(form);

    outer->addSpacing(4);
    outer->addWidget(sectionHeader(tr("Include"), this));
    includeSetup_ = toggle(tr("Network setup (filters, VPN, services, proxy, DNS)"), "includeSetup", this);
    includeRules_ = toggle(tr("Rules"), "includeRules", this);
    includeApplications_ = toggle(tr("What connected (per application)"), "includeApplications", this);
    // An ordinary user is given no history: that is no count of connections.
    const bool historyHidden = model_.status() && !model_.status()->historyAllowed;
    includeConnections_ =
        toggle(historyHidden ? tr("The connections (none: only administrators see them)")
                             : tr("The connections (%1 shown by the filter)").arg(flowTotal(records_)),
               "includeConnections", this);
    for (QCheckBox* box : {includeSetup_, includeRules_, includeApplications_, includeConnections_})
        outer->addWidget(box);

    maxConnections_ = new SteppedSpinBox(this);
    maxConnections_->setObjectName(QStringLiteral("maxConnections"));
    // Together with SteppedSpinBox, a typed limit becomes a multiple of 50 between 50 and 2000.
    maxConnections_->setRange(50, 2000);
    maxConnections_->setSingleStep(50);
    maxConnections_->setValue(static_cast<int>(ReportOptions{}.maxConnections));
    maxConnections_->setPrefix(tr("At most "));
    maxConnections_->setSuffix(tr(" rows in the table"));
    auto* rowsLine = new QHBoxLayout;
    // Under the toggle it belongs to.
    rowsLine->addSpacing(24);
    rowsLine->addWidget(maxConnections_);
    rowsLine->addStretch(1);
    outer->addLayout(rowsLine);
    // The row limit counts only while the connections are included; both start enabled, since
    // every toggle starts checked.
    connect(includeConnections_, &QCheckBox::toggled, maxConnections_, &QSpinBox::setEnabled);

    auto* note = new QLabel(tr("The PDF names applications, paths and destinations. Read it before you share it."), this);
    note->setObjectName(QStringLiteral("note"));
    note->setWordWrap(true);
    QFont noteFont = note->font();
    noteFont.setPointSizeF(noteFont.pointSizeF() * 0.92);
    note->setFont(noteFont);
    note->setForegroundRole(QPalette::PlaceholderText);
    outer->addSpacing(4);
    outer->addWidget(note);

    auto* progressLine = new QHBoxLayout;
    stage_ = new QLabel(this);
    stage_->setObjectName(QStringLiteral("stage"));
    stage_->setForegroundRole(QPalette::PlaceholderText);
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("progress"));
    // How long gathering takes is not known: a busy bar.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progressLine->addWidget(stage_);
    progressLine->addWidget(progress_, 1);
    outer->addLayout(progressLine);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(tr("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    cancel_->setAutoDefault(false);
    create_ = new QPushButton(tr("Create PDF…"), this);
    create_->setObjectName(QStringLiteral("create"));
    create_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(create_);
    outer->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(create_, &QPushButton::clicked, this, &ReportSheet::create);

    // Starts idle, with the stage label and the busy bar hidden.
    setWorking(false);
}

// Called by makeReport, so changes made while the setup is gathered still count.
ReportOptions ReportSheet::options() const {
    ReportOptions options;
    options.title = title_->text().toStdString();
    options.preparedFor = preparedFor_->text().toStdString();
    options.includeSetup = includeSetup_->isChecked();
    options.includeRules = includeRules_->isChecked();
    options.includeApplications = includeApplications_->isChecked();
    options.includeConnections = includeConnections_->isChecked();
    options.maxConnections = maxConnections_->value();
    return options;
}

// The clock hook, when set, replaces the current date.
Date ReportSheet::now() const { return hooks_.clock ? hooks_.clock() : currentDate(); }

// The dialogs hook, when set, replaces the desktop dialogs.
ReportSheet::Dialogs& ReportSheet::dialogs() const { return hooks_.dialogs ? *hooks_.dialogs : desktopDialogs(); }

void ReportSheet::setWorking(bool working, const QString& stage) {
    // Only the create button waits; the choices still count until the
    // network setup is in, and Cancel stops the report.
    create_->setEnabled(!working);
    create_->setText(working ? tr("Creating…") : tr("Create PDF…"));
    stage_->setText(stage);
    stage_->setVisible(working);
    progress_->setVisible(working);
}

void ReportSheet::create() {
    // A second click while a report is under way does nothing.
    if (working()) return;
    const auto chosen = dialogs().chooseFile(this, suggestedName(title_->text(), now()));
    // A cancelled dialog or an empty name starts nothing.
    if (!chosen || chosen->isEmpty()) return;

    auto job = std::make_shared<Job>();
    job->sheet = this;
    // The worker writes with this encoded name; finish decodes it again to reveal the file.
    job->path = QFile::encodeName(*chosen).toStdString();
    // The sheet's current job: callbacks from any other job are ignored.
    job_ = job;
    setWorking(true, tr("Gathering the network setup…"));

    // The gather hook is copied into the task so the task never touches the sheet; with no hook
    // the setup stays empty.
    QThreadPool::globalInstance()->start([job, gather = hooks_.setup] {
        auto setup = std::make_shared<std::optional<NetworkSetup>>();
        if (gather && !job->isCancelled()) {
            try {
                *setup = gather();
            } catch (const std::exception&) {
                // A setup that could not be gathered is left out, as when
                // there is none to give.
            }
        }
        // Posted to qApp, whose thread is the GUI thread; the QPointer reads null if the sheet was
        // deleted meanwhile.
        QMetaObject::invokeMethod(
            qApp,
            [job, setup] {
                // Drops results of a job that was replaced or cancelled, since cancel clears job_.
                if (job->sheet && job->sheet->job_ == job) job->sheet->makeReport(job, std::move(*setup));
            },
            Qt::QueuedConnection);
    });
}

void ReportSheet::makeReport(const std::shared_ptr<Job>& job, std::optional<NetworkSetup> setup) {
    setWorking(true, tr("Making the PDF…"));
    // The rules, the status and the choices as they are now that the setup is in.
    auto input = std::make_shared<ReportInput>(ReportMaker::input(records_, filter_.toStdString(), model_.rules(),
                                                                  model_.status(), std::move(setup), now(),
                                                                  model_.reachable()));
    // The options are read here on the GUI thread; without a render hook, ReportPDF::render makes
    // the bytes.
    QThreadPool::globalInstance()->start([job, input, chosen = options(), render = hooks_.render] {
        // Rendering runs outside the lock, so cancelling never waits for it.
        const std::string bytes = render ? render(*input, chosen) : ReportPDF::render(*input, chosen);
        std::optional<QString> failure;
        {
            // The check and the write share the lock with cancel. A cancel that comes first stops
            // the write; a cancel that comes later waits until the file is written.
            std::lock_guard lock(job->mutex);
            // Returns without posting back, since the sheet has already let go of this job.
            if (job->cancelled) return;
            failure = writeReport(job->path, bytes);
        }
        QMetaObject::invokeMethod(
            qApp,
            [job, failure] {
                if (job->sheet && job->sheet->job_ == job) job->sheet->finish(job, failure);
            },
            Qt::QueuedConnection);
    });
}

// On failure the sheet stays open and clears its job, so Create works again. On success the file
// is revealed and the sheet closes as accepted.
void ReportSheet::finish(const std::shared_ptr<Job>& job, const std::optional<QString>& failure) {
    if (failure) {
        job_.reset();
        setWorking(false);
        dialogs().showFailure(this, tr("The report could not be saved"), *failure);
        return;
    }
    dialogs().reveal(QFile::decodeName(job->path.c_str()));
    // Calls the base done, which skips this class's cancel, since the file is already written.
    QDialog::done(QDialog::Accepted);
}

// Setting the flag waits for any write in progress. Dropping job_ frees only the sheet's share;
// tasks keep theirs until they end.
void ReportSheet::cancel() {
    if (!job_) return;
    {
        std::lock_guard lock(job_->mutex);
        job_->cancelled = true;
    }
    job_.reset();
}

void ReportSheet::done(int result) {
    // Accepted only by a written report; every other close ends the report.
    cancel();
    QDialog::done(result);
}

// The sheet deletes itself on close, so the returned pointer is valid only until then. closed runs
// on any result, and open() returns at once without blocking.
ReportSheet* openReportSheet(QWidget* parent, std::vector<ConnectionRecord> records, QString filter,
                             FilterModel& model, ReportSheet::Hooks hooks, std::function<void()> closed) {
    auto* sheet = new ReportSheet(std::move(records), std::move(filter), model, std::move(hooks), parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    if (closed) QObject::connect(sheet, &QDialog::finished, sheet, [closed = std::move(closed)] { closed(); });
    sheet->open();
    return sheet;
}

} // namespace tervanquil

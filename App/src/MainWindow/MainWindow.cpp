#include "TervanquilApp/MainWindow/MainWindow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSettings>
#include <QTabBar>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>
#include <QVBoxLayout>

#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/MainWindow/ModeItems.hpp"
#include "TervanquilApp/Shell/TrayMenu.hpp"
#include "TervanquilApp/Shell/WindowRegistry.hpp"
#include "TervanquilApp/Styling/ShownText.hpp"

namespace tervanquil {

namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

QString MainWindow::subtitle(const FilterModel& model) {
    return model.status() ? ruleSummary(*model.status()) : QString();
}

QString MainWindow::pickerTitle(const FilterModel& model) {
    return tr("Mode: %1").arg(ModeItems::title(ModeItems::currentKind(model)));
}

MainWindow::MainWindow(FilterModel& model, QSettings& defaults, MessageDialogs& dialogs, Hooks hooks, QWidget* parent)
    : QMainWindow(parent), model_(model), defaults_(defaults), hooks_(std::move(hooks)) {
    setWindowTitle(tr("Tervanquil"));
    resize(960, 700);
    setMinimumSize(760, 420);
    modeItems_ = new ModeItems(model_, dialogs, [this] { return this; }, nullptr, this);

    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    unreachableBar_ = new QWidget(central);
    unreachableBar_->setObjectName("unreachableBar");
    auto* barColumn = new QVBoxLayout(unreachableBar_);
    barColumn->setContentsMargins(0, 0, 0, 0);
    barColumn->setSpacing(0);
    auto* barRow = new QHBoxLayout;
    barRow->setContentsMargins(10, 5, 10, 5);
    barRow->setSpacing(12);
    auto* notRunning = new QLabel(tr("The network filter is not running."), unreachableBar_);
    notRunning->setObjectName("notRunning");
    QPalette red = notRunning->palette();
    red.setColor(QPalette::WindowText, Palette::bad(red));
    notRunning->setPalette(red);
    installerStatus_ = new QLabel(unreachableBar_);
    installerStatus_->setObjectName("installerStatus");
    installerStatus_->setTextFormat(Qt::PlainText);
    // A status can be a sentence or two (what to do without systemd): it
    // wraps rather than widen the window.
    installerStatus_->setWordWrap(true);
    QPalette secondary = installerStatus_->palette();
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    installerStatus_->setPalette(secondary);
    barRow->addWidget(notRunning);
    barRow->addWidget(installerStatus_, 1);
    // Without a way to install (no systemd) the status says what to do.
    if (hooks_.installOrUpdate) {
        auto* install = new QPushButton(tr("Install or Update"), unreachableBar_);
        install->setObjectName("installOrUpdate");
        connect(install, &QPushButton::clicked, this, [this] { hooks_.installOrUpdate(); });
        barRow->addWidget(install);
    }
    barColumn->addLayout(barRow);
    barColumn->addWidget(divider(unreachableBar_));
    column->addWidget(unreachableBar_);

    // What the running filter warns of (a rule change it could not save, a
    // match it could not pin): the filter's own words, one a line.
    warningsBar_ = new QWidget(central);
    warningsBar_->setObjectName("warningsBar");
    auto* warningsColumn = new QVBoxLayout(warningsBar_);
    warningsColumn->setContentsMargins(0, 0, 0, 0);
    warningsColumn->setSpacing(0);
    filterWarnings_ = new QLabel(warningsBar_);
    filterWarnings_->setObjectName("filterWarnings");
    filterWarnings_->setTextFormat(Qt::PlainText);
    filterWarnings_->setWordWrap(true);
    filterWarnings_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    filterWarnings_->setContentsMargins(10, 5, 10, 5);
    filterWarnings_->setPalette(red);
    warningsColumn->addWidget(filterWarnings_);
    warningsColumn->addWidget(divider(warningsBar_));
    column->addWidget(warningsBar_);

    // Questions go to one user only; anyone else is told why none come.
    promptsRefusedBar_ = new QWidget(central);
    promptsRefusedBar_->setObjectName("promptsRefusedBar");
    auto* refusedColumn = new QVBoxLayout(promptsRefusedBar_);
    refusedColumn->setContentsMargins(0, 0, 0, 0);
    refusedColumn->setSpacing(0);
    // Without a session manager nobody is that user, which the rule alone
    // would leave the user to guess.
    auto* refused = new QLabel(model_.sessionManagerRuns()
                                   ? tr("The network filter will not ask you about new connections: only root or the "
                                        "user of the active local session at this computer can answer its questions.")
                                   : tr("The network filter will not ask you about new connections: only root or the "
                                        "user of the active local session at this computer can answer its questions, "
                                        "and no session manager says who is at this computer."),
                               promptsRefusedBar_);
    refused->setObjectName("promptsRefused");
    refused->setWordWrap(true);
    refused->setContentsMargins(10, 5, 10, 5);
    refusedColumn->addWidget(refused);
    refusedColumn->addWidget(divider(promptsRefusedBar_));
    column->addWidget(promptsRefusedBar_);

    auto* heading = new QWidget(central);
    auto* headingColumn = new QVBoxLayout(heading);
    headingColumn->setContentsMargins(16, 8, 16, 0);
    headingColumn->setSpacing(0);
    title_ = new QLabel(heading);
    title_->setObjectName("sectionTitle");
    title_->setTextFormat(Qt::PlainText);
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    subtitle_ = new QLabel(heading);
    subtitle_->setObjectName("subtitle");
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setPalette(secondary);
    headingColumn->addWidget(title_);
    headingColumn->addWidget(subtitle_);
    column->addWidget(heading);

    tabs_ = new QTabBar(central);
    tabs_->setObjectName("sectionTabs");
    tabs_->setExpanding(false);
    tabs_->setDocumentMode(true);
    auto* tabRow = new QHBoxLayout;
    tabRow->setContentsMargins(0, 8, 0, 8);
    tabRow->addStretch(1);
    tabRow->addWidget(tabs_);
    tabRow->addStretch(1);
    column->addLayout(tabRow);
    column->addWidget(divider(central));
    // Clicks, the arrow keys and the wheel all move the current tab; every
    // one of them is the user's choice, except the moves this window makes
    // itself while it builds the row.
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
        if (settingTab_ || index < 0 || index >= static_cast<int>(sections_.size())) return;
        selectSection(sections_[index].id);
    });

    // The section takes all the height, also while it has no view.
    auto* sectionArea = new QWidget(central);
    sectionArea->setObjectName("sectionArea");
    sectionArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    sectionHolder_ = new QVBoxLayout(sectionArea);
    sectionHolder_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(sectionArea, 1);
    setCentralWidget(central);

    auto* toolbar = addToolBar(tr("Mode"));
    toolbar->setObjectName("toolbar");
    toolbar->setMovable(false);
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    picker_ = new QToolButton(toolbar);
    picker_->setObjectName("modePicker");
    picker_->setToolTip(tr("How Tervanquil treats new connections"));
    picker_->setPopupMode(QToolButton::InstantPopup);
    picker_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto* pickerMenu = new QMenu(picker_);
    pickerMenu->setObjectName("modeMenu");
    modeItems_->addTo(pickerMenu);
    picker_->setMenu(pickerMenu);
    pickerAction_ = toolbar->addWidget(picker_);

    connect(&model_, &FilterModel::statusChanged, this, &MainWindow::follow);
    connect(&model_, &FilterModel::reachableChanged, this, &MainWindow::follow);
    connect(&model_, &FilterModel::promptsRefusedChanged, this, &MainWindow::follow);
    connect(&UIRequests::shared(), &UIRequests::reportChanged, this, &MainWindow::presentPendingReport);
    if (hooks_.followInstaller) hooks_.followInstaller(this, [this] { refreshInstallerStatus(); });
    refreshInstallerStatus();
    follow();
}

MainWindow::~MainWindow() {
    if (watching_) model_.unwatch();
}

void MainWindow::addSection(const QString& id, const QString& title, std::function<QWidget*()> make) {
    sections_.push_back({id, title, std::move(make)});
    {
        const QScopedValueRollback building(settingTab_, true);
        tabs_->addTab(title);
    }
    buildSection();
}

QString MainWindow::selectedSection() const {
    if (sections_.empty()) return {};
    const QString stored = defaults_.value(sectionKey, QString(defaultSection)).toString();
    for (const auto& section : sections_)
        if (section.id == stored) return section.id;
    for (const auto& section : sections_)
        if (section.id == QLatin1String(defaultSection)) return section.id;
    return sections_.front().id;
}

void MainWindow::selectSection(const QString& id) {
    defaults_.setValue(sectionKey, id);
    buildSection();
}

void MainWindow::buildSection() {
    const QScopedValueRollback building(settingTab_, true);
    const QString id = selectedSection();
    int index = -1;
    for (std::size_t i = 0; i < sections_.size(); ++i)
        if (sections_[i].id == id) index = static_cast<int>(i);
    if (view_ && view_->property("sectionID").toString() == id) {
        tabs_->setCurrentIndex(index);
        return;
    }
    // Only the chosen section's view exists; the one before goes with its state.
    delete view_;
    view_ = nullptr;
    if (index >= 0) {
        tabs_->setCurrentIndex(index);
        view_ = sections_[index].make ? sections_[index].make() : nullptr;
        if (view_) {
            view_->setProperty("sectionID", id);
            sectionHolder_->addWidget(view_);
        }
    }
    tabs_->setVisible(!sections_.empty());
    follow();
}

QString MainWindow::titleText() const {
    const QString id = selectedSection();
    for (const auto& section : sections_)
        if (section.id == id) return section.title;
    return tr("Tervanquil");
}

QString MainWindow::subtitleText() const { return subtitle(model_); }

void MainWindow::refreshInstallerStatus() {
    installerStatus_->setText(hooks_.installerStatus ? unbrokenPaths(hooks_.installerStatus()) : tr("Not installed"));
}

void MainWindow::follow() {
    const bool reachable = model_.reachable();
    unreachableBar_->setVisible(!reachable);
    // The status a filter that went away left behind says nothing of now.
    QStringList warnings;
    if (reachable && model_.status())
        for (const auto& warning : model_.status()->warnings) warnings.push_back(shownText(warning));
    filterWarnings_->setText(warnings.join(u'\n'));
    warningsBar_->setVisible(!warnings.isEmpty());
    promptsRefusedBar_->setVisible(reachable && model_.promptsRefused());
    pickerAction_->setVisible(reachable);
    picker_->setText(pickerTitle(model_));
    title_->setText(titleText());
    subtitle_->setText(subtitleText());
    subtitle_->setVisible(!subtitle_->text().isEmpty());
    const QString section = titleText();
    setWindowTitle(section == tr("Tervanquil") ? section : tr("%1 \u2014 Tervanquil").arg(section));
}

void MainWindow::presentPendingReport() {
    const auto& pending = UIRequests::shared().report();
    if (!pending || presentingReport_ || !hooks_.presentReport || !isVisible()) return;
    // A sheet opened on a minimised window came up alone, and the window
    // stayed iconic past every later way of showing it: the window comes
    // back first, and its sheet once it is on screen (eventFilter).
    if (isMinimized()) WindowRegistry::bringBack(this);
    if (isMinimized() || !windowHandle() || !windowHandle()->isExposed()) return;
    presentingReport_ = true;
    // Cleared once shown: a request made while this sheet is open (the tray's
    // report item) waits for it to close instead of being cleared with it.
    const UIRequests::ReportRequest request = *pending;
    UIRequests::shared().setReport(std::nullopt);
    hooks_.presentReport(this, request, [self = QPointer<MainWindow>(this)] {
        if (!self) return;
        self->presentingReport_ = false;
        self->presentPendingReport();
    });
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == windowHandle() && event->type() == QEvent::Expose)
        QMetaObject::invokeMethod(this, &MainWindow::presentPendingReport, Qt::QueuedConnection);
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (windowHandle()) windowHandle()->installEventFilter(this);
    if (!watching_) {
        watching_ = true;
        model_.watch();
    }
    presentPendingReport();
}

void MainWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    // A minimised window is off screen too.
    if (watching_) {
        watching_ = false;
        model_.unwatch();
    }
}

} // namespace tervanquil

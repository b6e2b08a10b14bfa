/*
 * Builds the tray's context menu over a FilterModel. It holds two disabled text lines, one for the
 * filter's status and one for why this user gets no questions. Below them come the mode items,
 * then entries that open windows, reveal the admin files, request a report or quit, each through
 * the Actions callbacks. follow() re-reads the model at construction and on each status,
 * reachability or refusal change, so both lines track it. The menu is created without a Qt parent
 * and deleted by the destructor.
 */
#include "TervanquilApp/Shell/TrayMenu.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QUuid>

#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/MainWindow/ModeItems.hpp"
#include "TervanquilApp/Styling/Styling.hpp"

namespace tervanquil {

// Example: 12 rules, 3 pending and 5 dropped give "12 rules, 3 waiting, " followed by
// droppedUnaskedText(5). A missing dropped count counts as zero and adds nothing.
QString ruleSummary(const FilterStatus& status) {
    QString text = QObject::tr("%1 rules").arg(status.ruleCount);
    if (status.flowsPending >= 1) text += QObject::tr(", %1 waiting").arg(status.flowsPending);
    // Beside the questions: the packets of new connections that got none,
    // worded as `info` and the filter's log word them.
    if (status.flowsDroppedUnasked.value_or(0) >= 1)
        text += QStringLiteral(", ") + QString::fromStdString(droppedUnaskedText(
                                           static_cast<std::uint64_t>(*status.flowsDroppedUnasked)));
    return text;
}

QString TrayMenu::statusLine(const FilterModel& model) {
    // The status is used only while the model is both reachable and has one; either missing gives
    // the not-running text.
    if (model.reachable() && model.status()) return ruleSummary(*model.status());
    return tr("Network filter not running");
}

TrayMenu::TrayMenu(FilterModel& model, ModeItems& modeItems, Actions actions, QObject* parent)
    : QObject(parent), model_(model), actions_(std::move(actions)), menu_(new QMenu) {
    menu_->setObjectName("trayMenu");
    // A tray host draws the menu itself; a disabled entry is the one kind of
    // plain text line every host shows.
    status_ = menu_->addAction(statusLine(model_));
    status_->setObjectName("statusLine");
    status_->setEnabled(false);
    // Questions go to one user only: anyone else learns here why none come.
    promptsRefused_ = menu_->addAction(
        model_.sessionManagerRuns()
            ? tr("No questions for you: only root or the user of the active local session answers them")
            : tr("No questions for you: no session manager says who is at this computer"));
    promptsRefused_->setObjectName("promptsRefusedLine");
    promptsRefused_->setEnabled(false);
    menu_->addSeparator();
    modeItems.addTo(menu_);
    menu_->addSeparator();

    // An empty shortcut is left unset. The action may be a member pointer or a lambda, and `this`
    // as context disconnects it when the menu object goes.
    const auto entry = [this](const QString& text, const char* name, const QKeySequence& shortcut, auto action) {
        QAction* item = menu_->addAction(text);
        item->setObjectName(name);
        if (!shortcut.isEmpty()) item->setShortcut(shortcut);
        connect(item, &QAction::triggered, this, action);
    };
    entry(tr("Show Tervanquil"), "showMain", QKeySequence(Qt::CTRL | Qt::Key_0), &TrayMenu::showMain);
    // An unset callback leaves the entry doing nothing, as with Quit below.
    entry(tr("Show Admin Files"), "showAdminFiles", QKeySequence(), [this] {
        if (actions_.revealAdminFiles) actions_.revealAdminFiles();
    });
    entry(tr("Create Report…"), "createReport", QKeySequence(), &TrayMenu::createReport);
    entry(tr("Settings…"), "settings", QKeySequence(Qt::CTRL | Qt::Key_Comma), &TrayMenu::openSettings);
    menu_->addSeparator();
    entry(tr("About Tervanquil"), "about", QKeySequence(), &TrayMenu::showAbout);
    entry(tr("Quit Tervanquil"), "quit", QKeySequence(Qt::CTRL | Qt::Key_Q), [this] {
        if (actions_.quit) actions_.quit();
    });

    connect(&model_, &FilterModel::statusChanged, this, &TrayMenu::follow);
    connect(&model_, &FilterModel::reachableChanged, this, &TrayMenu::follow);
    connect(&model_, &FilterModel::promptsRefusedChanged, this, &TrayMenu::follow);
    // Applies the model's current state once, since the refusal line is added visible and would
    // otherwise show until the first signal.
    follow();
}

// menu_ was created with no parent, so nothing else deletes it.
TrayMenu::~TrayMenu() { delete menu_; }

void TrayMenu::follow() {
    status_->setText(statusLine(model_));
    // The refusal line is only shown while the filter is reachable and the model reports refusal.
    promptsRefused_->setVisible(model_.reachable() && model_.promptsRefused());
}

void TrayMenu::showMain() {
    if (actions_.openWindow) actions_.openWindow(QStringLiteral("main"));
}

void TrayMenu::createReport() {
    // The window first: its sheet waits until it is on screen.
    showMain();
    // Each request carries a fresh id, the model's current history and an empty filter string.
    UIRequests::shared().setReport(UIRequests::ReportRequest{QUuid::createUuid(), model_.history(), QString()});
}

void TrayMenu::openSettings() {
    if (actions_.openWindow) actions_.openWindow(QStringLiteral("settings"));
}

void TrayMenu::showAbout() {
    if (actions_.openWindow) actions_.openWindow(QStringLiteral("about"));
}

} // namespace tervanquil

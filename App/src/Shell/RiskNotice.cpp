/*
 * Decides whether the start-up notice about seeing every connection must be shown, records its
 * acceptance, and builds the widget that shows it. isNeeded is true when managed config forces the
 * notice at each start or when no acceptance time is stored in the defaults; recordAcceptance
 * stores the current UTC time and syncs it at once. The view calls onAccept and then closes itself
 * on Continue or Return, but on Quit or Escape it only calls onQuit, leaving what follows to that
 * callback.
 */
#include "TervanquilApp/Shell/RiskNotice.hpp"

#include <QApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QVBoxLayout>

#include "ManagedConfigKit/ManagedConfig.hpp"
#include "TervanquilApp/Settings/SettingsKeys.hpp"

namespace tervanquil {

const managedconfig::ManagedConfigKey<bool>& RiskNotice::everyStartKey() {
    return ManagedConfigKeys::riskNoticeEveryStart;
}

bool RiskNotice::isNeeded(const managedconfig::ManagedConfig& config, const QSettings& defaults) {
    // Managed config wins: with the every-start key set, a stored acceptance is ignored.
    if (config[everyStartKey()]) return true;
    return !defaults.contains(acceptedAtKey);
}

void RiskNotice::recordAcceptance(QSettings& defaults) {
    defaults.setValue(acceptedAtKey, QDateTime::currentDateTimeUtc());
    // Synced at once so the acceptance is on disk even if the application ends right after
    // Continue.
    defaults.sync();
}

RiskNoticeView::RiskNoticeView(std::function<void()> onAccept, std::function<void()> onQuit, QWidget* parent)
    : QWidget(parent), onAccept_(std::move(onAccept)), onQuit_(std::move(onQuit)) {
    setWindowTitle(tr("Before you start"));
    // 440 for the text plus the 24-point margin on each side set below, 488 in all.
    setFixedWidth(440 + 2 * 24);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    auto* icon = new QLabel(this);
    icon->setObjectName("noticeIcon");
    const QIcon shield = QIcon::fromTheme("security-medium", style()->standardIcon(QStyle::SP_MessageBoxWarning));
    icon->setPixmap(shield.pixmap(24, 24));
    auto* title = new QLabel(tr("Before you start"), this);
    title->setObjectName("noticeTitle");
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    heading->addWidget(icon);
    heading->addWidget(title);
    heading->addStretch(1);
    column->addLayout(heading);

    auto* sees = new QLabel(tr("Tervanquil sees every network connection on this computer: which app connects, where "
                               "to, and when. It can also block connections."),
                            this);
    sees->setObjectName("noticeText");
    sees->setWordWrap(true);
    column->addWidget(sees);
    auto* stays = new QLabel(tr("Everything stays on this computer. Use it only where your organisation allows it."),
                             this);
    stays->setObjectName("noticeSecondaryText");
    stays->setWordWrap(true);
    QPalette secondary = stays->palette();
    // The secondary line is drawn in the placeholder colour so that it reads as less important.
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    stays->setPalette(secondary);
    column->addWidget(stays);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* quitButton = new QPushButton(tr("Quit"), this);
    quitButton->setObjectName("quitButton");
    // Only Continue is the default, so Return never triggers Quit by accident.
    quitButton->setAutoDefault(false);
    auto* continueButton = new QPushButton(tr("Continue"), this);
    continueButton->setObjectName("continueButton");
    continueButton->setDefault(true);
    connect(quitButton, &QPushButton::clicked, this, &RiskNoticeView::quit);
    connect(continueButton, &QPushButton::clicked, this, &RiskNoticeView::accept);
    buttons->addWidget(quitButton);
    buttons->addWidget(continueButton);
    column->addLayout(buttons);
    // Focus given to the view goes on to Continue.
    setFocusProxy(continueButton);
}

void RiskNoticeView::accept() {
    if (onAccept_) onAccept_();
    close();
}

void RiskNoticeView::quit() {
    // The view is not closed here; whatever follows is up to onQuit_.
    if (onQuit_) onQuit_();
}

void RiskNoticeView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: accept(); return;
    case Qt::Key_Escape: quit(); return;
    default: QWidget::keyPressEvent(event);
    }
}

} // namespace tervanquil

/*
 * Keeps two on/off view settings in a QSettings store held by reference for the object's whole
 * life; each setter writes and signals only when the value really changes.
 */
#include "TervanquilApp/Connections/ViewPreferences.hpp"

#include <QSettings>

namespace tervanquil {

namespace {
const QString detailsKey = QStringLiteral("ShowFlowDetails");
const QString liveKey = QStringLiteral("LiveConnections");
} // namespace

ViewPreferences::ViewPreferences(QSettings& settings, QObject* parent) : QObject(parent), settings_(settings) {}

ViewPreferences& ViewPreferences::shared() {
    // Declared first, so it is built before the preferences that hold a reference to it, and
    // outlives them.
    static QSettings settings;
    static ViewPreferences preferences(settings);
    return preferences;
}

bool ViewPreferences::showsFlowDetails() const { return settings_.value(detailsKey, false).toBool(); }

void ViewPreferences::setShowsFlowDetails(bool shows) {
    if (shows == showsFlowDetails()) return;
    settings_.setValue(detailsKey, shows);
    Q_EMIT showsFlowDetailsChanged(shows);
}

// Unset, live reads as true, while flow details read as false.
bool ViewPreferences::live() const { return settings_.value(liveKey, true).toBool(); }

void ViewPreferences::setLive(bool live) {
    if (live == this->live()) return;
    settings_.setValue(liveKey, live);
    Q_EMIT liveChanged(live);
}

} // namespace tervanquil

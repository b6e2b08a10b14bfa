#pragma once

#include <QObject>

class QSettings;

namespace tervanquil {

// The two preferences of the connection views: "ShowFlowDetails" (shared by
// the list's pane and every detail window: switching it in one place switches
// it everywhere) and "LiveConnections". One object per application; tests
// make their own over a settings file of their own.
class ViewPreferences : public QObject {
    Q_OBJECT
public:
    // Does not take the settings; they must outlive this object.
    explicit ViewPreferences(QSettings& settings, QObject* parent = nullptr);

    // The application's, over the user's QSettings.
    static ViewPreferences& shared();

    bool showsFlowDetails() const;
    void setShowsFlowDetails(bool shows);
    bool live() const;
    void setLive(bool live);

Q_SIGNALS:
    void showsFlowDetailsChanged(bool shows);
    void liveChanged(bool live);

private:
    QSettings& settings_;
};

} // namespace tervanquil

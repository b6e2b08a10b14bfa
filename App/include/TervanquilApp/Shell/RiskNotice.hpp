#pragma once

#include <functional>

#include <QWidget>

class QSettings;

namespace managedconfig {
class ManagedConfig;
template <class T>
struct ManagedConfigKey;
} // namespace managedconfig

namespace tervanquil {

// The notice shown before the application asks anything about connections.
namespace RiskNotice {

// The user default whose presence (of any type) records the acceptance.
inline constexpr const char* acceptedAtKey = "RiskNoticeAcceptedAt";
// The setting that asks for the notice at every start (the settings' own key).
const managedconfig::ManagedConfigKey<bool>& everyStartKey();

// True when "RiskNoticeEveryStart" resolves to true, else exactly when
// `defaults` holds nothing under "RiskNoticeAcceptedAt".
bool isNeeded(const managedconfig::ManagedConfig& config, const QSettings& defaults);

// Records the acceptance now.
void recordAcceptance(QSettings& defaults);

} // namespace RiskNotice

// "Before you start": what the application sees, that everything stays on
// this computer, and Quit (Escape) or Continue (Return). Continue runs
// `onAccept` and closes the window; closing it any other way records
// nothing.
class RiskNoticeView : public QWidget {
    Q_OBJECT
public:
    RiskNoticeView(std::function<void()> onAccept, std::function<void()> onQuit, QWidget* parent = nullptr);

    void accept();
    void quit();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> onAccept_;
    std::function<void()> onQuit_;
};

} // namespace tervanquil

#include "TervanquilApp/Shell/AboutWindow.hpp"

#include <QCoreApplication>

#include "AppShellKit/AboutView.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"

namespace tervanquil {

appshell::AboutInfo aboutInfo(const FilterModel& model) {
    const auto tr = [](const char* text) { return QCoreApplication::translate("AboutWindow", text); };
    appshell::AboutInfo info;
    info.appName = QStringLiteral("Tervanquil");
    info.description = tr("Shows every network connection on this computer, asks before new ones, and turns what it "
                          "sees into device-management configuration. No telemetry. Everything stays on this "
                          "computer.");
    const bool reachable = model.reachable();
    const QString version = model.status() && !model.status()->extensionVersion.empty()
                                ? QString::fromStdString(model.status()->extensionVersion)
                                : QString::fromUtf8("\u2013");
    info.components.push_back(
        {tr("Network filter"), reachable ? tr("Running") : tr("Not reachable"), version, reachable});
    // Every library this program links, directly or through the core.
    info.credits = {
        {"Qt 6", "https://www.qt.io", tr("Widgets, D-Bus"), "LGPL-3.0"},
        {"asio", "https://think-async.com/Asio/", tr("Asynchronous input and output"), "BSL-1.0"},
        {"libplist", "https://libimobiledevice.org", tr("Property lists"), "LGPL-2.1-or-later"},
        {"libsodium", "https://libsodium.org", tr("Signatures and hashes"), "ISC"},
        {"ICU", "https://icu.unicode.org", tr("Unicode text"), "ICU License"},
        {"JSON for Modern C++", "https://json.nlohmann.me", tr("JSON"), "MIT"},
        {"libsystemd", "https://systemd.io", tr("The system journal"), "LGPL-2.1-or-later"},
    };
    return info;
}

QWidget* makeAboutWindow(const FilterModel& model) {
    auto* view = new appshell::AboutView(aboutInfo(model), QStringLiteral("about"));
    view->setWindowTitle(QCoreApplication::translate("AboutWindow", "About Tervanquil"));
    return view;
}

} // namespace tervanquil

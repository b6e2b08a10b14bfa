/*
 * Builds the About window for the application: its description, a credits list of the linked
 * libraries and a row for the network filter. aboutComponents produces the filter row from the
 * model's reachability and reported version. makeAboutWindow builds the view once, then replaces
 * only that row whenever the model's reachability or status changes.
 */
#include "TervanquilApp/Shell/AboutWindow.hpp"

#include <QCoreApplication>

#include "AppShellKit/AboutView.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"

namespace tervanquil {

std::vector<appshell::AboutInfo::Component> aboutComponents(const FilterModel& model) {
    // Translating under the "AboutWindow" context keeps these strings in the same translation
    // context as the window title.
    const auto tr = [](const char* text) { return QCoreApplication::translate("AboutWindow", text); };
    const bool reachable = model.reachable();
    // A missing status or an empty version string shows an en dash in place of the version.
    const QString version = model.status() && !model.status()->extensionVersion.empty()
                                ? QString::fromStdString(model.status()->extensionVersion)
                                : QString::fromUtf8("\u2013");
    // A single component row; its last field is the reachability flag, set together with the
    // Running or Not reachable text.
    return {{tr("Network filter"), reachable ? tr("Running") : tr("Not reachable"), version, reachable}};
}

appshell::AboutInfo aboutInfo(const FilterModel& model) {
    const auto tr = [](const char* text) { return QCoreApplication::translate("AboutWindow", text); };
    appshell::AboutInfo info;
    // The application name is set as a literal and is not passed through translation.
    info.appName = QStringLiteral("Tervanquil");
    info.description = tr("Shows every network connection on this computer, asks before new ones, and turns what it "
                          "sees into device-management configuration. No telemetry. Everything stays on this "
                          "computer.");
    // The filter row is read from the model at build time; makeAboutWindow keeps it current
    // afterwards.
    info.components = aboutComponents(model);
    // Every library this program links, directly or through the core.
    info.credits = {
        {"Qt 6", "https://www.qt.io", tr("Widgets, D-Bus"), "LGPL-3.0"},
        {"asio", "https://think-async.com/Asio/", tr("Asynchronous input and output"), "BSL-1.0"},
        {"libplist", "https://libimobiledevice.org", tr("Property lists"), "LGPL-2.1-or-later"},
        {"libsodium", "https://libsodium.org", tr("Signatures and hashes"), "ISC"},
        {"ICU", "https://icu.unicode.org", tr("Unicode text"), "ICU License"},
        {"JSON for Modern C++", "https://json.nlohmann.me", tr("JSON"), "MIT"},
        {"libsystemd", "https://systemd.io", tr("The system journal"), "LGPL-2.1-or-later"},
        {"cairo", "https://www.cairographics.org", tr("The PDF report"), "LGPL-2.1-only OR MPL-1.1"},
        {"Pango", "https://pango.gnome.org", tr("Text layout in the report"), "LGPL-2.0-or-later"},
        {"HarfBuzz", "https://harfbuzz.github.io", tr("Text shaping"), "MIT"},
        {"FreeType", "https://freetype.org", tr("Font rendering"), "FTL OR GPL-2.0-or-later"},
        {"Fontconfig", "https://www.freedesktop.org/wiki/Software/fontconfig/", tr("Font lookup"), "MIT"},
        {"GLib", "https://docs.gtk.org/glib/", tr("Used by Pango and Qt"), "LGPL-2.1-or-later"},
        {"OpenSSL", "https://www.openssl.org", tr("The TLS check"), "Apache-2.0"},
        {"libdbus", "https://www.freedesktop.org/wiki/Software/dbus/", tr("The message bus, through Qt"),
         "AFL-2.1 OR GPL-2.0-or-later"},
        {"zlib", "https://zlib.net", tr("Compression"), "Zlib"},
        // The helper that runs proxy auto-configuration scripts apart.
        {"Duktape", "https://duktape.org", tr("Proxy auto-configuration scripts"), "MIT"},
        {"libseccomp", "https://github.com/seccomp/libseccomp", tr("Confines the script helper"), "LGPL-2.1-only"},
    };
    return info;
}

QWidget* makeAboutWindow(const FilterModel& model) {
    // The view is created without a parent, so the caller owns it and decides when it is closed
    // and deleted.
    auto* view = new appshell::AboutView(aboutInfo(model), QStringLiteral("about"));
    view->setWindowTitle(QCoreApplication::translate("AboutWindow", "About Tervanquil"));
    // The window may stay open from launch on: its filter row follows the model.
    const auto follow = [view, &model] { view->setComponents(aboutComponents(model)); };
    QObject::connect(&model, &FilterModel::reachableChanged, view, follow);
    QObject::connect(&model, &FilterModel::statusChanged, view, follow);
    return view;
}

} // namespace tervanquil

// Draws the report sheet for scripts/screenshots: as it opens over the demo
// data's connections, in the light and the dark palette, as an ordinary user
// (shown no history) meets it, and while the report is being made.

#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QString>
#include <QTemporaryDir>
#include <QThreadPool>

#include <cstdio>
#include <future>
#include <optional>

#include <asio/io_context.hpp>

#include "FilterConnection/FakeFilter.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Network/NetworkProbe.hpp"
#include "TervanquilApp/Report/ReportSheet.hpp"
#include "TervanquilApp/Widgets/Appearance.hpp"
#include "TervanquilCore/Engine/DemoData.hpp"
#include "TervanquilCore/Network/NetworkInventory.hpp"

namespace {

// Picks a file no one will see; the sheet stays busy gathering until the
// picture is taken.
class PickingDialogs final : public tervanquil::ReportSheet::Dialogs {
public:
    explicit PickingDialogs(QString path) : path_(std::move(path)) {}
    std::optional<QString> chooseFile(QWidget*, const QString&) override { return path_; }
    void showFailure(QWidget*, const QString&, const QString&) override {}
    void reveal(const QString&) override {}

private:
    QString path_;
};

bool draw(tervanquil::ReportSheet& sheet, const QString& path) {
    QApplication::processEvents();
    sheet.adjustSize();
    QApplication::processEvents();
    const bool saved = sheet.grab().save(path, "PNG");
    if (saved) std::printf("%s\n", qPrintable(path));
    return saved;
}

} // namespace

int main(int argc, char** argv) {
    using namespace tervanquil;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
    QDir().mkpath(out.path());

    testing::FakeFilter filter;
    asio::io_context io;
    FilterModel::Options options;
    options.demo = true;
    FilterModel model(filter, io.get_executor(), options);
    QTemporaryDir scratch;
    PickingDialogs dialogs(scratch.filePath("report.pdf"));
    std::promise<void> pictureTaken;
    std::shared_future<void> taken = pictureTaken.get_future().share();

    ReportSheet::Hooks hooks;
    hooks.dialogs = &dialogs;
    hooks.setup = [taken] {
        taken.wait();
        return std::optional<NetworkSetup>(NetworkSetup{DemoData::inventory(), {}, false});
    };

    bool ok = true;
    for (const bool dark : {false, true}) {
        Appearance::apply(!dark, dark);
        QMainWindow window;
        window.show();
        ReportSheet sheet(DemoData::history(), {}, model, hooks, &window);
        sheet.open();
        ok = draw(sheet, out.filePath(dark ? "report-dialog-dark.png" : "report-dialog-light.png")) && ok;
    }

    Appearance::apply(true, false);
    {
        // As an ordinary user meets it: the filter shows them no history.
        testing::FakeFilter ordinaryFilter;
        ordinaryFilter.statusValue.historyAllowed = false;
        FilterModel ordinary(ordinaryFilter, io.get_executor(), FilterModel::Options{});
        ordinary.refresh(false);
        while (!ordinary.status()) {
            io.poll();
            io.restart();
            QApplication::processEvents();
        }
        QMainWindow window;
        window.show();
        ReportSheet sheet({}, {}, ordinary, hooks, &window);
        sheet.open();
        ok = draw(sheet, out.filePath("report-dialog-ordinary-user.png")) && ok;
    }

    QMainWindow window;
    window.show();
    ReportSheet sheet(DemoData::history(), {}, model, hooks, &window);
    sheet.open();
    sheet.create();
    ok = draw(sheet, out.filePath("report-dialog-working.png")) && ok;
    // Closed before the worker goes on: nothing is written.
    sheet.reject();
    pictureTaken.set_value();
    QThreadPool::globalInstance()->waitForDone();
    return ok ? 0 : 1;
}

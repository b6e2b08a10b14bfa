// The Network section and the report in a real window on an X server, over
// the real filter daemon in development mode that answers and then stops:
// what they say of Tervanquil's own filter follows the filter as it is now,
// as the bar above them does, not the last status it sent.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "FilterConnection/ConnectionThread.hpp"
#include "FilterConnection/RunningFilter.hpp"
#include "NetworkViews/NetworkFakes.hpp"
#include "TestSupport.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"
#include "TervanquilApp/NetworkViews/NetworkView.hpp"
#include "TervanquilApp/Report/ReportSheet.hpp"
#include "TervanquilCore/Records/ReportPDF.hpp"
#include "TervanquilCore/Engine/PromptRequest.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"

namespace tervanquil {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

// The application's side of the filter's questions: none are asked here.
class AnswerNothing final : public AppXPCProtocol {
public:
    void ask(std::string, std::function<void(std::string)> reply) override {
        reply(TervanquilIPC::encode(PromptReply{}));
    }
    void blocked(std::string) override {}
};

class PickedFile final : public ReportSheet::Dialogs {
public:
    std::optional<QString> chooseFile(QWidget*, const QString&) override { return path; }
    void showFailure(QWidget*, const QString&, const QString&) override {}
    void reveal(const QString&) override {}
    QString path;
};

// The content filters' rows as the section draws them, cell by cell.
std::vector<std::string> contentFilterCells(const QWidget& view) {
    std::vector<std::string> cells;
    const auto* table = view.findChild<QWidget*>("Content filters");
    if (!table) return cells;
    for (const auto* cell : table->findChildren<QLabel*>("cell"))
        cells.push_back(cell->property("fullText").toString().toStdString());
    return cells;
}

TEST(StoppedFilterUnderX11, TheNetworkSectionAndTheReportSayAStoppedFilterIsNotRunning) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under an X server (xvfb-run)";
    platformkit::testing::TempDir directory;
    std::filesystem::create_directories(directory.path() / "sockets");
    const auto flows = directory.path() / "flows.jsonl";
    std::ofstream(flows) << "";
    testing::RunningFilter filter(directory.path(), flows);
    ASSERT_TRUE(filter.waitReady()) << filter.log();

    testing::ConnectionThread connection;
    auto client = std::make_unique<FilterClient>(connection.executor(), std::make_shared<AnswerNothing>(),
                                                 FilterClient::Options{directory.path() / "sockets", true});
    {
        FilterModel model(*client, connection.executor(), FilterModel::Options{false, false, {50ms, 20ms, 10s, 5}});
        model.start();
        testing::FakeProbe probe;
        NetworkModel network(probe.options());
        QMainWindow window;
        window.setWindowTitle(QStringLiteral("Network — Tervanquil"));
        auto* view = new NetworkView(network, model);
        window.setCentralWidget(view);
        window.resize(960, 700);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // As an ordinary user gathers it: no packet filter can be listed.
        ASSERT_TRUE(processUntil([&] { return !probe.gatherings.empty(); }));
        probe.finish(NetworkInventory{}, {}, true);

        ASSERT_TRUE(processUntil([&] { return model.reachable() && model.status(); })) << filter.log();
        ASSERT_TRUE(processUntil([&] { return contentFilterCells(*view).size() == 5; }));
        EXPECT_EQ(contentFilterCells(*view)[2], "on");

        filter.stop();
        ASSERT_TRUE(processUntil([&] { return !model.reachable(); }));
        ASSERT_TRUE(model.status()) << "the last status is still held";
        EXPECT_TRUE(processUntil([&] {
            const auto cells = contentFilterCells(*view);
            return cells.size() == 5 && cells[2] == "off";
        })) << "the row says: " << (contentFilterCells(*view).size() == 5 ? contentFilterCells(*view)[2] : "(none)");

        // The report made now: no mode of a filter that is not running, and
        // its row is off.
        PickedFile dialogs;
        dialogs.path = QString::fromStdString((directory.path() / "report.pdf").string());
        std::optional<ReportInput> made;
        ReportSheet::Hooks hooks;
        hooks.dialogs = &dialogs;
        hooks.setup = [] { return std::optional<NetworkSetup>(NetworkSetup{{}, {}, true}); };
        hooks.render = [&made](const ReportInput& input, const ReportOptions&) {
            made = input;
            return std::string("%PDF-1.5 made for the test");
        };
        auto* sheet = new ReportSheet({}, QString(), model, hooks, &window);
        sheet->open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        QTest::mouseClick(sheet->findChild<QPushButton*>("create"), Qt::LeftButton);
        ASSERT_TRUE(processUntil([&] { return made.has_value(); }));
        EXPECT_EQ(made->mode, "Not running");
        EXPECT_FALSE(made->managedByOrganisation);
        ASSERT_TRUE(made->network);
        ASSERT_EQ(made->network->contentFilters.size(), 1u);
        EXPECT_EQ(made->network->contentFilters[0].name, "Tervanquil network filter");
        EXPECT_EQ(made->network->contentFilters[0].detail.at("enabled"), "no");
        processUntil([&] { return !sheet->isVisible(); });
    }
    connection.finish();
    client.reset();
}

} // namespace
} // namespace tervanquil

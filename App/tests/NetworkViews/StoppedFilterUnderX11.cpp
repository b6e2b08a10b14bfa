// The Network section, the report and the JSON export in a real window on an
// X server, over the real filter daemon in development mode that answers and
// then stops, or is down from the start:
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
#include <nlohmann/json.hpp>

#include "FilterConnection/ConnectionThread.hpp"
#include "FilterConnection/RunningFilter.hpp"
#include "NetworkViews/NetworkFakes.hpp"
#include "TestSupport.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"
#include "TervanquilApp/NetworkViews/NetworkView.hpp"
#include "TervanquilApp/Connections/ConnectionExporter.hpp"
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

// What the Network section shows of Tervanquil's own filter: the state
// cell of each of its rows.
std::vector<std::string> ownFilterStates(const QWidget& view) {
    const auto cells = contentFilterCells(view);
    std::vector<std::string> states;
    for (std::size_t row = 0; row + 5 <= cells.size(); row += 5)
        if (cells[row].starts_with("Tervanquil")) states.push_back(cells[row + 2]);
    return states;
}

class SavedTo final : public ConnectionExporter::Dialogs {
public:
    std::optional<Choice> chooseFile(QWidget*, const QString&, ConnectionExporter::Count) override {
        return Choice{path, {ConnectionExporter::Format::json, false}};
    }
    bool confirmReplace(QWidget*, const QString&) override { return true; }
    void showFailure(QWidget*, const QString&, const QString&) override {}
    void reveal(const QString&) override {}
    QString path;
};

// A hook of the own filter as root's listing shows it.
NetworkConfiguration listedOwnChain(const std::string& place) {
    NetworkConfiguration chain;
    chain.id = "netfilter:" + place;
    chain.name = "Tervanquil network filter (" + place + ")";
    chain.kind = NetworkConfiguration::Kind::contentFilter;
    chain.enabled = true;
    chain.filtersPackets = true;
    chain.provider = std::string(ownFilterProvider);
    return chain;
}

// Every way the section, the report and the JSON export can come to speak
// of a filter that does not answer: stopped under an ordinary user's
// listing (no hooks listed), stopped under root's listing (its hooks listed
// while it ran, kept until the next reading), and down since the start.
TEST(StoppedFilterUnderX11, TheNetworkSectionTheReportAndTheExportSayAFilterThatDoesNotAnswerIsNotRunning) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under an X server (xvfb-run)";
    struct Case {
        const char* name;
        bool listedAsRoot;
        bool runsFirst;
    };
    for (const Case& which : {Case{"stopped, ordinary user", false, true}, Case{"stopped, root", true, true},
                              Case{"down since the start, ordinary user", false, false}}) {
        SCOPED_TRACE(which.name);
        platformkit::testing::TempDir directory;
        std::filesystem::create_directories(directory.path() / "sockets");
        const auto flows = directory.path() / "flows.jsonl";
        std::ofstream(flows) << "";
        std::optional<testing::RunningFilter> filter;
        if (which.runsFirst) {
            filter.emplace(directory.path(), flows);
            ASSERT_TRUE(filter->waitReady()) << filter->log();
        }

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
            ASSERT_TRUE(processUntil([&] { return !probe.gatherings.empty(); }));
            NetworkInventory listed;
            if (which.listedAsRoot)
                for (const char* place : {"inet tervanquil output", "inet tervanquil input"})
                    listed.configurations.push_back(listedOwnChain(place));
            probe.finish(listed, {}, !which.listedAsRoot);
            const std::size_t ownRows = which.listedAsRoot ? 2 : 1;

            if (which.runsFirst) {
                ASSERT_TRUE(processUntil([&] { return model.reachable() && model.status(); })) << filter->log();
                ASSERT_TRUE(processUntil([&] { return ownFilterStates(*view).size() == ownRows; }));
                EXPECT_EQ(ownFilterStates(*view), std::vector<std::string>(ownRows, "on"));
                filter->stop();
                ASSERT_TRUE(processUntil([&] { return !model.reachable(); }));
                ASSERT_TRUE(model.status()) << "the last status is still held";
            } else {
                QTest::qWait(500);
                ASSERT_FALSE(model.reachable());
            }
            // No Refresh: the section follows the filter by itself.
            EXPECT_TRUE(processUntil([&] { return ownFilterStates(*view) == std::vector<std::string>(ownRows, "off"); }))
                << "the section shows " << ownFilterStates(*view).size() << " rows of the filter";

            // The report made now: no mode of a filter that is not running,
            // and its rows are off.
            PickedFile dialogs;
            dialogs.path = QString::fromStdString((directory.path() / "report.pdf").string());
            std::optional<ReportInput> made;
            ReportSheet::Hooks hooks;
            hooks.dialogs = &dialogs;
            hooks.setup = [&] { return std::optional<NetworkSetup>(NetworkSetup{listed, {}, !which.listedAsRoot}); };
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
            ASSERT_EQ(made->network->contentFilters.size(), ownRows);
            for (const auto& row : made->network->contentFilters) {
                EXPECT_TRUE(row.name.starts_with("Tervanquil network filter")) << row.name;
                EXPECT_EQ(row.detail.at("enabled"), "no") << row.name;
            }
            processUntil([&] { return !sheet->isVisible(); });

            // The JSON export made now says the same.
            SavedTo saved;
            saved.path = QString::fromStdString((directory.path() / "connections.json").string());
            ConnectionExporter::Context context;
            context.model = &model;
            context.network = &network;
            context.dialogs = &saved;
            ConnectionExporter::run(&window, {}, QString(), context);
            std::ifstream file(directory.path() / "connections.json");
            const auto document = nlohmann::json::parse(file);
            EXPECT_EQ(document["mode"], "unknown");
            std::size_t shownOff = 0;
            for (const auto& row : document["network"]["contentFilters"]) {
                EXPECT_TRUE(row["name"].get<std::string>().starts_with("Tervanquil network filter")) << row.dump();
                shownOff += row["detail"]["enabled"] == "no";
            }
            EXPECT_EQ(shownOff, ownRows) << document["network"].dump();
        }
        connection.finish();
        client.reset();
    }
}

} // namespace
} // namespace tervanquil

// The shell against the real filter daemon in development mode: the
// first-start notice holds the prompt registration back until it is
// accepted, and the main window's mode items change the filter's mode.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <QApplication>
#include <QAction>
#include <QSettings>
#include <QTemporaryDir>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "FilterConnection/ConnectionThread.hpp"
#include "FilterConnection/RunningFilter.hpp"
#include "Shell/ShellFixture.hpp"
#include "TestSupport.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilApp/MainWindow/MainWindow.hpp"
#include "TervanquilApp/MainWindow/ModeItems.hpp"
#include "TervanquilCore/Engine/PromptRequest.hpp"
#include "TervanquilCore/Model/TervanquilIPC.hpp"
#include "TervanquilApp/Shell/TervanquilApp.hpp"
#include "TervanquilApp/Shell/WindowRegistry.hpp"

namespace tervanquil {
namespace {

using testing::processUntil;

using namespace std::chrono_literals;

// The application's side of the filter's questions in this test: every
// question is answered at once with no answer, so the filter applies its
// fallback rather than waiting out the time-out; notices are dropped.
class AnswerNothing final : public AppXPCProtocol {
public:
    void ask(std::string, std::function<void(std::string)> reply) override {
        reply(TervanquilIPC::encode(PromptReply{}));
    }
    void blocked(std::string) override {}
};

TEST(ShellAgainstFilter, PromptsWaitForTheNoticeAndTheModeItemsReachTheFilter) {
    platformkit::testing::TempDir directory;
    std::filesystem::create_directories(directory.path() / "sockets");
    const auto flows = directory.path() / "flows.jsonl";
    std::ofstream(flows) << R"({"pid": 4242, "executable": "/usr/bin/curl", "uid": 1000, "host": "example.com", "address": "93.184.216.34", "port": 443})"
                         << "\n";
    testing::RunningFilter filter(directory.path(), flows);
    ASSERT_TRUE(filter.waitReady()) << filter.log();

    testing::ConnectionThread connection;
    auto client = std::make_unique<FilterClient>(connection.executor(), std::make_shared<AnswerNothing>(),
                                                 FilterClient::Options{directory.path() / "sockets", true});
    {
        QTemporaryDir settings;
        auto defaults = std::make_shared<QSettings>(settings.filePath("user.ini"), QSettings::IniFormat);
        managedconfig::ManagedConfig config(std::make_shared<managedconfig::StaticConfigSource>(),
                                            managedconfig::UserDefaultsSettingsSource(defaults));
        FilterModel model(*client, connection.executor(), FilterModel::Options{false, false, {50ms, 20ms, 10s, 5}});
        testing::AnsweringDialogs dialogs;
        TervanquilApp::Options options; // no tray: the main window opens
        TervanquilApp app(model, config, *defaults, dialogs, AppServices{}, options);
        app.finishLaunching();

        ASSERT_TRUE(processUntil([&] { return model.reachable() && model.status(); })) << filter.log();
        ASSERT_TRUE(app.windows().window("notice"));
        // Several polls later the filter still knows no application.
        const auto until = std::chrono::steady_clock::now() + 300ms;
        processUntil([&] { return std::chrono::steady_clock::now() > until; });
        EXPECT_FALSE(model.status()->appConnected);

        app.acceptNotice();
        ASSERT_TRUE(processUntil([&] { return model.status()->appConnected; })) << filter.log();

        auto* main = qobject_cast<MainWindow*>(app.windows().window("main"));
        ASSERT_TRUE(main);
        for (const auto kind : {FilterMode::Kind::monitorOnly, FilterMode::Kind::blockList}) {
            main->modeItems().action(kind)->trigger();
            ASSERT_TRUE(processUntil([&] { return model.status()->mode.kind == kind; }))
                << ModeItems::title(kind).toStdString() << "\n" << filter.log();
            EXPECT_TRUE(main->modeItems().action(kind)->isChecked());
        }
    }
    // The client outlives every operation on it; they end once the filter
    // is gone.
    filter.stop();
    connection.finish();
    client.reset();
}

} // namespace
} // namespace tervanquil

// The filter model against the real filter daemon in development mode, with
// simulated flows: polling, an edit and a filter that goes away, over the
// real connection.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "FilterConnection/ConnectionThread.hpp"
#include "FilterConnection/RunningFilter.hpp"
#include "TestSupport.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"

namespace tervanquil {
namespace {

using namespace std::chrono_literals;

using testing::ConnectionThread;
using testing::processUntil;

// Each assertion streams the daemon's log, so a daemon that never became ready or stopped
// answering shows why in the failure.
TEST(FilterModelAgainstFilter, PollsEditsAndNoticesTheFilterGoingAway) {
    static int argc = 1;
    static char name[] = "TervanquilFilterModelEndToEndTests";
    static char* argv[] = {name, nullptr};
    // argc and argv are static because the application keeps referring to them while it exists.
    QCoreApplication application(argc, argv);

    platformkit::testing::TempDir directory;
    std::filesystem::create_directories(directory.path() / "sockets");
    const auto flows = directory.path() / "flows.jsonl";
    // One simulated flow as a single JSON line in the flow file gives the daemon something to
    // decide.
    std::ofstream(flows) << R"({"pid": 4242, "executable": "/usr/bin/curl", "uid": 1000, "host": "example.com", "address": "93.184.216.34", "port": 443})"
                         << "\n";
    testing::RunningFilter filter(directory.path(), flows);
    ASSERT_TRUE(filter.waitReady()) << filter.log();

    ConnectionThread connection;
    // The client looks for the daemon's socket in the same sockets directory that RunningFilter
    // passes to the daemon through TERVANQUIL_SOCKET_DIR.
    auto client = std::make_unique<FilterClient>(connection.executor(), nullptr,
                                                 FilterClient::Options{directory.path() / "sockets", true});
    {
        // The braces end the model before the connection thread finishes, so none of its
        // operations are left running against the client.
        FilterModel model(*client, connection.executor(), FilterModel::Options{false, false, {50ms, 20ms, 10s, 5}});
        model.start();
        ASSERT_TRUE(processUntil([&] { return model.reachable() && model.status(); })) << filter.log();
        EXPECT_FALSE(model.lastError());

        FilterMode block;
        block.kind = FilterMode::Kind::blockEverything;
        model.setMode(block);
        ASSERT_TRUE(processUntil([&] { return model.status()->mode.kind == FilterMode::Kind::blockEverything; }))
            << filter.log();

        // SIGTERM ends the daemon; the model must notice this on a later poll, mark itself
        // unreachable and set an error.
        filter.stop();
        ASSERT_TRUE(processUntil([&] { return !model.reachable(); }));
        EXPECT_TRUE(model.lastError());
        // What was shown stays.
        EXPECT_EQ(model.status()->mode.kind, FilterMode::Kind::blockEverything);
    }
    // The client outlives every operation on it.
    connection.finish();
    client.reset();
}

} // namespace
} // namespace tervanquil

// The Rules section against the real filter daemon in development mode: a
// preset added, a rule flipped and removed through the view's own actions,
// each read back from the filter.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "FilterConnection/ConnectionThread.hpp"
#include "FilterConnection/RunningFilter.hpp"
#include "TervanquilApp/FilterConnection/FilterClient.hpp"
#include "TervanquilApp/FilterModel/FilterModel.hpp"
#include "TervanquilApp/Rules/RulesTableModel.hpp"
#include "TervanquilApp/Rules/RulesView.hpp"
#include "TervanquilApp/Rules/StandardRule.hpp"
#include "Rules/RulesTestSupport.hpp"

namespace tervanquil {
namespace {

using namespace std::chrono_literals;

using testing::ConnectionThread;
using testing::processUntil;

// Returns a pointer into `rules` to the first rule that passes `test`, or null when none does. The
// pointer is only good while that vector is unchanged, so the rule is copied out before the
// model's rules change.
const Rule* find(const std::vector<Rule>& rules, const std::function<bool(const Rule&)>& test) {
    for (const Rule& rule : rules)
        if (test(rule)) return &rule;
    return nullptr;
}

// Drives the Rules section against the running filter in three steps: add the DNS preset from the
// standard rules menu, flip its verdict from the context menu, then remove it with the Remove
// button. After each step it turns the event loop until the model's rules show the filter's
// answer, and it appends the filter's log to any failure.
void presetFlipAndRemove(testing::RunningFilter& filter, FilterAccess& client, asio::any_io_executor executor) {
    {
        FilterModel model(client, executor, FilterModel::Options{false, false, {50ms, 20ms, 10s, 5}});
        model.start();
        ASSERT_TRUE(processUntil([&] { return model.reachable() && !model.rules().empty(); })) << filter.log();
        // The daemon starts with rules of its own, so every later count is taken relative to this
        // one rather than to a fixed number.
        const std::size_t seeded = model.rules().size();

        RulesView view(model, {}, RulesView::Options{false, std::make_shared<testing::FakeDialogs>(), nullptr});
        // The fourth entry of the standard rules menu. The text check that follows stops the test
        // if the menu's order changes, instead of triggering some other preset.
        auto* dns = view.findChild<QMenu*>(QStringLiteral("standardRulesMenu"))->actions()[3];
        ASSERT_EQ(dns->text(), "Allow DNS for Every App");
        dns->trigger();
        ASSERT_TRUE(processUntil([&] { return model.rules().size() == seeded + 1; })) << filter.log();
        // The filter assigns what the model shows, so the new rule is found by what it matches,
        // port 53 for any app, rather than by an id known beforehand.
        const Rule* added = find(model.rules(), [](const Rule& r) { return r.port == 53 && r.app == AppMatch::any(); });
        ASSERT_TRUE(added);
        const Rule dnsRule = *added;
        EXPECT_EQ(dnsRule.verdict, Verdict::allow);

        // Chosen again: the filter already holds it.
        dns->trigger();

        QMenu menu;
        view.fillContextMenu(menu, {dnsRule.id});
        // The second item is the verdict flip; for an allow rule it reads "Change to Deny".
        ASSERT_EQ(menu.actions()[1]->text(), "Change to Deny");
        menu.actions()[1]->trigger();
        ASSERT_TRUE(processUntil([&] {
            const Rule* r = find(model.rules(), [&](const Rule& x) { return x.id == dnsRule.id; });
            return r && r->verdict == Verdict::deny;
        })) << filter.log();
        // Still exactly one more than the seed, so neither the second DNS trigger nor the flip
        // added a rule.
        EXPECT_EQ(model.rules().size(), seeded + 1);

        auto* table = view.table();
        // Rows follow the filter's order, so the row to select is found by comparing each row's id
        // role with the rule's id.
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            const QModelIndex index = table->model()->index(row, 0);
            if (index.data(RulesTableModel::idRole).toString().toStdString() == dnsRule.id.string())
                table->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        view.findChild<QPushButton*>(QStringLiteral("remove"))->click();
        ASSERT_TRUE(processUntil([&] { return model.rules().size() == seeded; })) << filter.log();
        EXPECT_FALSE(find(model.rules(), [&](const Rule& r) { return r.id == dnsRule.id; }));
    }
}

TEST(RulesViewAgainstFilter, PresetFlipAndRemoveReachTheFilter) {
    // Root for the filter: the sockets directory and an empty flows file are created before the
    // filter starts and waits until ready.
    QTemporaryDir directory(QStringLiteral("/tmp/tq-rules-XXXXXX"));
    const std::filesystem::path root = directory.path().toStdString();
    std::filesystem::create_directories(root / "sockets");
    const auto flows = root / "flows.jsonl";
    std::ofstream(flows).close();
    testing::RunningFilter filter(root, flows);
    ASSERT_TRUE(filter.waitReady()) << filter.log();

    ConnectionThread connection;
    auto client = std::make_unique<FilterClient>(connection.executor(), nullptr, FilterClient::Options{root / "sockets", true});
    presetFlipAndRemove(filter, *client, connection.executor());
    // With the filter gone the client's operations end, and the client
    // outlives every one of them.
    filter.stop();
    connection.finish();
    client.reset();
}

} // namespace
} // namespace tervanquil

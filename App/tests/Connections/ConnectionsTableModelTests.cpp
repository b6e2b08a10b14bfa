#include "TervanquilApp/Connections/ConnectionsTableModel.hpp"

#include <algorithm>

#include <QApplication>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTableView>

#include <gtest/gtest.h>

#include "Widgets/NoIconTheme.hpp"

#include "Connections/Records.hpp"
#include "TervanquilCore/Records/ConnectionFilter.hpp"

namespace tervanquil {
namespace {

using testing::connection;

std::vector<ConnectionRecord> sample() {
    return {
        connection("/usr/bin/curl", "example.org", "93.184.216.34", 443, Verdict::allow, 50),
        connection("/usr/bin/ssh", std::nullopt, "10.0.0.5", 22, Verdict::allow, 40),
        connection("/usr/lib/firefox/firefox", "tracker.example", "203.0.113.9", 443, Verdict::deny, 30),
        connection("/usr/bin/dig", "example.net", "192.168.1.1", 53, Verdict::allow, 20),
        connection("/usr/bin/curl", "example.com", "2001:db8::1", 8080, Verdict::deny, 10),
    };
}

std::vector<UUID> ids(const std::vector<ConnectionRecord>& records) {
    std::vector<UUID> out;
    for (const auto& record : records) out.push_back(record.id());
    return out;
}

class ConnectionsTableModelTest : public ::testing::Test {
protected:
    ConnectionsTableModelTest() { model.setClock([] { return testing::fixedNow(); }); }
    ConnectionsTableModel model;
};

// The rows are the filter evaluator's own answer, newest first.
TEST_F(ConnectionsTableModelTest, RowsAreTheRecordsTheEvaluatorMatchesNewestFirst) {
    const auto records = sample();
    model.setSnapshot(records);
    for (const char* expression : {"", "denied", "app == curl", "ip.private", "port in {53 22}", "!ip.private && allowed",
                                   "example", "age < 25s"}) {
        SCOPED_TRACE(expression);
        model.setExpression(expression);
        ASSERT_FALSE(model.parseError());
        std::vector<ConnectionRecord> expected;
        const ConnectionFilter filter(expression);
        for (const auto& record : records) {
            if (filter.matches(record, testing::fixedNow())) expected.push_back(record);
        }
        std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(ids(model.records()), ids(expected));
    }
}

// A pass takes the last pass's answer for the records it saw as they are
// now; a record changed under the same identifier, a new one, and any answer
// that depends on the time are worked out again.
TEST_F(ConnectionsTableModelTest, RowsStayTheEvaluatorsAnswerAsRecordsChangeAndTimePasses) {
    Date now = testing::fixedNow();
    model.setClock([&] { return now; });
    for (const char* expression : {"denied", "!ip.private && port in {443 8080}", "age < 25s"}) {
        SCOPED_TRACE(expression);
        now = testing::fixedNow();
        auto records = sample();
        const ConnectionFilter filter(expression);
        const auto check = [&] {
            model.setSnapshot(records);
            std::vector<UUID> expected;
            for (auto index : ConnectionsTableModel::derive(records, &filter, true, now)) {
                expected.push_back(records[index].id());
            }
            EXPECT_EQ(ids(model.records()), expected);
        };
        model.setExpression(expression);
        check();
        records[0].verdict = Verdict::deny;
        records[2].verdict = Verdict::allow;
        records[1].flow.destination = Destination("ssh.example", "198.51.100.7", 443);
        check();
        now += std::chrono::seconds(20);
        records.push_back(connection("/usr/bin/wget", "new.example", "198.51.100.8", 443, Verdict::deny, -15));
        check();
    }
}

TEST_F(ConnectionsTableModelTest, AnExpressionThatDoesNotParseShowsEveryRecordAndTheError) {
    model.setSnapshot(sample());
    QSignalSpy errors(&model, &ConnectionsTableModel::parseErrorChanged);
    model.setExpression("port ==");
    ASSERT_TRUE(model.parseError());
    EXPECT_EQ(*model.parseError(), QString("A value is missing"));
    EXPECT_EQ(model.shownCount(), 5u);
    model.setExpression("port == 22");
    EXPECT_FALSE(model.parseError());
    EXPECT_EQ(model.shownCount(), 1u);
    EXPECT_EQ(errors.count(), 2);
}

// Arrivals and a narrower filter are told as row insertions and removals, so
// the table keeps its place; they never reset it.
TEST_F(ConnectionsTableModelTest, ChangesArriveAsRowInsertionsAndRemovalsNotResets) {
    auto records = sample();
    model.setSnapshot(records);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

    records.push_back(connection("/usr/bin/wget", "new.example", std::nullopt, 443, Verdict::allow, 1));
    records.push_back(connection("/usr/bin/wget", "newer.example", std::nullopt, 443, Verdict::allow, 0));
    records.erase(records.begin()); // the oldest falls out of the history
    model.setSnapshot(records);
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted.at(0).at(1).toInt(), 0); // at the top, newest first
    EXPECT_EQ(inserted.at(0).at(2).toInt(), 1);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(1).toInt(), 4); // the old bottom row, removed before the arrivals

    model.setExpression("app == wget");
    EXPECT_EQ(model.shownCount(), 2u);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(model.data(model.index(0, ConnectionsTableModel::destinationColumn), Qt::DisplayRole).toString(),
              QString("newer.example"));
}

TEST_F(ConnectionsTableModelTest, EqualTimesKeepTheSnapshotOrderInBothDirections) {
    auto a = connection("/usr/bin/a", "a.example", std::nullopt, 1, Verdict::allow, 5);
    auto b = connection("/usr/bin/b", "b.example", std::nullopt, 1, Verdict::allow, 5);
    auto c = connection("/usr/bin/c", "c.example", std::nullopt, 1, Verdict::allow, 9);
    model.setSnapshot({a, b, c});
    EXPECT_EQ(ids(model.records()), (std::vector<UUID>{a.id(), b.id(), c.id()}));
    model.setNewestFirst(false);
    EXPECT_EQ(ids(model.records()), (std::vector<UUID>{c.id(), a.id(), b.id()}));
}

// Large snapshots are filtered on a worker; the rows are the same.
TEST_F(ConnectionsTableModelTest, AWorkerPassGivesTheSameRows) {
    std::vector<ConnectionRecord> records;
    for (int i = 0; i < 3000; ++i) {
        records.push_back(connection(i % 3 ? "/usr/bin/curl" : "/usr/bin/ssh", "h" + std::to_string(i) + ".example",
                                     std::nullopt, 443, i % 2 ? Verdict::allow : Verdict::deny, 3000 - i));
    }
    model.setBackgroundThreshold(1000);
    QSignalSpy done(&model, &ConnectionsTableModel::rowsChanged);
    model.setSnapshot(records);
    model.setExpression("app == ssh && denied");
    while (model.deriving()) ASSERT_TRUE(done.wait(10000));
    const auto expected = ConnectionsTableModel::derive(records, std::make_unique<ConnectionFilter>("app == ssh && denied").get(),
                                                        true, testing::fixedNow());
    ASSERT_EQ(model.shownCount(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(model.recordAt(i).id(), records[expected[i]].id());
}

// The worker also works out how its rows differ from the shown ones: a view
// over a large snapshot still sees arrivals as insertions and removals, only
// the changed record as changed, and keeps its selected record selected.
TEST_F(ConnectionsTableModelTest, WorkerPassesTellArrivalsAsRunsAndAViewKeepsItsSelection) {
    std::vector<ConnectionRecord> records;
    for (int i = 0; i < 3000; ++i) {
        records.push_back(connection("/usr/bin/curl", "h" + std::to_string(i) + ".example", std::nullopt, 443,
                                     Verdict::allow, 10'000 - i));
    }
    model.setBackgroundThreshold(1000);
    QSignalSpy done(&model, &ConnectionsTableModel::rowsChanged);
    model.setSnapshot(records);
    while (model.deriving()) ASSERT_TRUE(done.wait(10000));
    QTableView view;
    view.setModel(&model);
    view.selectRow(10);
    const UUID selected = model.recordAt(10).id();

    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    records.erase(records.begin(), records.begin() + 2); // the two oldest, at the bottom
    for (int i = 0; i < 3; ++i) {
        records.push_back(connection("/usr/bin/wget", "n" + std::to_string(i) + ".example", std::nullopt, 443,
                                     Verdict::allow, 5 - i));
    }
    const UUID altered = model.recordAt(20).id(); // at row 23 after the arrivals
    std::find_if(records.begin(), records.end(), [&](const auto& record) { return record.id() == altered; })->verdict =
        Verdict::deny;
    model.setSnapshot(records);
    while (model.deriving()) ASSERT_TRUE(done.wait(10000));

    EXPECT_EQ(resets.count(), 0);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(1).toInt(), 2998);
    EXPECT_EQ(removed.at(0).at(2).toInt(), 2999);
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted.at(0).at(1).toInt(), 0);
    EXPECT_EQ(inserted.at(0).at(2).toInt(), 2);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 23);
    EXPECT_EQ(changed.at(0).at(1).toModelIndex().row(), 23);
    EXPECT_EQ(model.recordAt(23).id(), altered);
    EXPECT_EQ(model.recordAt(23).verdict, Verdict::deny);

    const auto rows = view.selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.front().row(), 13);
    EXPECT_EQ(model.recordAt(13).id(), selected);
}

// Snapshots that come while a worker pass runs are taken up together by one
// later pass, which shows the latest of them: passes never queue up.
TEST_F(ConnectionsTableModelTest, SnapshotsDuringAWorkerPassEndInTheLatest) {
    std::vector<ConnectionRecord> records;
    for (int i = 0; i < 2000; ++i) {
        records.push_back(connection("/usr/bin/curl", "h" + std::to_string(i) + ".example", std::nullopt, 443,
                                     Verdict::allow, 10'000 - i));
    }
    model.setBackgroundThreshold(1000);
    QSignalSpy done(&model, &ConnectionsTableModel::rowsChanged);
    for (int i = 0; i < 5; ++i) {
        records.push_back(connection("/usr/bin/wget", "n" + std::to_string(i) + ".example", std::nullopt, 443,
                                     Verdict::allow, 5 - i));
        model.setSnapshot(records);
    }
    while (model.deriving()) ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(done.count(), 2); // the running pass, then one for the rest
    ASSERT_EQ(model.shownCount(), records.size());
    EXPECT_EQ(model.recordAt(0).id(), records.back().id());
}

// Snapshots that keep coming faster than a worker pass: each pass that comes
// back is shown all the same, so the table moves on instead of waiting for a
// pause in the stream.
TEST_F(ConnectionsTableModelTest, AStreamFasterThanTheWorkerStillShowsEachPass) {
    std::vector<ConnectionRecord> records;
    for (int i = 0; i < 1500; ++i) {
        records.push_back(connection("/usr/bin/curl", "h" + std::to_string(i) + ".example", std::nullopt, 443,
                                     Verdict::allow, 10'000 - i));
    }
    model.setBackgroundThreshold(1000);
    model.setSnapshot(records);
    for (int i = 0; i < 3; ++i) {
        QThreadPool::globalInstance()->waitForDone(); // the pass is back, not yet taken
        records.push_back(connection("/usr/bin/wget", "n" + std::to_string(i) + ".example", std::nullopt, 443,
                                     Verdict::allow, 5 - i));
        const UUID previous = records[records.size() - 2].id();
        model.setSnapshot(records);
        QApplication::processEvents();
        EXPECT_TRUE(model.deriving());
        ASSERT_EQ(model.shownCount(), records.size() - 1);
        EXPECT_EQ(model.recordAt(0).id(), previous);
    }
    QSignalSpy done(&model, &ConnectionsTableModel::rowsChanged);
    while (model.deriving()) ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(model.recordAt(0).id(), records.back().id());
}

// Every reason has a picture in its column, also where no icon theme has
// the reason's own.
TEST_F(ConnectionsTableModelTest, EveryReasonShowsAPictureWithoutAnIconTheme) {
    const testing::NoIconTheme bare;
    std::vector<ConnectionRecord> records;
    for (const Reason& reason : {Reason::rule(UUID::random(), RuleOrigin::baseline), Reason::rule(UUID::random(), RuleOrigin::user),
                                 Reason::rule(UUID::random(), RuleOrigin::managed), Reason::promptAnswer(),
                                 Reason::mode(FilterMode::Kind::ask)}) {
        auto record = sample().front();
        record.flow.id = UUID::random();
        record.reason = reason;
        records.push_back(record);
    }
    model.setSnapshot(records);
    ASSERT_EQ(model.rowCount(), int(records.size()));
    for (int row = 0; row < model.rowCount(); ++row)
        EXPECT_FALSE(qvariant_cast<QIcon>(model.index(row, ConnectionsTableModel::reasonColumn).data(Qt::DecorationRole)).isNull())
            << "row " << row;
}

} // namespace
} // namespace tervanquil

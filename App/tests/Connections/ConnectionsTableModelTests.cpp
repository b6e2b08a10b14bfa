#include "TervanquilApp/Connections/ConnectionsTableModel.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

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

} // namespace
} // namespace tervanquil

#include "TervanquilApp/Connections/ConnectionExporter.hpp"

#include <QApplication>

#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QFile>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "Connections/ViewFixture.hpp"
#include "TervanquilApp/NetworkViews/NetworkModel.hpp"
#include "TervanquilCore/Network/PathBuilder.hpp"
#include "TervanquilCore/Records/ConnectionExport.hpp"
#include "TervanquilCore/Records/NetworkSummary.hpp"

namespace tervanquil {
namespace {

using testing::connection;

// The dialogs as a test answers them, remembering what was asked.
class ScriptedDialogs : public ConnectionExporter::Dialogs {
public:
    std::optional<Choice> choice;
    bool replace = true;
    QString suggested;
    ConnectionExporter::Count count{-1, -1};
    std::vector<QString> replaceQuestions;
    std::vector<QString> failures;
    std::vector<QString> revealed;

    std::optional<Choice> chooseFile(QWidget*, const QString& suggestedName, ConnectionExporter::Count shown) override {
        suggested = suggestedName;
        count = shown;
        return choice;
    }
    bool confirmReplace(QWidget*, const QString& path) override {
        replaceQuestions.push_back(path);
        return replace;
    }
    void showFailure(QWidget*, const QString& message, const QString& detail) override {
        failures.push_back(message + ": " + detail);
    }
    void reveal(const QString& path) override { revealed.push_back(path); }
};

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A network setup with a resolver, read at once, and route and proxy
// lookups that answer at once and are counted.
struct CountingProbe {
    NetworkInventory inventory;
    int gatherings = 0;
    std::vector<std::string> routes;
    std::vector<std::string> proxies;

    CountingProbe() {
        DNSResolver resolver;
        resolver.number = 1;
        resolver.nameservers = {"192.0.2.53"};
        inventory.dns = {resolver};
        inventory.gathered = testing::fixedNow();
    }
    static std::optional<RouteInfo> route(const std::string& address) {
        return RouteInfo{address, std::string("10.0.0.1"), std::string("eth0")};
    }
    static std::optional<ProxyChoice> proxy() { return ProxyChoice::proxy("HTTP", "proxy.lan", 3128); }

    NetworkModel::Options options() {
        NetworkModel::Options options;
        options.now = [] { return testing::fixedNow(); };
        options.gather = [this](std::function<void(NetworkSetup)> finished) {
            ++gatherings;
            finished(NetworkSetup{inventory, {}});
        };
        options.route = [this](std::string address, std::function<void(std::optional<RouteInfo>)> found) {
            routes.push_back(address);
            found(route(address));
        };
        options.proxy = [this](std::optional<std::string> host, std::optional<std::string> address,
                               std::optional<std::int64_t> port, std::function<void(std::optional<ProxyChoice>)> found) {
            proxies.push_back(host.value_or("") + "|" + address.value_or("") + "|" +
                              (port ? std::to_string(*port) : std::string()));
            found(proxy());
        };
        return options;
    }
};

class ConnectionExporterTest : public testing::ViewFixture {
protected:
    ConnectionExporter::Context context(NetworkModel* network = nullptr) {
        ConnectionExporter::Context made;
        made.model = &model;
        made.network = network;
        made.dialogs = &dialogs;
        made.clock = [] { return testing::fixedNow(); };
        made.timeZone = TimeZone::utc();
        return made;
    }
    QString path(const QString& name) const { return files.filePath(name); }

    QTemporaryDir files;
    ScriptedDialogs dialogs;
    CountingProbe probe;
    std::vector<ConnectionRecord> records{
        connection("/usr/bin/curl", "example.org", "93.184.216.34", 443, Verdict::allow, 5),
        connection("/usr/bin/ssh", std::nullopt, "10.0.0.5", 22, Verdict::deny, 1),
    };
};

TEST_F(ConnectionExporterTest, CSVHoldsTheRecordsInOrderWithThePathColumnOnlyWhenAsked) {
    // It replaces an export others could read.
    {
        QFile existing(path("out.csv"));
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("older");
        ASSERT_TRUE(existing.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    }
    dialogs.choice = {{path("out.csv"), {ConnectionExporter::Format::csv, false}}};
    ConnectionExporter::run(nullptr, records, "port == 22", context());
    EXPECT_EQ(dialogs.suggested, QString("Tervanquil connections 2027-01-15"));
    EXPECT_EQ(dialogs.count, (ConnectionExporter::Count{2, 2}));
    std::vector<ConnectionExport::Row> rows;
    for (const auto& record : records) rows.emplace_back(record, std::nullopt, TimeZone::utc());
    EXPECT_EQ(contents(path("out.csv")).toStdString(), ConnectionExport::csv(rows, false));
    // Every user's history: the writer's alone.
    EXPECT_EQ(std::filesystem::status(path("out.csv").toStdString()).permissions(), std::filesystem::perms(0600));
    EXPECT_EQ(dialogs.revealed, (std::vector<QString>{path("out.csv")}));

}

// With the paths wanted the network setup is read once and each address and
// proxy key looked up once; the stages are the ones the setup gives.
TEST_F(ConnectionExporterTest, PathsComeFromTheNetworkSetupWithOneLookupPerAddressAndProxyKey) {
    NetworkModel network(probe.options());
    std::vector<ConnectionRecord> many;
    for (int i = 0; i < 10; ++i) many.push_back(connection("/usr/bin/curl", "example.org", "93.184.216.34", 443));
    many.push_back(connection("/usr/bin/curl", "example.org", "93.184.216.34", 80));
    many.push_back(connection("/usr/bin/dig", std::nullopt, std::nullopt, 53));
    many.push_back(connection("/usr/bin/dig", std::nullopt, std::nullopt, 53));

    dialogs.choice = {{path("paths.csv"), {ConnectionExporter::Format::csv, true}}};
    bool done = false;
    ConnectionExporter::run(nullptr, many, QString(), context(&network), [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_EQ(probe.gatherings, 1);
    EXPECT_EQ(probe.routes, (std::vector<std::string>{"93.184.216.34"}));
    EXPECT_EQ(probe.proxies, (std::vector<std::string>{"example.org|93.184.216.34|443", "example.org|93.184.216.34|80",
                                                       "||53"}));

    std::vector<ConnectionExport::Row> rows;
    for (const auto& record : many) {
        const auto& destination = record.flow.destination;
        const auto route = destination.address ? probe.route(*destination.address) : std::nullopt;
        rows.emplace_back(record, PathBuilder::build(record, probe.inventory, route, probe.proxy()), TimeZone::utc());
    }
    const QByteArray written = contents(path("paths.csv"));
    EXPECT_EQ(written.toStdString(), ConnectionExport::csv(rows, true));
    EXPECT_TRUE(written.contains("192.0.2.53"));
    EXPECT_TRUE(written.contains("proxy.lan"));
    EXPECT_EQ(dialogs.revealed, (std::vector<QString>{path("paths.csv")}));

    // A setup read less than a minute ago is not read again; without the
    // paths nothing is looked up at all.
    done = false;
    ConnectionExporter::run(nullptr, records, QString(), context(&network), [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    dialogs.choice = {{path("plain.csv"), {ConnectionExporter::Format::csv, false}}};
    ConnectionExporter::run(nullptr, many, QString(), context(&network));
    EXPECT_EQ(probe.gatherings, 1);
    EXPECT_EQ(probe.routes.size(), 3u);
}

TEST_F(ConnectionExporterTest, JSONNamesTheFilterModeApplicationAndNetworkSetup) {
    NetworkModel network(probe.options());
    dialogs.choice = {{path("out.json"), {ConnectionExporter::Format::json, false}}};
    ConnectionExporter::run(nullptr, records, "port == 22", context(&network));
    const auto document = nlohmann::json::parse(contents(path("out.json")).toStdString());
    EXPECT_EQ(document["filter"], "port == 22");
    EXPECT_EQ(document["mode"], "unknown"); // no status has come: no mode is in force
    EXPECT_EQ(document["count"], 2);
    EXPECT_EQ(document["connections"].size(), 2u);
    EXPECT_EQ(document["connections"][1]["destinationAddress"], "10.0.0.5");
    EXPECT_EQ(document["exportedAt"], "2027-01-15T08:00:00Z");
    EXPECT_EQ(document["application"].get<std::string>().rfind("Tervanquil ", 0), 0u);
    // Without the paths the setup is the one the model holds, here never
    // read: its initial one.
    EXPECT_EQ(probe.gatherings, 0);
    // Beside it, the own filter's row: off, as it does not answer.
    const auto setupOf = [&](nlohmann::json shown) {
        EXPECT_EQ(shown["contentFilters"].size(), 1u);
        EXPECT_EQ(shown["contentFilters"][0]["detail"]["enabled"], "no");
        shown.erase("contentFilters");
        return shown;
    };
    const auto inventoryOf = [&] {
        auto held = nlohmann::json::parse(toJson(NetworkSummary(network.inventory())).dump());
        held.erase("contentFilters");
        return held;
    };
    EXPECT_EQ(setupOf(document["network"]), inventoryOf());

    network.refresh();
    ASSERT_TRUE(runUntil([&] { return network.loaded(); }));
    ConnectionExporter::run(nullptr, records, QString(), context(&network));
    const auto read = nlohmann::json::parse(contents(path("out.json")).toStdString());
    EXPECT_EQ(setupOf(read["network"]), inventoryOf());
    EXPECT_NE(read["network"], document["network"]);
}

// A record the filter booked for a flood of flows keeps its count and last
// time in the JSON, and the save dialog counts every connection and the rows
// that hold them. The CSV's
// columns are a file format: its line for that record is the one it would be
// for the first flow alone.
TEST_F(ConnectionExporterTest, ACountedRecordKeepsItsCountInTheJSONAndTheCSVItsColumns) {
    records.push_back(testing::counted(connection("/usr/bin/curl", "example.org", "93.184.216.34", 443, Verdict::deny, 3),
                                       4812, std::chrono::seconds(8)));
    dialogs.choice = {{path("out.json"), {ConnectionExporter::Format::json, false}}};
    ConnectionExporter::run(nullptr, records, QString(), context());
    EXPECT_EQ(dialogs.count, (ConnectionExporter::Count{3, 4814}));
    const auto document = nlohmann::json::parse(contents(path("out.json")).toStdString());
    EXPECT_EQ(document["count"], 3); // the rows
    const auto& rows = document["connections"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2]["flowCount"], 4812);
    EXPECT_EQ(rows[2]["timeUTC"], "2027-01-15T07:59:57Z");
    EXPECT_EQ(rows[2]["lastDate"], "2027-01-15T08:00:05Z");
    EXPECT_FALSE(rows[0].contains("flowCount") || rows[0].contains("lastDate")) << rows[0].dump();

    dialogs.choice = {{path("out.csv"), {ConnectionExporter::Format::csv, false}}};
    ConnectionExporter::run(nullptr, records, QString(), context());
    auto single = records;
    single[2].flowCount.reset();
    single[2].lastDate.reset();
    std::vector<ConnectionExport::Row> plain;
    for (const auto& record : single) plain.emplace_back(record, std::nullopt, TimeZone::utc());
    EXPECT_EQ(contents(path("out.csv")).toStdString(), ConnectionExport::csv(plain, false));
}

// A setup gathered without root lacks the packet filters (an administrator's
// export as much as anyone's): the file says so and what else could not be
// read, in a key of its own, as the report does. A complete one has no notes.
TEST_F(ConnectionExporterTest, JSONSaysWhatTheSetupCouldNotShowAndWhy) {
    const std::string note = "ip could not be run on this computer, so WireGuard and tun devices are not shown.";
    auto options = probe.options();
    bool asRoot = false;
    options.gather = [&](std::function<void(NetworkSetup)> finished) {
        finished(NetworkSetup{probe.inventory, asRoot ? std::vector<std::string>{} : std::vector<std::string>{note},
                              !asRoot});
    };
    NetworkModel network(std::move(options));
    network.refresh();
    ASSERT_TRUE(runUntil([&] { return network.loaded(); }));
    dialogs.choice = {{path("out.json"), {ConnectionExporter::Format::json, false}}};
    ConnectionExporter::run(nullptr, records, QString(), context(&network));
    auto document = nlohmann::json::parse(contents(path("out.json")).toStdString());
    EXPECT_EQ(document["notes"], nlohmann::json::parse(R"([
        "The packet filters could not be listed: that needs root. \"tervanquil --cli network\" run as root (for example with sudo) shows them.",
        "ip could not be run on this computer, so WireGuard and tun devices are not shown."])"));
    EXPECT_EQ(document["count"], 2); // the other keys stay as they were

    asRoot = true;
    network.refresh();
    ASSERT_TRUE(runUntil([&] { return !network.packetFiltersNeedRoot(); }));
    ConnectionExporter::run(nullptr, records, QString(), context(&network));
    document = nlohmann::json::parse(contents(path("out.json")).toStdString());
    EXPECT_FALSE(document.contains("notes"));
}

// The name typed with another extension is written with the format's, and
// the question about replacing is asked about that file: answering no leaves
// it as it was.
TEST_F(ConnectionExporterTest, TheExtensionIsSettledBeforeTheReplaceQuestion) {
    {
        QFile existing(path("report.json"));
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("keep me");
    }
    dialogs.choice = {{path("report.txt"), {ConnectionExporter::Format::json, false}}};
    dialogs.replace = false;
    ConnectionExporter::run(nullptr, records, QString(), context());
    EXPECT_EQ(dialogs.replaceQuestions, (std::vector<QString>{path("report.json")}));
    EXPECT_EQ(contents(path("report.json")), QByteArray("keep me"));
    EXPECT_FALSE(QFile::exists(path("report.txt")));

    // A name without an extension gets one, and no question for a new file.
    dialogs.choice = {{path("fresh"), {ConnectionExporter::Format::csv, false}}};
    ConnectionExporter::run(nullptr, records, QString(), context());
    EXPECT_TRUE(QFile::exists(path("fresh.csv")));
    EXPECT_EQ(dialogs.replaceQuestions.size(), 1u);
}

TEST_F(ConnectionExporterTest, CancellingWritesNothingAndAWriteFailureIsShown) {
    ConnectionExporter::run(nullptr, records, QString(), context());
    EXPECT_TRUE(QDir(files.path()).isEmpty());
    EXPECT_TRUE(dialogs.failures.empty());

    // A regular file where the directory should be: the write cannot succeed.
    {
        QFile blocker(path("blocker"));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    dialogs.choice = {{path("blocker/out.csv"), {ConnectionExporter::Format::csv, false}}};
    ConnectionExporter::run(nullptr, records, QString(), context());
    ASSERT_EQ(dialogs.failures.size(), 1u);
    EXPECT_TRUE(dialogs.failures.front().startsWith("The export failed: "));
    EXPECT_TRUE(dialogs.revealed.empty());
}

TEST(ExportAccessory, EveryExportStartsWithCSVAndNoPath) {
    ExportAccessory accessory({7, 7});
    EXPECT_EQ(accessory.options().format, ConnectionExporter::Format::csv);
    EXPECT_FALSE(accessory.options().includePath);
    accessory.findChild<QRadioButton*>("formatJSON")->click();
    accessory.findChild<QCheckBox*>("includePath")->click();
    EXPECT_EQ(accessory.options().format, ConnectionExporter::Format::json);
    EXPECT_TRUE(accessory.options().includePath);
}

// The note says what the file holds: the connections, and where records
// stand for several of them, how many rows or records hold them and what a
// row keeps of them.
TEST(ExportAccessory, TheNoteSaysWhatTheFileHoldsInTheFormatChosen) {
    using ConnectionExporter::Format;
    const QString check = " The file names apps, paths and destinations: check it before you share it.";
    struct Case {
        ConnectionExporter::Count count;
        Format format;
        QString note;
    };
    const Case cases[] = {
        {{2, 2}, Format::csv, "Exports the 2 connections the filter shows." + check},
        {{2, 2}, Format::json, "Exports the 2 connections the filter shows." + check},
        {{3, 4830}, Format::csv,
         "Exports the 4830 connections the filter shows as 3 rows: connections that came too fast to be booked one by "
         "one share a row, with the first one's details." + check},
        {{3, 4830}, Format::json,
         "Exports the 4830 connections the filter shows as 3 records: connections that came too fast to be booked one "
         "by one share a record, which says how many." + check},
        // A connection's own window exports its one record.
        {{1, 4812}, Format::csv,
         "Exports the 4812 connections the filter shows as 1 row: connections that came too fast to be booked one by "
         "one share a row, with the first one's details." + check},
    };
    for (const auto& c : cases) EXPECT_EQ(ConnectionExporter::note(c.count, c.format), c.note);

    // In the dialog, the note follows the format and is shown whole.
    const auto dialog = ConnectionExporter::saveDialog(nullptr, "Tervanquil connections 2027-01-15", {3, 4830});
    dialog->show();
    QApplication::processEvents();
    auto& accessory = *dialog->findChild<ExportAccessory*>();
    auto* note = accessory.findChild<QLabel*>("exportNote");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), ConnectionExporter::note({3, 4830}, Format::csv));
    accessory.findChild<QRadioButton*>("formatJSON")->click();
    QApplication::processEvents();
    EXPECT_EQ(note->text(), ConnectionExporter::note({3, 4830}, Format::json));
    EXPECT_GE(note->height(), note->heightForWidth(note->width()));
    accessory.setFormat(Format::csv);
    EXPECT_EQ(note->text(), ConnectionExporter::note({3, 4830}, Format::csv));
}

// In the save dialog: the path option's text is shown whole, a click on it
// ticks the box, and the file type and Format buttons never disagree.
TEST(ExportSaveDialog, ThePathOptionIsShownWholeAndBothFormatChoosersAgree) {
    const auto dialog = ConnectionExporter::saveDialog(nullptr, "Tervanquil connections 2027-01-15", {3, 3});
    dialog->show();
    QApplication::processEvents();
    auto* accessory = dialog->findChild<ExportAccessory*>();
    ASSERT_NE(accessory, nullptr);
    auto* text = accessory->findChild<QLabel*>("includePathText");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->text().endsWith("slower)"));
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));
    EXPECT_LE(text->geometry().right(), accessory->contentsRect().right());
    QTest::mouseClick(text, Qt::LeftButton);
    EXPECT_TRUE(accessory->options().includePath);

    EXPECT_EQ(dialog->selectedNameFilter(), QString("Comma-separated text (*.csv)"));
    accessory->findChild<QRadioButton*>("formatJSON")->click();
    EXPECT_EQ(dialog->selectedNameFilter(), QString("JSON (*.json)"));
    // The user picks the other file type in the dialog.
    auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
    ASSERT_NE(types, nullptr);
    QTest::keyClick(types, Qt::Key_Up);
    EXPECT_EQ(dialog->selectedNameFilter(), QString("Comma-separated text (*.csv)"));
    EXPECT_EQ(accessory->options().format, ConnectionExporter::Format::csv);
    EXPECT_TRUE(accessory->findChild<QRadioButton*>("formatCSV")->isChecked());
}

} // namespace
} // namespace tervanquil

#include "TervanquilApp/Connections/ConnectionExporter.hpp"

#include <filesystem>

#include <QCheckBox>
#include <QFile>
#include <QRadioButton>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "Connections/ViewFixture.hpp"
#include "TervanquilCore/Network/PathBuilder.hpp"
#include "TervanquilCore/Records/ConnectionExport.hpp"

namespace tervanquil {
namespace {

using testing::connection;

// The dialogs as a test answers them, remembering what was asked.
class ScriptedDialogs : public ConnectionExporter::Dialogs {
public:
    std::optional<Choice> choice;
    bool replace = true;
    QString suggested;
    int count = -1;
    std::vector<QString> replaceQuestions;
    std::vector<QString> failures;
    std::vector<QString> revealed;

    std::optional<Choice> chooseFile(QWidget*, const QString& suggestedName, int records) override {
        suggested = suggestedName;
        count = records;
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

class ConnectionExporterTest : public testing::ViewFixture {
protected:
    ConnectionExporter::Context context() {
        ConnectionExporter::Context made;
        made.model = &model;
        made.dialogs = &dialogs;
        made.clock = [] { return testing::fixedNow(); };
        made.timeZone = TimeZone::utc();
        return made;
    }
    QString path(const QString& name) const { return files.filePath(name); }

    QTemporaryDir files;
    ScriptedDialogs dialogs;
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
    EXPECT_EQ(dialogs.count, 2);
    std::vector<ConnectionExport::Row> rows;
    for (const auto& record : records) rows.emplace_back(record, std::nullopt, TimeZone::utc());
    EXPECT_EQ(contents(path("out.csv")).toStdString(), ConnectionExport::csv(rows, false));
    // Every user's history: the writer's alone.
    EXPECT_EQ(std::filesystem::status(path("out.csv").toStdString()).permissions(), std::filesystem::perms(0600));
    EXPECT_EQ(dialogs.revealed, (std::vector<QString>{path("out.csv")}));

    dialogs.choice = {{path("paths.csv"), {ConnectionExporter::Format::csv, true}}};
    ConnectionExporter::run(nullptr, records, QString(), context());
    const QByteArray withPath = contents(path("paths.csv"));
    const QByteArray header = withPath.left(withPath.indexOf("\r\n"));
    EXPECT_TRUE(header.endsWith(",path"));
    EXPECT_TRUE(withPath.contains("not known yet"));
}

TEST_F(ConnectionExporterTest, JSONNamesTheFilterModeAndApplication) {
    dialogs.choice = {{path("out.json"), {ConnectionExporter::Format::json, false}}};
    ConnectionExporter::run(nullptr, records, "port == 22", context());
    const auto document = nlohmann::json::parse(contents(path("out.json")).toStdString());
    EXPECT_EQ(document["filter"], "port == 22");
    EXPECT_EQ(document["mode"], "unknown"); // no status has come yet
    EXPECT_EQ(document["count"], 2);
    EXPECT_EQ(document["connections"].size(), 2u);
    EXPECT_EQ(document["connections"][1]["destinationAddress"], "10.0.0.5");
    EXPECT_EQ(document["exportedAt"], "2027-01-15T08:00:00Z");
    EXPECT_EQ(document["application"].get<std::string>().rfind("Tervanquil ", 0), 0u);
    EXPECT_FALSE(document.contains("network"));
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
    ExportAccessory accessory(7);
    EXPECT_EQ(accessory.options().format, ConnectionExporter::Format::csv);
    EXPECT_FALSE(accessory.options().includePath);
    accessory.findChild<QRadioButton*>("formatJSON")->click();
    accessory.findChild<QCheckBox*>("includePath")->click();
    EXPECT_EQ(accessory.options().format, ConnectionExporter::Format::json);
    EXPECT_TRUE(accessory.options().includePath);
}

} // namespace
} // namespace tervanquil

/*
 * Checks the vertical layout of the PDF report writer: how far each drawing call moves the cursor
 * `y`, when a call moves to a new page, and that `finish` returns PDF bytes. Every test calls
 * `newPage` first, which sets one page and puts `y` at 48, so all expected positions count from
 * 48. The tests place content near the bottom by setting `y` to `kBottom` minus the room they
 * want.
 */
#include "ReportWriter.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tervanquil::ReportPDF {
namespace {

// Room is measured as `kBottom - y`, so tests stay right if the writer's limit changes.
constexpr double kBottom = Writer::bottomLimit;

const std::vector<Column> kColumns{{"Name", 0.5}, {"Value", 0.5}};

// Gives `count` identical rows of two cells, one for each column of `kColumns`.
std::vector<std::vector<std::string>> rows(size_t count) {
    return std::vector<std::vector<std::string>>(count, {"a", "Denied"});
}

TEST(ReportWriter, PrimitivesAdvanceByTheirFixedSteps) {
    Writer writer(0);
    writer.newPage();
    EXPECT_EQ(writer.pages, 1);
    EXPECT_DOUBLE_EQ(writer.y, 48);

    struct Step {
        const char* name;
        std::function<void()> draw;
        double advance;
    };
    // Text advances 1.45 times its size, so 22 gives 31.9. A two-row table advances 13 + 3 for the
    // titles, 12.5 per row and 6 after, which is 47. An empty list or table with a placeholder
    // advances one line of 9.5 text, which is 13.775.
    const Step steps[] = {
        {"text 22", [&] { writer.text("Title", 22, true, false); }, 22 * 1.45},
        {"heading", [&] { writer.heading("Summary"); }, 40},
        {"subheading", [&] { writer.subheading("VPN"); }, 19},
        {"three pairs", [&] { writer.keyValues({{"a", "1"}, {"b", "2"}, {"c", "3"}}, ""); }, 42},
        {"table of two rows", [&] { writer.table(kColumns, rows(2), ""); }, 13 + 3 + 2 * 12.5 + 6},
        {"empty list without placeholder", [&] { writer.keyValues({}, ""); }, 0},
        {"empty table without placeholder", [&] { writer.table(kColumns, {}, ""); }, 0},
        {"empty list with placeholder", [&] { writer.keyValues({}, "None."); }, 9.5 * 1.45},
        {"empty table with placeholder", [&] { writer.table(kColumns, {}, "There are no rules."); }, 9.5 * 1.45},
    };
    // All steps draw on the same writer, so their advances add up; the page count check after the
    // loop shows the total still fits on one page.
    for (const auto& step : steps) {
        const double before = writer.y;
        step.draw();
        EXPECT_NEAR(writer.y - before, step.advance, 1e-9) << step.name;
    }
    EXPECT_EQ(writer.pages, 1);
    writer.footer(); // never moves the position
    EXPECT_EQ(writer.pages, 1);
}

TEST(ReportWriter, PrimitivesMoveToANewPageWhenTheirRoomIsMissing) {
    struct Case {
        const char* name;
        double room; // space left above the bottom limit
        std::function<void(Writer&)> draw;
        int pages;
        double y; // afterwards
    };
    // A heading needs more than 46 of room even though it moves only 40. A 9.5 text stays on the
    // page with 13.4 left, which is less than its 13.775 advance. After a page break, `y` is 48
    // plus the advance.
    const Case cases[] = {
        {"heading with 46 left", 46.01, [](Writer& w) { w.heading("H"); }, 1, kBottom - 46.01 + 40},
        {"heading with 45.99 left", 45.99, [](Writer& w) { w.heading("H"); }, 2, 48 + 40},
        {"subheading with 29 left", 29, [](Writer& w) { w.subheading("S"); }, 2, 48 + 19},
        {"pair with 13 left", 13, [](Writer& w) { w.keyValues({{"a", "b"}}, ""); }, 2, 48 + 14},
        {"text 9.5 with 13.4 left", 13.4, [](Writer& w) { w.text("t", 9.5, false, false); }, 1, kBottom - 13.4 + 13.775},
        {"table with 39 left", 39, [](Writer& w) { w.table(kColumns, rows(1), ""); }, 2, 48 + 16 + 12.5 + 6},
        // Titles and one row fit; the second row moves and the titles repeat.
        {"table row that no longer fits", 40.5, [](Writer& w) { w.table(kColumns, rows(3), ""); }, 2,
         48 + 16 + 2 * 12.5 + 6},
    };
    for (const auto& c : cases) {
        Writer writer(0);
        writer.newPage();
        writer.y = kBottom - c.room;
        c.draw(writer);
        EXPECT_EQ(writer.pages, c.pages) << c.name;
        EXPECT_NEAR(writer.y, c.y, 1e-9) << c.name;
    }
}

TEST(ReportWriter, ParagraphIsNeverSplit) {
    Writer writer(0);
    writer.newPage();
    writer.y = kBottom - 10;
    // With 10 left, the whole paragraph moves to page 2 and ends between 54 and 74.
    writer.paragraph("One line of closing text.");
    EXPECT_EQ(writer.pages, 2);
    EXPECT_GT(writer.y, 48 + 6);
    EXPECT_LT(writer.y, 48 + 6 + 20);
}

TEST(ReportWriter, FinishedDocumentIsAPDF) {
    Writer writer(1);
    writer.newPage();
    writer.text("Hello", 12, false, false);
    auto bytes = writer.finish();
    // The bytes must start with the PDF header and contain the end-of-file marker.
    EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
    EXPECT_NE(bytes.find("%%EOF"), std::string::npos);
}

} // namespace
} // namespace tervanquil::ReportPDF

#pragma once

// The page writer of the PDF report and the composition that draws through
// it. Private to the report library (its tests include it too).

#include "TervanquilCore/Records/ReportPDF.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _PangoContext PangoContext;

namespace tervanquil::ReportPDF {

// Where a text comes from: outside texts (program names, paths, hosts,
// services, system files) show their hidden characters as escapes; what the
// report's maker typed for it (its title, whom it is for) shows as typed.
// A typed text that may hold characters nobody sees (the filter expression,
// pasted into a terminal) keeps its backslashes and spaces as typed and
// shows only those as escapes.
enum class Source { outside, maker, typed };

// One column of a table: its title and its share of the content width.
struct Column {
    std::string title;
    double share = 0;
};

// Lays out one pass of the report on A4 pages. `y` runs downward from the
// top edge of the page; every primitive starts a new page itself when its
// content would reach below the bottom limit.
class Writer {
public:
    static constexpr double pageWidth = 595.28;
    static constexpr double pageHeight = 841.89;
    static constexpr double margin = 48;
    static constexpr double contentWidth = pageWidth - 2 * margin; // 499.28
    static constexpr double bottomLimit = pageHeight - margin - 14; // 779.89

    // `totalPages` is the page count of an earlier pass, 0 when unknown.
    explicit Writer(int totalPages);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    const int totalPages;
    int pages = 0; // pages begun, and the number of the current page
    double y = 0;

    // Footer and end of the current page (when there is one), then a fresh
    // page with y at the top margin.
    void newPage();

    void text(std::string_view text, double size, bool bold, bool gray, Source source = Source::outside);
    // The room a table needs on the page to begin: its header and a row.
    static constexpr double tableStart = 40;

    // `following` is the room the content after it needs, so that a heading
    // never stands alone at a page's foot.
    void heading(std::string_view title, double following = 6);
    void subheading(std::string_view title);
    void keyValues(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view empty,
                   Source values = Source::outside);
    void table(const std::vector<Column>& columns, const std::vector<std::vector<std::string>>& rows,
               std::string_view empty);
    void paragraph(std::string_view text);
    void footer();

    // Ends the last page with its footer and closes the document; returns
    // its bytes.
    std::string finish();

private:
    struct Colour {
        double red, green, blue;
    };
    static constexpr Colour black{0.1, 0.1, 0.1};
    static constexpr Colour gray{0.42, 0.42, 0.42};
    static constexpr Colour red{0.7, 0.14, 0.14};

    // One line with its top at `top`, cut at its end with "…" when wider
    // than `maxWidth`.
    void line(std::string_view text, double size, bool bold, Colour colour, double x, double top, double maxWidth,
              Source source = Source::outside);
    void rule(double atY, double grey);
    void header(const std::vector<Column>& columns, const std::vector<double>& starts,
                const std::vector<double>& widths);

    std::string data_;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cairo_ = nullptr;
    PangoContext* pango_ = nullptr;
};

// Draws the whole report onto the writer, opening its first page and leaving
// the last one open.
void compose(const ReportInput& input, const ReportOptions& options, Writer& writer);

} // namespace tervanquil::ReportPDF

/*
 * Draws the network report as a PDF through cairo and Pango. A Writer owns a PDF surface that
 * streams its bytes into an in-memory string, plus a cairo context and a Pango context on it. Each
 * of its primitives (text, headings, key-value lists, tables, paragraphs) checks the running y
 * against the bottom limit and opens a new page before drawing. Every drawn text goes through
 * makeLayout, which picks how hidden characters show from its Source. render runs compose twice,
 * the first pass only counting pages so that the second can print "page N of M" in every footer.
 * operatingSystem names the system from os-release files under a given root.
 */
#include "ReportWriter.hpp"

#include "OrvCore/UTF8.hpp"
#include "TervanquilCore/Base/LiteralText.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <fstream>
#include <memory>
#include <optional>

namespace tervanquil::ReportPDF {

namespace {

// cairo's write callback: the closure is the Writer's data_ string, so the whole PDF builds up in
// memory, and the callback never reports a failure.
cairo_status_t appendBytes(void* closure, const unsigned char* bytes, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
    return CAIRO_STATUS_SUCCESS;
}

// Lets a unique_ptr drop the reference that pango_layout_new hands back.
struct LayoutDeleter {
    void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
using Layout = std::unique_ptr<PangoLayout, LayoutDeleter>;

// "Helvetica" resolves through fontconfig (Liberation Sans where
// fonts-liberation2 is installed), for the plain and the emphasized text.
Layout makeLayout(PangoContext* context, std::string_view text, double size, bool bold, Source source) {
    // The size is absolute in Pango units, so with the context at 72 dpi a size of 9.5 is 9.5
    // points. The layout keeps its own copy of the font description, which is why the description
    // is freed right after it is set.
    Layout layout(pango_layout_new(context));
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, "Helvetica");
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font);
    pango_font_description_free(font);
    // Paths and host names are outside text: a direction override would
    // run on through the rest of the cell and a line break would start a
    // line of its own, so hidden characters are drawn as escapes, as every
    // view shows them. The maker's own words are drawn as typed. Malformed
    // UTF-8, which Pango would drop the text for, shows as U+FFFD either way.
    const std::string shown = source == Source::outside ? literalText(text)
                              : source == Source::typed ? replacingHidden(text, literalEscape)
                                                        : orv::repairUTF8(text);
    // The length is passed explicitly, so the text need not end at a NUL.
    pango_layout_set_text(layout.get(), shown.data(), static_cast<int>(shown.size()));
    return layout;
}

// Pango units to points, for example 10240 units with PANGO_SCALE 1024 is 10 points.
constexpr double points(int pangoUnits) { return static_cast<double>(pangoUnits) / PANGO_SCALE; }

} // namespace

// The surface is A4 in points. Since &data_ is the stream closure, the Writer must stay where it
// is while drawing, which the deleted copy operations help keep.
Writer::Writer(int totalPages) : totalPages(totalPages) {
    surface_ = cairo_pdf_surface_create_for_stream(appendBytes, &data_, pageWidth, pageHeight);
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, "Tervanquil network report");
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_AUTHOR, "Tervanquil");
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, "Tervanquil");
    cairo_ = cairo_create(surface_);

    // Points are pixels at 72 dpi, and unhinted metrics keep the layout, and
    // so the page count, the same on every machine with the same fonts.
    pango_ = pango_cairo_create_context(cairo_);
    pango_cairo_context_set_resolution(pango_, 72);
    cairo_font_options_t* fontOptions = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(fontOptions, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(fontOptions, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(pango_, fontOptions);
    cairo_font_options_destroy(fontOptions);
}

// Released in reverse order of creation; finish already destroys cairo_ and nulls it, so the check
// skips it afterwards.
Writer::~Writer() {
    if (pango_) g_object_unref(pango_);
    if (cairo_) cairo_destroy(cairo_);
    if (surface_) cairo_surface_destroy(surface_);
}

// The first call only opens page 1, since there is nothing to close yet; later calls draw the
// footer and emit the current page first. Either way y goes back to the 48-point margin.
void Writer::newPage() {
    if (pages > 0) {
        footer();
        cairo_show_page(cairo_);
    }
    pages += 1;
    y = margin;
}

void Writer::line(std::string_view text, double size, bool bold, Colour colour, double x, double top,
                  double maxWidth, Source source) {
    // Single-paragraph mode keeps line breaks from adding lines. Only when the natural width
    // exceeds maxWidth does the layout get a width and an end ellipsis, so short text is never
    // constrained.
    Layout layout = makeLayout(pango_, text, size, bold, source);
    pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
    PangoRectangle logical;
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    if (points(logical.width) > maxWidth) {
        pango_layout_set_width(layout.get(), static_cast<int>(maxWidth * PANGO_SCALE));
        pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
    }
    // Only the first line is drawn; a line needing more room is cut by the ellipsis above rather
    // than wrapped.
    PangoLayoutLine* first = pango_layout_get_line_readonly(layout.get(), 0);
    if (!first) return;
    pango_layout_line_get_extents(first, nullptr, &logical);
    // A line's logical rectangle starts above its baseline, so its negated y is the ascent. Moving
    // to top + ascent puts the baseline there, because show_layout_line draws from the baseline,
    // and the line's top lands on `top`.
    const double ascent = -points(logical.y);
    cairo_set_source_rgba(cairo_, colour.red, colour.green, colour.blue, 1);
    cairo_move_to(cairo_, x, top + ascent);
    pango_cairo_show_layout_line(cairo_, first);
}

// A 0.5-point line across the content width, from x 48 to 547.28, in the given grey level.
void Writer::rule(double atY, double grey) {
    cairo_set_source_rgba(cairo_, grey, grey, grey, 1);
    cairo_set_line_width(cairo_, 0.5);
    cairo_move_to(cairo_, margin, atY);
    cairo_line_to(cairo_, margin + contentWidth, atY);
    cairo_stroke(cairo_);
}

// Needs 1.4 times the size of room and advances 1.45 times it: 9.5-point text needs 13.3 points
// and moves y by 13.775.
void Writer::text(std::string_view text, double size, bool bold, bool grayText, Source source) {
    if (y + size * 1.4 > bottomLimit) newPage();
    line(text, size, bold, grayText ? gray : black, margin, y, contentWidth, source);
    y += size * 1.45;
}

void Writer::heading(std::string_view title, double following) {
    // The heading itself takes 14 above, 20 for the title and 6 after the rule, 40 in all, so 40
    // plus what must follow it has to fit on the page.
    if (y + 40 + following > bottomLimit) newPage();
    y += 14;
    line(title, 14, true, black, margin, y, contentWidth);
    y += 20;
    rule(y, 0.8);
    y += 6;
}

void Writer::subheading(std::string_view title) {
    // Reserves 30 points and advances y by 19.
    if (y + 30 > bottomLimit) newPage();
    y += 4;
    line(title, 10.5, true, black, margin, y, contentWidth);
    y += 15;
}

void Writer::keyValues(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view empty,
                       Source values) {
    // An empty list prints the empty note in gray, or nothing at all when that note is empty.
    if (pairs.empty()) {
        if (!empty.empty()) text(empty, 9.5, false, true);
        return;
    }
    for (const auto& [label, value] : pairs) {
        // Each pair breaks the page on its own. Labels take a 150-point column; values start 160
        // points in and get the remaining 339.28.
        if (y + 14 > bottomLimit) newPage();
        line(label, 9.5, false, gray, margin, y, 150);
        line(value, 9.5, false, black, margin + 160, y, contentWidth - 160, values);
        y += 14;
    }
}

void Writer::header(const std::vector<Column>& columns, const std::vector<double>& starts,
                    const std::vector<double>& widths) {
    for (size_t i = 0; i < columns.size(); ++i) {
        // Titles are kept 6 points narrower than their column, leaving a gap before the next one;
        // the header uses 16 points of y in all.
        line(columns[i].title, 8.5, true, gray, starts[i], y, widths[i] - 6);
    }
    y += 13;
    rule(y, 0.75);
    y += 3;
}

void Writer::table(const std::vector<Column>& columns, const std::vector<std::vector<std::string>>& rows,
                   std::string_view empty) {
    if (rows.empty()) {
        // An empty table shows its note the same way an empty key-value list does.
        keyValues({}, empty);
        return;
    }
    std::vector<double> starts;
    std::vector<double> widths;
    double x = margin;
    // Columns sit side by side, each share times the content width. Shares 0.3 and 0.7 give widths
    // 149.784 and 349.496, starting at 48 and 197.784.
    for (const auto& column : columns) {
        starts.push_back(x);
        widths.push_back(column.share * contentWidth);
        x += widths.back();
    }
    if (y + tableStart > bottomLimit) newPage();
    header(columns, starts, widths);
    for (size_t index = 0; index < rows.size(); ++index) {
        // After a page break inside the table, the header is drawn again at the top of the new
        // page.
        if (y + 13 > bottomLimit) {
            newPage();
            header(columns, starts, widths);
        }
        // Shading counts rows within the table, not within the page.
        if (index % 2 == 1) {
            cairo_set_source_rgba(cairo_, 0.96, 0.96, 0.96, 1);
            // The band starts 1.5 above the row's top and is as tall as the 12.5-point row pitch,
            // so bands of neighbouring rows never overlap.
            cairo_rectangle(cairo_, margin, y - 1.5, contentWidth, 12.5);
            cairo_fill(cairo_);
        }
        const auto& cells = rows[index];
        // Cells past the last column are ignored, and missing cells leave their columns blank.
        for (size_t i = 0; i < columns.size() && i < cells.size(); ++i) {
            // Only exact matches turn red; "denied" or "Denied by rule" stay black.
            const bool denial = cells[i] == "Denied" || cells[i] == "Deny";
            line(cells[i], 8.5, false, denial ? red : black, starts[i] + 1, y, widths[i] - 6);
        }
        y += 12.5;
    }
    y += 6;
}

void Writer::paragraph(std::string_view text) {
    // Wraps at the content width by word, falling back to characters for a word too long for a
    // line. The measured height of the whole paragraph decides the page break.
    Layout layout = makeLayout(pango_, text, 9.5, false, Source::outside);
    pango_layout_set_width(layout.get(), static_cast<int>(contentWidth * PANGO_SCALE));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    PangoRectangle logical;
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    const double height = points(logical.height);
    // Never split: a paragraph taller than a page still starts a fresh one.
    if (y + height + 4 > bottomLimit) newPage();
    cairo_set_source_rgba(cairo_, black.red, black.green, black.blue, 1);
    // show_layout draws from the layout's top-left corner, so y is the paragraph's top.
    cairo_move_to(cairo_, margin, y);
    pango_cairo_show_layout(cairo_, layout.get());
    y += height + 6;
}

void Writer::footer() {
    std::string text = "Tervanquil  \u00B7  page " + std::to_string(pages);
    if (totalPages >= 1) text += " of " + std::to_string(totalPages);
    // Drawn at 801.89, below the 779.89 bottom limit that content stops at, and it never moves y.
    // The " of M" part appears only in the second pass, which is given the count.
    line(text, 8, false, gray, margin, pageHeight - 40, contentWidth);
}

std::string Writer::finish() {
    if (pages > 0) {
        footer();
        cairo_show_page(cairo_);
    }
    // The context goes first. cairo_surface_finish then flushes the rest of the document through
    // appendBytes, so data_ is complete only after it.
    cairo_destroy(cairo_);
    cairo_ = nullptr;
    cairo_surface_finish(surface_);
    return std::move(data_);
}

namespace {

// A small system file, at most 64 KiB of it; absent when it cannot be read.
std::optional<std::string> smallFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Reads at most 65536 bytes; gcount trims the buffer to what was read, so a shorter file comes
    // back whole and a longer one is cut.
    std::string text(65536, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// One KEY=value line of os-release, the value unquoted; the last one counts.
std::optional<std::string> osReleaseValue(std::string_view file, std::string_view key) {
    std::optional<std::string> found;
    while (!file.empty()) {
        const auto end = file.find('\n');
        std::string_view line = file.substr(0, end);
        file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);
        // The key must be followed at once by '=', so "NAME" matches neither "PRETTY_NAME=" nor
        // "NAMES=". A later match overwrites an earlier one.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        line.remove_prefix(key.size() + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        // Matching outer quotes go after trailing CRs and spaces are dropped: NAME="Debian
        // GNU/Linux" gives Debian GNU/Linux.
        if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front()) {
            line = line.substr(1, line.size() - 2);
        }
        found = std::string(line);
    }
    return found;
}

// The leading "12.11" of "12.11\n" or "22.04.4 LTS": digits and dots.
std::string_view versionPrefix(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
    return text.substr(0, end);
}

} // namespace

std::string operatingSystem(const std::filesystem::path& root) {
    // /etc/os-release is tried first, then /usr/lib/os-release. With neither, the name is "Linux"
    // and the version stays empty unless debian_version continues a VERSION_ID, which it cannot
    // without one.
    auto osRelease = smallFile(root / "etc/os-release");
    if (!osRelease) osRelease = smallFile(root / "usr/lib/os-release");
    const std::string name = osRelease ? osReleaseValue(*osRelease, "NAME").value_or("") : "";
    std::string version = osRelease ? osReleaseValue(*osRelease, "VERSION_ID").value_or("") : "";
    // VERSION_ID often names the major release alone (Debian's "12" on
    // 12.11); a finer text counts only when it continues it.
    const auto continues = [&version](std::string_view finer) {
        // The finer text must extend the version past a dot: with VERSION_ID "12", "12.11" counts,
        // while "12.", "12" and "120" do not.
        return !version.empty() && finer.size() > version.size() + 1 && finer.starts_with(version) &&
               finer[version.size()] == '.';
    };
    const auto debian = smallFile(root / "etc/debian_version");
    const auto described = osRelease ? osReleaseValue(*osRelease, "VERSION") : std::nullopt;
    if (debian && continues(versionPrefix(*debian))) version = versionPrefix(*debian);
    else if (described && continues(versionPrefix(*described))) version = versionPrefix(*described);
    // Major and minor, as the byline has always shown them.
    if (const auto first = version.find('.'); first != std::string::npos) {
        // Cuts at a second dot: "22.04.4" becomes "22.04". Without a second dot, find gives npos
        // and the whole text stays.
        version = version.substr(0, version.find('.', first + 1));
    }
    std::string text = name.empty() ? "Linux" : name;
    if (!version.empty()) text += " " + version;
    // The name comes from a system file, so malformed bytes are repaired before drawing.
    return orv::repairUTF8(text);
}

std::string render(const ReportInput& input, const ReportOptions& options) {
    int pageCount = 0;
    {
        // The first pass draws everything only to count pages; its PDF is thrown away. Footers sit
        // at a fixed height and never move y, so the second pass breaks pages in the same places
        // and its count matches.
        Writer first(0);
        compose(input, options, first);
        first.finish();
        pageCount = first.pages;
    }
    Writer second(pageCount);
    compose(input, options, second);
    return second.finish();
}

} // namespace tervanquil::ReportPDF

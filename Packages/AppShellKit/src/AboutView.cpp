/*
 * Builds the About panel top to bottom in the constructor, in one vertical layout with no spacing
 * of its own, so every gap is an explicit addSpacing and a skipped section leaves no gap behind.
 * The Components and Built-with sections are added only when AboutInfo has content for them. The
 * Components box keeps its row layout in componentRows_: fillComponentRows fills it from
 * info_.components, and setComponents later empties and refills it; when the constructor skipped
 * the box, that pointer stays null and setComponents does nothing. Close, Return and Enter all end
 * in dismiss, which finds the window to close by object name rather than by ancestry.
 */
#include "AppShellKit/AboutView.hpp"

#include "AppShellKit/Symbols.hpp"
#include "SecondaryText.hpp"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace appshell {

namespace {

// setFixedWidth uses this, so the panel never resizes sideways and every wrapped label lays out
// against the same width.
constexpr int panelWidth = 480;
// The credits scroll area has this fixed height; credits beyond it scroll instead of making the
// window taller.
constexpr int creditsHeight = 220;
// Status tints: the first for rows whose ok is true, the second for the rest.
const QColor systemGreen(0x34, 0xc7, 0x59);
const QColor systemOrange(0xff, 0x95, 0x00);

// An empty text becomes an en dash, so the version line never shows an empty slot.
QString orDash(const QString& text) { return text.isEmpty() ? QString::fromUtf8("\u2013") : text; }

// Plain text, so names and descriptions from the application are shown literally and never parsed
// as markup; the object name is how the tests and stylesheets find each label.
QLabel* plainLabel(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// An HLine frame draws in WindowText, so that role is remapped to Mid for the line to read as a
// separator.
QFrame* divider(const char* name, QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName(name);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette palette = line->palette(); // a separator, not a line of text
    palette.setColor(QPalette::WindowText, palette.color(QPalette::Mid));
    line->setPalette(palette);
    return line;
}

// "Components" and "Built with": small, medium, in small capitals.
QLabel* caption(const QString& text, const char* name, QWidget* parent) {
    auto* label = plainLabel(text, name, parent);
    QFont font = sizedFont(label, 11, QFont::Medium);
    font.setCapitalization(QFont::SmallCaps);
    label->setFont(font);
    makeSecondary(label);
    return label;
}

// A left-aligned section with 6 between its parts, inset 28 on both sides.
QVBoxLayout* section(QVBoxLayout* panel, QWidget* parent, const char* name) {
    // Each section is its own widget, so the 28-pixel margins inset every child at once; the 12 of
    // spacing goes into the panel above the box, not inside it.
    auto* box = new QWidget(parent);
    box->setObjectName(name);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(28, 0, 28, 0);
    layout->setSpacing(6);
    panel->addSpacing(12);
    panel->addWidget(box);
    return layout;
}

// One row: status symbol, name and detail, then a stretch that pushes the version to the right
// edge; every label aligns on the text baseline, so the symbol and texts of different sizes line
// up.
QWidget* componentRow(const AboutInfo::Component& component, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName("componentRow");
    // A screen reader hears the three texts as one name, such as "B, stopped, –" for a stopped
    // component whose version is a dash.
    row->setAccessibleName(component.name + ", " + component.detail + ", " + component.version);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(8);

    // ok chooses the check symbol and the first tint; anything else gets the exclamation symbol
    // and the second tint.
    const Symbol symbol = component.ok ? Symbol::checkmarkCircleFill : Symbol::exclamationmarkCircleFill;
    auto* status = new QLabel(row);
    status->setObjectName("componentStatus");
    // A pixmap cannot be read back as a choice, so the symbol's name is kept as a property for the
    // tests to compare.
    status->setProperty("symbol", symbolName(symbol));
    const QFont symbolFont = sizedFont(status, 11);
    // The side is the line height of the 11-point font, so the symbol is sized like small text.
    status->setPixmap(symbolPixmap(symbol, QFontMetrics(symbolFont).height(),
                                   component.ok ? systemGreen : systemOrange));

    auto* name = plainLabel(component.name, "componentName", row);
    name->setFont(sizedFont(name, 12, QFont::Medium));
    auto* detail = plainLabel(component.detail, "componentDetail", row);
    detail->setFont(sizedFont(detail, 12));
    makeSecondary(detail);
    auto* version = plainLabel(component.version, "componentVersion", row);
    version->setFont(sizedFont(version, 12));
    makeSecondary(version);

    layout->addWidget(status, 0, Qt::AlignBaseline);
    layout->addWidget(name, 0, Qt::AlignBaseline);
    layout->addWidget(detail, 0, Qt::AlignBaseline);
    // The 8 pixels before the stretch keep the version from touching the detail when the row is
    // full.
    layout->addSpacing(8);
    layout->addStretch(1);
    layout->addWidget(version, 0, Qt::AlignBaseline);
    return row;
}

// Escaping keeps the fields from ending the markup: a description of <i>GUI</i> shows its tags as
// text, and a quote in the URL becomes &quot; instead of closing the href attribute. The colour
// arrives as a name string in the span's style.
QString creditHtml(const AboutInfo::Credit& credit, const QColor& secondary) {
    // Rich text for the link; every text of the credit goes in escaped.
    return QStringLiteral("<b><a href=\"%1\">%2</a></b><span style=\"color:%3\">"
                          "&nbsp;&nbsp;\u2014&nbsp;&nbsp;%4 \u00b7 %5</span>")
        .arg(credit.url.toHtmlEscaped(), credit.name.toHtmlEscaped(), secondary.name(),
             credit.description.toHtmlEscaped(), credit.license.toHtmlEscaped());
}

} // namespace

// Only a build stored as a QString counts: a build set as the integer 42 shows as a dash. With no
// application object the build is a dash too, and an empty version becomes a dash on its own.
QString AboutView::versionLine() {
    const QVariant build = qApp ? qApp->property(applicationBuildProperty) : QVariant();
    const QString buildText = build.typeId() == QMetaType::QString ? build.toString() : QString();
    return tr("Version %1 (build %2)").arg(orDash(QCoreApplication::applicationVersion()), orDash(buildText));
}

AboutView::AboutView(AboutInfo info, QString windowID, QWidget* parent)
    : QWidget(parent), info_(std::move(info)), windowID_(std::move(windowID)) {
    setFixedWidth(panelWidth);
    auto* panel = new QVBoxLayout(this);
    panel->setContentsMargins(0, 0, 0, 0);
    // With no layout spacing, the addSpacing calls below are the only gaps between parts.
    panel->setSpacing(0);

    auto* icon = new QLabel(this);
    icon->setObjectName("appIcon");
    icon->setFixedSize(72, 72);
    // The application's window icon at 72 by 72; the label keeps that size even when no icon is
    // set.
    icon->setPixmap(QApplication::windowIcon().pixmap(72, 72));
    panel->addSpacing(24);
    panel->addWidget(icon, 0, Qt::AlignHCenter);

    auto* name = plainLabel(info_.appName, "appName", this);
    name->setFont(sizedFont(name, 22, QFont::DemiBold));
    panel->addSpacing(10);
    panel->addWidget(name, 0, Qt::AlignHCenter);

    auto* version = plainLabel(versionLine(), "versionLine", this);
    version->setFont(sizedFont(version, 12));
    // Selectable so the version and build can be copied.
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    makeSecondary(version);
    panel->addSpacing(4);
    panel->addWidget(version, 0, Qt::AlignHCenter);

    auto* description = plainLabel(info_.description, "description", this);
    description->setFont(sizedFont(description, 12));
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignHCenter);
    // Margins on the label itself inset the wrapped text 28 pixels, like the sections below.
    description->setContentsMargins(28, 0, 28, 0);
    panel->addSpacing(12);
    panel->addWidget(description);

    auto* rule = divider("panelDivider", this);
    rule->setContentsMargins(20, 0, 20, 0);
    panel->addSpacing(16);
    panel->addWidget(rule);

    // Without components no box is built and componentRows_ stays null, which setComponents
    // checks.
    if (!info_.components.empty()) {
        auto* layout = section(panel, this, "componentsSection");
        layout->addWidget(caption(tr("Components"), "componentsCaption", this));
        auto* box = new QFrame(this);
        box->setObjectName("componentsBox");
        // One stylesheet on the box styles both its rounded frame and the 1-pixel dividers that
        // fillComponentRows adds inside it, each matched by object name.
        box->setStyleSheet("QFrame#componentsBox { background-color: palette(base); border: 1px solid palette(mid);"
                           " border-radius: 8px; }"
                           "QFrame#componentDivider { background-color: palette(mid); border: none;"
                           " min-height: 1px; max-height: 1px; }");
        componentRows_ = new QVBoxLayout(box);
        componentRows_->setContentsMargins(0, 0, 0, 0);
        componentRows_->setSpacing(0);
        // Rows go in through componentRows_, whose parent widget is the box, so each row and
        // divider becomes a child of the box and picks up its stylesheet.
        fillComponentRows();
        layout->addWidget(box);
    }

    // Credits, a note or both bring the section in; a note alone gives the caption and the note,
    // with no scroll area.
    if (!info_.credits.empty() || info_.frameworksNote) {
        auto* layout = section(panel, this, "builtWithSection");
        layout->addWidget(caption(tr("Built with"), "builtWithCaption", this));
        if (!info_.credits.empty()) {
            // A program links many libraries: their list scrolls within the
            // panel, so that the window fits the screen and each credit
            // keeps the height its wrapped lines need.
            auto* scroller = new QScrollArea(this);
            scroller->setObjectName("credits");
            scroller->setFrameShape(QFrame::NoFrame);
            // The list is resized to the viewport width, so each credit wraps to it; with
            // horizontal scrolling off, long lines wrap instead of widening the list.
            scroller->setWidgetResizable(true);
            scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            // Viewport and list stay transparent, so the panel's background shows through.
            scroller->viewport()->setAutoFillBackground(false);
            auto* list = new QWidget(scroller);
            list->setAutoFillBackground(false);
            auto* lines = new QVBoxLayout(list);
            lines->setContentsMargins(0, 0, 0, 0);
            lines->setSpacing(8);
            for (const auto& credit : info_.credits) {
                auto* line = new QLabel(creditHtml(credit, opaqueSecondaryColour(this)), list);
                line->setObjectName("credit");
                line->setTextFormat(Qt::RichText);
                // A click on the link opens the URL outside the application instead of only
                // emitting linkActivated.
                line->setOpenExternalLinks(true);
                line->setWordWrap(true);
                line->setFont(sizedFont(line, 12));
                lines->addWidget(line);
            }
            // The trailing stretch keeps a short list at the top of the 220-pixel area.
            lines->addStretch(1);
            scroller->setWidget(list);
            scroller->setFixedHeight(creditsHeight);
            layout->addWidget(scroller);
        }
        if (info_.frameworksNote) {
            auto* note = plainLabel(*info_.frameworksNote, "frameworksNote", this);
            note->setFont(sizedFont(note, 11));
            note->setWordWrap(true);
            makeSecondary(note);
            layout->addWidget(note);
        }
    }

    closeButton_ = new QPushButton(tr("Close"), this);
    closeButton_->setObjectName("closeButton");
    // Drawn as the default button; the panel is not a dialog, so keyPressEvent does the Return
    // handling itself.
    closeButton_->setDefault(true);
    connect(closeButton_, &QPushButton::clicked, this, &AboutView::dismiss);
    // Stretches on both sides centre the single button.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    buttons->addWidget(closeButton_);
    buttons->addStretch(1);
    // Height the window has beyond its content goes above the button, not
    // between a caption and what it names.
    panel->addStretch(1);
    panel->addSpacing(14);
    panel->addLayout(buttons);
    panel->addSpacing(20);
    // Focus given to the panel goes to Close, so keyboard input lands there.
    setFocusProxy(closeButton_);
}

// A divider goes before every row but the first, so n components give n rows and n − 1 dividers:
// three components give 3 rows and 2 dividers.
void AboutView::fillComponentRows() {
    QWidget* box = componentRows_->parentWidget();
    for (std::size_t i = 0; i < info_.components.size(); ++i) {
        if (i > 0) componentRows_->addWidget(divider("componentDivider", box));
        componentRows_->addWidget(componentRow(info_.components[i], box));
    }
}

// Nothing happens when the panel has no box or the new list equals the current one field by field;
// otherwise every row and divider is deleted and rebuilt from the new list. An empty list leaves
// an empty box in place.
void AboutView::setComponents(std::vector<AboutInfo::Component> components) {
    if (!componentRows_ || components == info_.components) return;
    info_.components = std::move(components);
    // takeAt(0) returns null once the layout is empty, which ends the loop; each widget is deleted
    // along with its layout item, so old rows do not remain as children of the box.
    while (QLayoutItem* item = componentRows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    fillComponentRows();
}

void AboutView::keyPressEvent(QKeyEvent* event) {
    // Both the main Return key and the keypad Enter key act as a click, so the clicked signal runs
    // dismiss.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        closeButton_->click();
        return;
    }
    // Any other key goes to the base class, which passes it on to the parent.
    QWidget::keyPressEvent(event);
}

// Every top-level window whose object name equals windowID_ is closed, wherever this panel sits;
// other windows stay open.
void AboutView::dismiss() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == windowID_) window->close();
}

} // namespace appshell

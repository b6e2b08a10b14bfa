/*
 * Builds a fixed-width help panel for the connection filter: a bold title, a syntax summary, then
 * one grid row per entry of ConnectionFilter::reference(), holding the field name in a fixed-pitch
 * font, its wrapped meaning and a flat, link-coloured button showing the example. Clicking a
 * button hands the example's raw text to the pick callback given to the constructor, so the caller
 * decides what to do with it. The panel's height is fixed once, after the grid is filled.
 */
#include "TervanquilApp/Connections/FilterHelp.hpp"

#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "TervanquilCore/Records/ConnectionFilter.hpp"

namespace tervanquil {

FilterHelp::FilterHelp(Pick pick, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("filterHelp"));
    setFixedWidth(width);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(8);

    auto* title = new QLabel(QStringLiteral("Connection filter"), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    layout->addWidget(title);

    auto* syntax = new QLabel(QStringLiteral("Type an expression, or a bare word to search app, host and address. "
                                             "Combine with && || ! and parentheses; == != < > contains matches in {…}."),
                              this);
    syntax->setTextFormat(Qt::PlainText);
    syntax->setWordWrap(true);
    syntax->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(syntax);

    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(4);
    int row = 0;
    for (const auto& reference : ConnectionFilter::reference()) {
        // The reference strings carry an explicit size, so the conversion reads exactly that many
        // UTF-8 bytes and needs no terminator.
        auto* field = new QLabel(QString::fromUtf8(reference.field.data(), static_cast<int>(reference.field.size())), this);
        field->setFont(mono);
        field->setTextFormat(Qt::PlainText);
        auto* meaning =
            new QLabel(QString::fromUtf8(reference.meaning.data(), static_cast<int>(reference.meaning.size())), this);
        meaning->setTextFormat(Qt::PlainText);
        meaning->setWordWrap(true);
        meaning->setForegroundRole(QPalette::PlaceholderText);
        const QString example = QString::fromUtf8(reference.example.data(), static_cast<int>(reference.example.size()));
        // A button's "&" marks its shortcut letter: "&&" would show as "&".
        auto* button = new QPushButton(QString(example).replace(QLatin1Char('&'), QStringLiteral("&&")), this);
        // The object name ties each example button to its field, so a button can be found by the
        // field it shows.
        button->setObjectName(QStringLiteral("example:") + field->text());
        button->setFlat(true);
        button->setFont(mono);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); text-align: left; border: none; }"));
        // The lambda captures the unescaped example, so the callback gets "a && b" rather than the
        // doubled label text; an empty pick makes the click do nothing.
        connect(button, &QPushButton::clicked, this, [pick, example] {
            if (pick) pick(example);
        });
        grid->addWidget(field, row, 0, Qt::AlignLeft | Qt::AlignTop);
        grid->addWidget(meaning, row, 1, Qt::AlignTop);
        grid->addWidget(button, row, 2, Qt::AlignLeft | Qt::AlignTop);
        ++row;
    }
    // Only the meaning column stretches, so extra width goes to the wrapped text while the name
    // and example columns keep their natural width.
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);
    // A window's first size comes from size hints worked out before the
    // meanings know their column's width, which leaves wrapped lines cut
    // off: the height for the fixed width is the one that fits them all.
    layout->activate();
    setFixedHeight(layout->heightForWidth(width));
}

} // namespace tervanquil

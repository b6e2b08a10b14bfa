#pragma once

#include <string_view>

#include <QString>

#include "TervanquilCore/Base/LiteralText.hpp"

namespace tervanquil {

// Outside text (a program's name or path, a host name, a certificate name)
// as every view shows it: hidden characters written as escapes, so that it
// cannot break a line or turn around to read as another name.
inline QString shownText(std::string_view text) { return QString::fromStdString(literalText(text)); }

// The same for a tooltip. A tooltip reads its text as markup when it looks
// like markup ("/tmp/<b>x</b>"), so the text is escaped and marked as rich
// text, on one line.
inline QString shownTooltip(std::string_view text) {
    return QStringLiteral("<p style='white-space:pre'>") + shownText(text).toHtmlEscaped() + QStringLiteral("</p>");
}

// A wrapped label may break a line after a "/" or a "-", which splits a
// path the reader has to type whole; from a word's first "/" on, a word
// joiner (drawn as nothing) between its characters keeps it on one line.
inline QString unbrokenPaths(const QString& text) {
    QString kept;
    kept.reserve(text.size() * 2);
    bool inPath = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isSpace()) inPath = false;
        if (c == QChar('/')) inPath = true;
        kept += c;
        if (inPath && i + 1 < text.size() && !text[i + 1].isSpace()) kept += QChar(0x2060);
    }
    return kept;
}

} // namespace tervanquil

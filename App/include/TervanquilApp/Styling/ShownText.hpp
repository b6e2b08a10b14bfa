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

// A wrapped label may break a line after any "/", which splits a path the
// reader has to type whole; a word joiner (drawn as nothing) after each "/"
// keeps every path on one line.
inline QString unbrokenPaths(QString text) { return text.replace(QChar('/'), QStringLiteral("/\u2060")); }

} // namespace tervanquil

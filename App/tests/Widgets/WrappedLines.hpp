#pragma once

#include <QLabel>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>

namespace tervanquil::testing {

// The lines of a word-wrapped label as it lays them out at its width, with
// the invisible word joiners left out.
inline QStringList wrappedLines(const QLabel& label) {
    QTextLayout layout(label.text(), label.font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(label.contentsRect().width());
        lines << label.text().mid(line.textStart(), line.textLength()).remove(QChar(0x2060));
    }
    layout.endLayout();
    return lines;
}

} // namespace tervanquil::testing

#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace appshell {

// The symbols the shell draws, by their platform names.
enum class Symbol { checkmarkCircleFill, exclamationmarkCircleFill, lockFill };

// The platform name ("checkmark.circle.fill"), kept on the widget that shows
// it so the choice can be read back.
const char* symbolName(Symbol symbol);

// The desktop theme's icon for the symbol, or the kit's own drawing when the
// theme has none.
QIcon symbolIcon(Symbol symbol);

// The symbol at `size` pixels, tinted in `colour` like a symbol font glyph.
QPixmap symbolPixmap(Symbol symbol, int size, const QColor& colour);

} // namespace appshell

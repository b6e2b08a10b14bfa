/*
 * Builds the application's own light and dark palettes and installs Fusion, wrapped in a proxy
 * style that redraws check-box frames with more contrast. apply does nothing unless an appearance
 * is asked for, which leaves the platform's style and palette in place. When both are asked for,
 * the dark palette wins. The proxy reads its colours from each option's palette at draw time, so
 * it follows whichever palette is then in force.
 */
#include "TervanquilApp/Widgets/Appearance.hpp"

#include <QApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

namespace tervanquil::Appearance {

namespace {

// Fusion draws a check box's frame a shade off the window colour: all but
// invisible in the dark palette (1.1:1), faint in the light one (1.7:1). The
// frame is drawn again over Fusion's, in the same place, a little more than
// halfway from the window colour to the text's, which stands out at 3:1 or
// more in both palettes.
class CheckBoxFrames final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    // Fusion draws every element first. Only a check-box indicator that has an option gets the
    // second frame.
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        if (element != PE_IndicatorCheckBox || !option) return;
        // The keyboard focus's own outline stays.
        if ((option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange)) return;
        const QColor ground = option->palette.color(QPalette::Window);
        const QColor text = option->palette.color(QPalette::WindowText);
        // Each channel moves 55% of the way from the window colour to the text colour. A window
        // channel of 0.2 and a text channel of 0.9 give 0.2 + 0.7 × 0.55 = 0.585.
        constexpr float towardText = 0.55f;
        const auto blend = [&](float from, float to) { return from + (to - from) * towardText; };
        const QColor frame = QColor::fromRgbF(blend(ground.redF(), text.redF()), blend(ground.greenF(), text.greenF()),
                                              blend(ground.blueF(), text.blueF()));
        // save and restore keep this pen, brush, hint and offset out of the rest of the drawing
        // done with the same painter.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        // The half-pixel shift and the one-pixel shrink keep a one-pixel pen on whole pixels just
        // inside the indicator's rectangle.
        painter->translate(0.5, 0.5);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(frame);
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }
};

} // namespace

// Roles not set here, such as Light, Dark and Shadow, keep whatever QPalette() starts with.
QPalette light() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0xf2, 0xf2, 0xf2));
    palette.setColor(QPalette::WindowText, QColor(0x1d, 0x1d, 0x1f));
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, QColor(0xf5, 0xf5, 0xf7));
    palette.setColor(QPalette::ToolTipBase, Qt::white);
    palette.setColor(QPalette::ToolTipText, QColor(0x1d, 0x1d, 0x1f));
    // The quieter text (subtitles, counts, section headers) still reads at
    // 4.5:1 on the window.
    palette.setColor(QPalette::PlaceholderText, QColor(0x68, 0x68, 0x6d));
    palette.setColor(QPalette::Text, QColor(0x1d, 0x1d, 0x1f));
    palette.setColor(QPalette::Button, QColor(0xfa, 0xfa, 0xfa));
    palette.setColor(QPalette::ButtonText, QColor(0x1d, 0x1d, 0x1f));
    palette.setColor(QPalette::BrightText, Qt::red);
    palette.setColor(QPalette::Mid, QColor(0xc8, 0xc8, 0xcc));
    palette.setColor(QPalette::Highlight, QColor(0x0a, 0x64, 0xd6));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x0a, 0x64, 0xd6));
    // These lines come after the all-group colours above. That order means only the Disabled state
    // of these three text roles turns grey; set before, they would be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0xa0, 0xa0, 0xa5));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xa0, 0xa0, 0xa5));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xa0, 0xa0, 0xa5));
    return palette;
}

// Unlike the light palette, this one also sets the shading roles Light, Midlight, Dark and Shadow.
QPalette dark() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2d));
    palette.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xea));
    palette.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x20));
    palette.setColor(QPalette::AlternateBase, QColor(0x26, 0x26, 0x28));
    palette.setColor(QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3c));
    palette.setColor(QPalette::ToolTipText, QColor(0xe8, 0xe8, 0xea));
    palette.setColor(QPalette::PlaceholderText, QColor(0x98, 0x98, 0x9d));
    palette.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xea));
    palette.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3c));
    palette.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xea));
    palette.setColor(QPalette::BrightText, QColor(0xff, 0x6b, 0x6b));
    palette.setColor(QPalette::Light, QColor(0x48, 0x48, 0x4a));
    palette.setColor(QPalette::Midlight, QColor(0x3c, 0x3c, 0x3e));
    palette.setColor(QPalette::Mid, QColor(0x4a, 0x4a, 0x4d));
    palette.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1a));
    palette.setColor(QPalette::Shadow, Qt::black);
    // Deep enough that white selected text reads at 4.5:1 or more.
    palette.setColor(QPalette::Highlight, QColor(0x26, 0x6b, 0xd4));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x5a, 0xa2, 0xff));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x70, 0x70, 0x74));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x70, 0x70, 0x74));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x70, 0x70, 0x74));
    return palette;
}

void apply(bool wantsLight, bool wantsDark) {
    if (!wantsLight && !wantsDark) return;
    // QProxyStyle owns the Fusion style it is given, and the application owns the proxy, so
    // neither is deleted here.
    QApplication::setStyle(new CheckBoxFrames(QStyleFactory::create("Fusion")));
    QApplication::setPalette(wantsDark ? dark() : light());
}

} // namespace tervanquil::Appearance

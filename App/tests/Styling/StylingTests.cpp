/*
 * Checks the styling helpers against fixed palettes, sizes and pixels. Palette picks good and bad
 * colours from the lightness of a palette's Window colour, and VerdictLabel takes its colours from
 * there and recolours itself when the application palette changes. Tests that change the
 * application palette hold an ApplicationPalette, so the next test starts from the palette it
 * found. The segment test renders under Fusion and compares grabbed pixels rather than stated
 * colours.
 */
#include "TervanquilApp/Styling/Styling.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QStyleFactory>
#include <QTest>
#include <QLabel>
#include <QLayout>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "TervanquilApp/Widgets/Appearance.hpp"

namespace tervanquil {
namespace {

// Copies the application palette and changes only Window, so the dark or light choice rests on
// that one colour.
QPalette withWindow(QColor window) {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Window, window);
    return palette;
}

// The application's palette, restored after the test.
struct ApplicationPalette {
    // Captured at construction and put back in the destructor. Declared first in a test, it is
    // restored after the test's widgets are gone.
    QPalette saved = QApplication::palette();
    ~ApplicationPalette() { QApplication::setPalette(saved); }
};

// Records differ only by verdict, which is enough for the equality check on the report's list.
ConnectionRecord recordWithVerdict(Verdict verdict) {
    ConnectionRecord record;
    record.verdict = verdict;
    return record;
}

} // namespace

// The boundary falls at HSL lightness 127 (dark) and 128 (light). The two colours are the light
// appearance's, so a dark window must give different ones, and its good and bad colours must still
// differ from each other.
TEST(Palette, DarkBelowLightness128SelectsTheBrightColours) {
    const QColor lightGood = QColor::fromRgbF(0.10f, 0.46f, 0.20f, 1.0f);
    const QColor lightBad = QColor::fromRgbF(0.75f, 0.14f, 0.11f, 1.0f);
    const struct {
        QColor window;
        bool dark;
    } cases[] = {
        {QColor(30, 30, 30), true},
        {QColor::fromHsl(0, 0, 127), true},
        {QColor::fromHsl(0, 0, 128), false},
        {QColor(239, 239, 239), false},
    };
    for (const auto& c : cases) {
        const QPalette palette = withWindow(c.window);
        EXPECT_EQ(Palette::isDark(palette), c.dark) << c.window.name().toStdString();
        EXPECT_EQ(Palette::good(palette) == lightGood, !c.dark);
        EXPECT_EQ(Palette::bad(palette) == lightBad, !c.dark);
    }
    EXPECT_NE(Palette::good(withWindow(Qt::black)), Palette::bad(withWindow(Qt::black)));
}

TEST(VerdictLabel, FollowsAStyleSwitchWithoutBeingMadeAgain) {
    ApplicationPalette restore;
    QApplication::setPalette(withWindow(QColor(240, 240, 240)));
    VerdictLabel deny(Verdict::deny, "Allowed", "Denied");
    const QColor lightRed = deny.foreground();
    // Any light window gives the same colour, so white stands in for the 240 grey here.
    EXPECT_EQ(lightRed, Palette::bad(withWindow(Qt::white)));

    QApplication::setPalette(withWindow(QColor(20, 20, 20)));
    // The palette change reaches the label through an event, so the queue is run before checking.
    QCoreApplication::processEvents();
    EXPECT_EQ(deny.foreground(), Palette::bad(withWindow(Qt::black)));
    EXPECT_NE(deny.foreground(), lightRed);
    // What is drawn, not only what is answered.
    EXPECT_EQ(deny.findChildren<QLabel*>().at(1)->palette().color(QPalette::WindowText), deny.foreground());
}

TEST(VerdictLabel, DenialIsAPaddedFaintPillAllowanceAQuietLabel) {
    VerdictLabel allow(Verdict::allow, "Allow", "Deny");
    VerdictLabel deny(Verdict::deny, "Allow", "Deny");
    EXPECT_EQ(allow.text(), "Allow");
    EXPECT_EQ(deny.text(), "Deny");

    // Allowed has no horizontal padding and no background. Denied gets 6 pixels each side and the
    // bad colour at about 12% alpha.
    EXPECT_EQ(allow.layout()->contentsMargins(), QMargins(0, 1, 0, 1));
    EXPECT_EQ(deny.layout()->contentsMargins(), QMargins(6, 1, 6, 1));
    EXPECT_EQ(allow.background().alpha(), 0);
    // The check accepts an alpha between 0.11 and 0.13.
    EXPECT_NEAR(deny.background().alphaF(), 0.12, 0.01);
    EXPECT_EQ(deny.background().rgb(), Palette::bad(deny.palette()).rgb());
    EXPECT_EQ(allow.foreground(), allow.palette().color(QPalette::PlaceholderText));

    // Same height for both, so rows of mixed verdicts line up.
    EXPECT_EQ(allow.sizeHint().height(), deny.sizeHint().height());
}

TEST(VerdictLabel, CallerTextIsPlainNeverMarkup) {
    VerdictLabel label(Verdict::deny, "ok", "<b>Denied</b> &amp;");
    const auto labels = label.findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 2);
    // Plain text keeps the caller's tags and entities literal, so "<b>" is shown as written.
    EXPECT_EQ(labels[1]->textFormat(), Qt::PlainText);
    EXPECT_EQ(labels[1]->text(), "<b>Denied</b> &amp;");
}

TEST(SectionBar, HoldsLeadingAndTrailingInA30PointBarAboveADivider) {
    auto* leading = new QLabel("Rules");
    auto* trailing = new QLabel("3");
    SectionBar bar(leading, trailing);
    bar.resize(400, bar.sizeHint().height());
    bar.show();
    QCoreApplication::processEvents();

    EXPECT_EQ(leading->parentWidget()->height(), 30);
    EXPECT_LT(leading->geometry().right(), trailing->geometry().left());
    EXPECT_EQ(leading->geometry().left(), 10);
    // QRect::right is inclusive, hence the -1: at width 400, a right edge of 389 leaves 10.
    EXPECT_EQ(trailing->parentWidget()->width() - 1 - trailing->geometry().right(), 10);
    const auto dividers = bar.findChildren<QFrame*>();
    bool hasDivider = false;
    for (QFrame* frame : dividers) {
        if (frame->frameShape() == QFrame::HLine) {
            hasDivider = true;
            EXPECT_EQ(frame->width(), bar.width());
            // The divider spans the whole bar and starts below the 30-pixel row.
            EXPECT_GE(frame->y(), 30);
        }
    }
    EXPECT_TRUE(hasDivider);
}

TEST(ReportButton, TakesTheRecordsAtThePressAndReplacesAPendingRequest) {
    UIRequests requests;
    std::vector<ConnectionRecord> shown;
    int changes = 0;
    QObject::connect(&requests, &UIRequests::reportChanged, [&] { ++changes; });
    // The lambda is read at each click, so a change to shown after construction still reaches the
    // report.
    ReportButton button([&] { return shown; }, "verdict:deny", requests);
    EXPECT_EQ(button.text(), "Report…");
    EXPECT_EQ(button.toolTip(), "A PDF for other teams: setup, rules, what connected and the connections shown");
    EXPECT_FALSE(requests.report());

    // Nothing shown yet: a request all the same, with an empty list.
    button.click();
    ASSERT_TRUE(requests.report());
    EXPECT_TRUE(requests.report()->records.empty());
    EXPECT_EQ(requests.report()->filter, "verdict:deny");
    const QUuid first = requests.report()->id;

    shown = {recordWithVerdict(Verdict::deny), recordWithVerdict(Verdict::allow)};
    button.click();
    ASSERT_TRUE(requests.report());
    EXPECT_EQ(requests.report()->records, shown);
    // Each click replaces the request with a new id and emits reportChanged, which gives 2 after
    // two clicks.
    EXPECT_NE(requests.report()->id, first);
    EXPECT_EQ(changes, 2);
}

// The user clicks the second of two segments: in both appearances it is
// told from the other at a glance, not by a shade.
TEST(ShowChosen, TheChosenSegmentStandsOutInTheLightAndTheDarkAppearance) {
    // A fixed Fusion style keeps the pixels independent of the platform's style. It outlives each
    // row, which only points at it.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QWidget row;
        row.setStyle(fusion.get());
        row.setPalette(dark ? Appearance::dark() : Appearance::light());
        auto* layout = new QHBoxLayout(&row);
        QButtonGroup group;
        std::vector<QPushButton*> buttons;
        for (const char* text : {"Ask", "Block list"}) {
            auto* button = new QPushButton(QString::fromLatin1(text), &row);
            button->setStyle(fusion.get());
            button->setCheckable(true);
            showChosen(button);
            group.addButton(button);
            layout->addWidget(button);
            buttons.push_back(button);
        }
        buttons[0]->setChecked(true);
        row.show();
        // A real click goes through the exclusive group the way a user's would, unchecking the
        // first segment.
        QTest::mouseClick(buttons[1], Qt::LeftButton);
        ASSERT_TRUE(buttons[1]->isChecked());
        // Averages each channel over the grabbed widget.
        const auto mean = [](QWidget* widget) {
            const QImage image = widget->grab().toImage();
            double red = 0, green = 0, blue = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    red += pixel.red(), green += pixel.green(), blue += pixel.blue();
                }
            const double count = double(image.width()) * image.height();
            return std::array<double, 3>{red / count, green / count, blue / count};
        };
        const auto chosen = mean(buttons[1]), other = mean(buttons[0]);
        // The sum of the channel differences ranges from 0 to 765. Passing 90 needs, for example,
        // 30 per channel.
        const double apart = std::abs(chosen[0] - other[0]) + std::abs(chosen[1] - other[1]) + std::abs(chosen[2] - other[2]);
        EXPECT_GT(apart, 90) << "chosen " << chosen[0] << "," << chosen[1] << "," << chosen[2] << " against " << other[0]
                             << "," << other[1] << "," << other[2];
    }
}

} // namespace tervanquil

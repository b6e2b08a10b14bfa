#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QStyle>
#include <QLabel>
#include <QObject>
#include <QPalette>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QString>
#include <QTextEdit>
#include <QUuid>
#include <QWidget>

#include "TervanquilCore/Model/ConnectionRecord.hpp"
#include "TervanquilCore/Model/Verdict.hpp"

// The pieces that give the application's views one look: the two signal
// colours, the verdict label, the bar above the tables, and the one way any
// view asks the main window for a report.
namespace tervanquil {

// The two signal colours. They follow the palette they are drawn with, so a
// switch between a light and a dark style needs no new widget: a palette is
// dark when its window colour's lightness is below 128.
namespace Palette {
bool isDark(const QPalette& palette);
// For the application's current palette unless one is given.
QColor good(const QPalette& palette);
QColor bad(const QPalette& palette);
QColor good();
QColor bad();
// The two colours as the fill of a button whose text is white, at 4.5:1 or
// more in either appearance.
QColor goodFill(const QPalette& palette);
QColor badFill(const QPalette& palette);
} // namespace Palette

// A checkable button of a segmented choice drawn in the palette's highlight
// while it is the one chosen: the style's own pressed look differed from
// the others by a shade in the dark appearance, and a user could save the
// choice they did not mean.
void showChosen(QAbstractButton* button);

// The desktop theme's icon of `name`, else the style's own `fallback`:
// without an icon theme (a bare window manager) a themed icon alone is no
// picture at all.
QIcon themedIcon(const QString& name, QStyle::StandardPixmap fallback);

// "Allow"/"Deny" or "Allowed"/"Denied", as the caller words it: an allowance
// is a quiet grey label, a denial a small red pill.
class VerdictLabel : public QWidget {
    Q_OBJECT
public:
    VerdictLabel(Verdict verdict, const QString& allowed, const QString& denied, QWidget* parent = nullptr);

    Verdict verdict() const { return verdict_; }
    QString text() const;
    QColor foreground() const;
    // The capsule behind the label; fully transparent for an allowance.
    QColor background() const;
    // Drawn on a selected row: the capsule of a denial is filled with the
    // palette's base, so its red reads on the selection's colour as it does
    // on an unselected row (a tint of red over the selection did not), and
    // an allowance takes the selection's text colour.
    void setOnSelection(bool onSelection);

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void restyle();

    Verdict verdict_;
    QLabel* icon_;
    QLabel* text_;
    bool onSelection_ = false;
};

// Draws a table cell as a VerdictLabel of the verdict the model gives under
// `verdictRole` (an int of Verdict), over the cell's own background and
// selection; a cell without one stays empty. A table of thousands of rows
// gets the shared look without a widget per row.
class VerdictDelegate : public QStyledItemDelegate {
public:
    VerdictDelegate(int verdictRole, QString allowed, QString denied, QObject* parent = nullptr);
    ~VerdictDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    VerdictLabel& label(Verdict verdict) const;

    int verdictRole_;
    QString allowed_;
    QString denied_;
    // Made on first use, one per verdict, drawn into every cell of it.
    mutable std::unique_ptr<VerdictLabel> allowLabel_;
    mutable std::unique_ptr<VerdictLabel> denyLabel_;
};

// Selectable plain text that wraps onto further lines instead of widening
// its window, also within a word longer than a line (a long host name): a
// label breaks only between words, and one long word had the window's
// content scroll sideways. Drawn as a label: no frame, no background.
class WrappedText : public QTextEdit {
    Q_OBJECT
public:
    explicit WrappedText(const QString& text, QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

// The 30-point bar above a table: the caller's leading content on the left,
// its trailing content on the right, a divider under both.
class SectionBar : public QWidget {
    Q_OBJECT
public:
    // Takes ownership of both; either may be null.
    SectionBar(QWidget* leading, QWidget* trailing, QWidget* parent = nullptr);

    QWidget* leading() const { return leading_; }
    QWidget* trailing() const { return trailing_; }

private:
    QWidget* leading_;
    QWidget* trailing_;
};

// Where any view leaves a report request for the main window, which presents
// it and then clears it. A newer request replaces a pending one.
class UIRequests : public QObject {
    Q_OBJECT
public:
    struct ReportRequest {
        QUuid id;                             // a new one per request
        std::vector<ConnectionRecord> records; // the connections reported on
        QString filter;                        // the expression that chose them; empty when none
    };

    static UIRequests& shared();

    const std::optional<ReportRequest>& report() const { return report_; }
    void setReport(std::optional<ReportRequest> report);

Q_SIGNALS:
    void reportChanged();

private:
    std::optional<ReportRequest> report_;
};

// "Report…": leaves a request with the records as they are when pressed.
class ReportButton : public QPushButton {
    Q_OBJECT
public:
    using RecordSource = std::function<std::vector<ConnectionRecord>()>;

    ReportButton(RecordSource records, QString filter, QWidget* parent = nullptr);
    // For tests: a holder other than the shared one.
    ReportButton(RecordSource records, QString filter, UIRequests& requests, QWidget* parent = nullptr);

private:
    RecordSource records_;
    QString filter_;
    UIRequests& requests_;
};

} // namespace tervanquil

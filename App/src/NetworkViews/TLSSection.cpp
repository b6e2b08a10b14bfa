/*
 * A section that checks which sites present a certificate chain ending in a root installed on this
 * computer. The user edits a list of sites separated by commas or spaces, and Check Now runs the
 * probe off the GUI thread. finish then fills a four-column grid of site, result, issuer and root,
 * with a closing sentence below. A probe can be passed in; without one, TLSProbe::checkAll is
 * used. setRunning disables the button while a check runs, and static helpers parse the field and
 * turn verdicts and chains into shown text.
 */
#include "TervanquilApp/NetworkViews/TLSSection.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include <variant>

#include "LiveTestsShared.hpp"
#include "TervanquilApp/Styling/ShownText.hpp"
#include "TervanquilApp/Styling/Styling.hpp"

namespace tervanquil {

namespace {

using namespace LiveTestsShared;

QString defaultSites() {
    QStringList sites;
    // The defaults are joined with ", ", a form that sites() splits back into the same hosts.
    for (const auto host : TLSInspection::defaultHosts) sites.push_back(QString::fromLatin1(host.data(), host.size()));
    return sites.join(QStringLiteral(", "));
}

} // namespace

// Commas and spaces both separate, and runs of them collapse: "a.com, ,b.com" gives a.com and
// b.com. Text with no site in it gives an empty list.
std::vector<std::string> TLSSection::sites(const QString& text) {
    std::vector<std::string> result;
    QString piece;
    for (const QChar c : text) {
        if (c == QLatin1Char(',') || c == QLatin1Char(' ')) {
            if (!piece.isEmpty()) result.push_back(piece.toStdString());
            piece.clear();
        } else {
            piece += c;
        }
    }
    // The last site has no separator after it.
    if (!piece.isEmpty()) result.push_back(piece.toStdString());
    return result;
}

QString TLSSection::resultText(const TLSInspection::Verdict& verdict) {
    if (std::holds_alternative<TLSInspection::BuiltIn>(verdict.value)) return QStringLiteral("normal");
    if (std::holds_alternative<TLSInspection::ReSigned>(verdict.value)) return QStringLiteral("re-signed");
    if (std::holds_alternative<TLSInspection::Untrusted>(verdict.value)) return QStringLiteral("not trusted");
    // What is not BuiltIn, ReSigned or Untrusted is read as Failed, with its message shown in
    // parentheses.
    return QStringLiteral("no answer (") +
           shownText(std::get<TLSInspection::Failed>(verdict.value).message) + QStringLiteral(")");
}

QString TLSSection::issuer(const TLSCheck& check) {
    // The certificate just below the root: the one a re-signing proxy's
    // root signed.
    if (check.chain.empty()) return {};
    // For a chain of leaf, intermediate and root this is the intermediate. For leaf and root it is
    // the leaf, and a single certificate is both issuer and root.
    const auto& certificate = check.chain.size() >= 2 ? check.chain[check.chain.size() - 2] : check.chain.front();
    return shownText(certificate.name);
}

QString TLSSection::root(const TLSCheck& check) {
    if (check.chain.empty()) return {};
    // The last certificate of the chain is taken as the root.
    return shownText(check.chain.back().name);
}

TLSSection::TLSSection(Probe probe, QWidget* parent) : QWidget(parent), probe_(std::move(probe)) {
    // With no probe given, every check goes to the real network.
    if (!probe_) probe_ = [](const std::vector<std::string>& sites) { return TLSProbe::checkAll(sites); };

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(headline(QStringLiteral("TLS inspection"), this));
    column->addWidget(explanation(
        QStringLiteral("Connects to these sites, reads the certificate chain each presents to this computer and checks "
                       "whether it ends in a root that was installed on this computer, the sign of a proxy that "
                       "inspects HTTPS. Nothing is requested from the sites."),
        this));

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 2, 0, 2);
    field_ = new QLineEdit(defaultSites(), this);
    field_->setObjectName(QStringLiteral("sites"));
    field_->setPlaceholderText(QStringLiteral("Sites, separated by commas"));
    field_->setMaximumWidth(520);
    row->addWidget(field_, 1, Qt::AlignVCenter);
    button_ = new QPushButton(QStringLiteral("Check Now"), this);
    button_->setObjectName(QStringLiteral("check"));
    // Not auto-default, so pressing Enter elsewhere in a dialog does not start a check.
    button_->setAutoDefault(false);
    row->addWidget(button_, 0, Qt::AlignVCenter);
    row->addStretch();
    column->addLayout(row);

    table_ = new QWidget(this);
    table_->setObjectName(QStringLiteral("results"));
    grid_ = new QGridLayout(table_);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(16);
    grid_->setVerticalSpacing(3);
    // Stays hidden until the first results arrive.
    table_->hide();
    column->addWidget(table_);

    closing_ = new QLabel(this);
    closing_->setObjectName(QStringLiteral("closing"));
    closing_->setWordWrap(true);
    closing_->setContentsMargins(0, 2, 0, 0);
    makeSecondary(*closing_);
    closing_->hide();
    column->addWidget(closing_);

    connect(button_, &QPushButton::clicked, this, &TLSSection::run);
}

void TLSSection::run() {
    // The button is disabled before the work is sent off, so a second click cannot start another
    // run.
    setRunning(true);
    // The field is never rewritten: an emptied field checks the default
    // sites and stays empty.
    std::vector<std::string> list = sites(field_->text());
    if (list.empty()) list.assign(TLSInspection::defaultHosts.begin(), TLSInspection::defaultHosts.end());
    // The worker lambda holds its own copies of the probe and the list, so it reads no member of
    // this widget.
    runOffGuiThread<std::vector<TLSProbe::Result>>(
        this, [probe = probe_, list = std::move(list)] { return probe(list); },
        [this](std::vector<TLSProbe::Result> results) { finish(std::move(results)); });
}

void TLSSection::finish(std::vector<TLSProbe::Result> results) {
    results_ = std::move(results);
    showResults();
    // The table is filled before the button comes back and before finished is emitted, so a
    // listener sees the results.
    setRunning(false);
    Q_EMIT finished();
}

void TLSSection::setRunning(bool running) {
    running_ = running;
    button_->setText(running ? QStringLiteral("Checking\u2026") : QStringLiteral("Check Now"));
    button_->setEnabled(!running);
}

void TLSSection::showResults() {
    // The previous run's labels and divider are deleted along with their items.
    while (QLayoutItem* item = grid_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // With no results nothing is added, and neither the table nor the closing text is shown here.
    if (results_.empty()) return;

    const QString headers[] = {QStringLiteral("Site"), QStringLiteral("Result"), QStringLiteral("Issued by"),
                               QStringLiteral("Root")};
    for (int column = 0; column < 4; ++column) {
        auto* header = new QLabel(headers[column], table_);
        makeSecondary(*header);
        grid_->addWidget(header, 0, column, Qt::AlignLeft | Qt::AlignBaseline);
    }
    auto* divider = new QFrame(table_);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    // The divider spans all four columns in row 1, and data rows start at row 2.
    grid_->addWidget(divider, 1, 0, 1, 4);

    bool anyReSigned = false;
    int row = 2;
    for (const auto& [check, verdict] : results_) {
        // Object names count from zero: the third result is "site:2".
        const int index = row - 2;
        auto* site = plainLabel(shownText(check.host), table_);
        site->setObjectName(QStringLiteral("site:%1").arg(index));
        site->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        grid_->addWidget(site, row, 0, Qt::AlignLeft | Qt::AlignBaseline);

        auto* result = plainLabel(resultText(verdict), table_);
        result->setObjectName(QStringLiteral("result:%1").arg(index));
        // A suspicious verdict is painted red, and it decides which closing sentence is shown.
        if (verdict.isSuspicious()) {
            anyReSigned = true;
            QPalette palette = result->palette();
            palette.setColor(QPalette::WindowText, Palette::bad(palette));
            result->setPalette(palette);
        }
        grid_->addWidget(result, row, 1, Qt::AlignLeft | Qt::AlignBaseline);

        auto* issuedBy = plainLabel(issuer(check), table_);
        issuedBy->setObjectName(QStringLiteral("issuer:%1").arg(index));
        grid_->addWidget(issuedBy, row, 2, Qt::AlignLeft | Qt::AlignBaseline);
        auto* rootName = plainLabel(root(check), table_);
        rootName->setObjectName(QStringLiteral("root:%1").arg(index));
        grid_->addWidget(rootName, row, 3, Qt::AlignLeft | Qt::AlignBaseline);
        ++row;
    }
    // Stretch on an empty fifth column keeps the four real columns at their natural width, packed
    // to the left.
    grid_->setColumnStretch(4, 1);
    table_->show();

    closing_->setText(anyReSigned
                          ? QStringLiteral("At least one site is re-signed: HTTPS on this computer is inspected by a CA "
                                           "that was installed here. Apps that pin their certificates, and tools "
                                           "with their own trust store, may behave differently.")
                          : QStringLiteral("No site is re-signed. This tests what apps using the system's trust see, "
                                           "not apps with their own trust store."));
    closing_->show();
}

} // namespace tervanquil

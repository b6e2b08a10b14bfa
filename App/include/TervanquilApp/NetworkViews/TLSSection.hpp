#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "TervanquilApp/Network/TLSProbe.hpp"

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tervanquil {

// "TLS inspection": the user edits a list of sites, the TLS probe checks
// them one after another off the GUI thread, and each site's verdict, issuer
// and root come back, closed by a sentence on whether any site is re-signed.
class TLSSection : public QWidget {
    Q_OBJECT
public:
    // Blocks while it checks the sites; it runs on a worker thread.
    using Probe = std::function<std::vector<TLSProbe::Result>(const std::vector<std::string>& sites)>;

    // The TLS probe with this computer's trust store unless one is given.
    explicit TLSSection(Probe probe = {}, QWidget* parent = nullptr);

    // The pieces between commas and spaces; tabs and line breaks stay part
    // of a site.
    static std::vector<std::string> sites(const QString& text);
    // The columns of one row: the result's text, the issuer and the root.
    static QString resultText(const TLSInspection::Verdict& verdict);
    static QString issuer(const TLSCheck& check);
    static QString root(const TLSCheck& check);

    const std::vector<TLSProbe::Result>& results() const { return results_; }
    bool running() const { return running_; }

Q_SIGNALS:
    // A run ended and its results are shown.
    void finished();

private:
    void run();
    void finish(std::vector<TLSProbe::Result> results);
    void setRunning(bool running);
    void showResults();

    Probe probe_;
    std::vector<TLSProbe::Result> results_;
    bool running_ = false;

    QLineEdit* field_;
    QPushButton* button_;
    QWidget* table_;
    QGridLayout* grid_;
    QLabel* closing_;
};

} // namespace tervanquil

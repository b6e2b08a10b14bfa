#pragma once

#include <optional>
#include <string>

#include <QString>
#include <QWidget>

class QDateTime;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tervanquil {

class FilterModel;
class NetworkModel;

// The "Network" section: read-only, what stands between programs and the
// network on this computer, as the network model last read it. It gathers
// nothing itself; it asks the model for a reading when it comes on screen
// and when the user asks.
class NetworkView : public QWidget {
    Q_OBJECT
public:
    NetworkView(NetworkModel& network, FilterModel& model, QWidget* parent = nullptr);

    // Items below the five tables (the destination and TLS tests), in the
    // order they are added; the view takes ownership.
    void addTrailingSection(QWidget* section);

    // "Reading…" or "Read <time of day>".
    static QString readText(bool loaded, const QDateTime& gathered);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showInventory();
    void showState();
    // The own filter's row: none before the filter first answered, else
    // whether it answers now.
    std::optional<bool> ownFilterState() const;

    NetworkModel& network_;
    FilterModel& model_;
    QLabel* readTime_;
    QPushButton* refresh_;
    QLabel* overlay_;
    QLabel* notes_;
    QWidget* tables_;
    QVBoxLayout* column_;
    // The own filter's row as the tables show it. They are drawn again only
    // when this changes, not on every status the filter sends.
    std::optional<bool> ownFilterShown_;
};

} // namespace tervanquil

#pragma once

#include <vector>

#include <QAbstractTableModel>

#include "TervanquilCore/Model/Rule.hpp"

namespace tervanquil {

class FilterModel;

// The filter model's rules as table rows, in the filter's list order (no
// sort order is offered). Follows the model's rule list with row signals, so
// a selection survives a refresh that adds or removes other rules.
class RulesTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { action, app, destination, note, duration, source, columnCount_ };
    // The rule's verdict (Verdict as int) in the Action column; the row's rule id
    // as text in every column.
    static constexpr int verdictRole = Qt::UserRole + 1;
    static constexpr int idRole = Qt::UserRole + 2;

    explicit RulesTableModel(FilterModel& model, QObject* parent = nullptr);

    const std::vector<Rule>& rules() const { return rules_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void follow();

    FilterModel& model_;
    std::vector<Rule> rules_;
};

} // namespace tervanquil

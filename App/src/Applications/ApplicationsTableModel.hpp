#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QIcon>

#include "TervanquilCore/Model/ApplicationRules.hpp"

namespace tervanquil {

// One table row, built from a catalogue entry and the rules of the moment.
struct AppRow {
    KnownApp app;
    AppSetting setting = AppSetting::none;
    std::string note;
    bool running = false;
    QIcon icon;
};

// The rows of the Applications table. Qt::UserRole gives each column's sort
// value; the Setting column's edit role is the setting's rank, and setting it
// asks for that setting (the cell shows the rules' setting until they change).
class ApplicationsTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int sortRole = Qt::UserRole;
    static constexpr int runningRole = Qt::UserRole + 1;

    std::function<Date()> now;
    std::function<void(const KnownApp&, AppSetting)> onChoose;

    void setRows(std::vector<AppRow> rows);
    const std::vector<AppRow>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    // "Distribution" for a program of the distribution's packages, else its
    // team, else "unsigned".
    static QString developer(const KnownApp& app);
    // "5 minutes ago", "in 1 hour", "now".
    static QString relative(Date date, Date now);

private:
    std::vector<AppRow> rows_;
};

} // namespace tervanquil

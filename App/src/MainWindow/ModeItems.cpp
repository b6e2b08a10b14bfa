#include "TervanquilApp/MainWindow/ModeItems.hpp"

#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include "TervanquilApp/FilterModel/FilterModel.hpp"

namespace tervanquil {

using Kind = FilterMode::Kind;

const std::vector<int>& ModeItems::minutes() {
    static const std::vector<int> offered{5, 15, 60};
    return offered;
}

const std::vector<Kind>& ModeItems::kinds() {
    static const std::vector<Kind> order{Kind::monitorOnly, Kind::ask, Kind::blockList, Kind::allowEverything,
                                         Kind::blockEverything};
    return order;
}

QString ModeItems::title(Kind kind) {
    switch (kind) {
    case Kind::monitorOnly: return tr("Monitor Only");
    case Kind::ask: return tr("Ask");
    case Kind::blockList: return tr("Block List");
    case Kind::allowEverything: return tr("Allow Everything");
    case Kind::blockEverything: return tr("Block Everything");
    }
    return {};
}

Kind ModeItems::currentKind(const FilterModel& model) {
    // An Allow Everything whose end has passed still shows as such: the
    // status is shown as the filter sent it.
    return model.status() ? model.status()->mode.kind : Kind::monitorOnly;
}

Confirmation ModeItems::blockConfirmation() {
    // Says what the filter engine really does in this mode: managed rules
    // decide first, then the lifeline processes pass while the profile
    // leaves the lifeline on (its default), everything else is denied.
    return {tr("Block every connection?"),
            tr("Apps lose network access, including VPN, unless a managed rule allows them. "
               "The system's own network services (name resolution, network setup, time and package "
               "updates) stay allowed unless a managed rule denies them or your organisation turns "
               "that off."),
            tr("Block Everything"), true};
}

ModeItems::ModeItems(FilterModel& model, MessageDialogs& dialogs, std::function<QWidget*()> parentWindow, Clock now,
                     QObject* parent)
    : QObject(parent), model_(model), dialogs_(dialogs), parentWindow_(std::move(parentWindow)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now()); })) {
    connect(&model_, &FilterModel::statusChanged, this, &ModeItems::follow);
}

void ModeItems::addTo(QMenu* menu) {
    auto* group = new QActionGroup(menu);
    group->setExclusive(true);
    for (const Kind kind : kinds()) {
        QAction* item = menu->addAction(title(kind));
        item->setCheckable(true);
        item->setData(static_cast<int>(kind));
        item->setObjectName(QStringLiteral("mode-%1").arg(static_cast<int>(kind)));
        group->addAction(item);
        // triggered, not toggled: the check is the status's to move.
        connect(item, &QAction::triggered, this, [this, kind] {
            select(kind);
            follow();
        });
    }
    groups_.push_back(group);
    connect(group, &QObject::destroyed, this, [this, group] { std::erase(groups_, group); });

    QMenu* timed = menu->addMenu(tr("Allow Everything for"));
    timed->setObjectName("allowEverythingFor");
    for (const int count : minutes()) {
        QAction* item = timed->addAction(tr("%1 minutes").arg(count));
        item->setData(count);
        connect(item, &QAction::triggered, this, [this, count] { allowFor(count); });
    }
    follow();
}

QAction* ModeItems::action(Kind kind) const {
    if (groups_.empty()) return nullptr;
    for (QAction* item : groups_.back()->actions())
        if (item->data().toInt() == static_cast<int>(kind)) return item;
    return nullptr;
}

void ModeItems::select(Kind kind) {
    switch (kind) {
    case Kind::monitorOnly: model_.setMode(FilterMode::monitorOnly()); return;
    case Kind::ask: model_.setMode(FilterMode::ask()); return;
    case Kind::blockList: model_.setMode(FilterMode::blockList()); return;
    case Kind::allowEverything: model_.setMode(FilterMode::allowEverything()); return;
    case Kind::blockEverything:
        if (dialogs_.confirm(parentWindow_ ? parentWindow_() : nullptr, blockConfirmation()))
            model_.setMode(FilterMode::blockEverything());
        return;
    }
}

void ModeItems::allowFor(int count) {
    model_.setMode(FilterMode::allowEverything(now_() + std::chrono::minutes(count)));
}

void ModeItems::follow() {
    const Kind current = currentKind(model_);
    for (QActionGroup* group : groups_)
        for (QAction* item : group->actions()) item->setChecked(item->data().toInt() == static_cast<int>(current));
}

} // namespace tervanquil

#include "TervanquilApp/Connections/PathStages.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "TervanquilApp/Styling/ShownText.hpp"
#include "TervanquilCore/Network/NetworkInventory.hpp"

namespace tervanquil {

namespace PathStages {

std::vector<PathStage> withoutNetworkProbe(const ConnectionRecord& record) {
    auto stages = PathBuilder::build(record, NetworkInventory{}, std::nullopt, std::nullopt);
    for (auto& stage : stages) {
        if (stage.id == "app" || stage.id == "destination") continue;
        stage.lines = {notKnownYet};
        stage.tone = PathStage::Tone::note;
        stage.status = PathStage::Status::neutral;
    }
    return stages;
}

QString summary(const std::vector<PathStage>& stages) {
    QStringList parts;
    for (const auto& stage : stages) {
        const char* mark = stage.status == PathStage::Status::ok        ? " ✓"
                           : stage.status == PathStage::Status::blocked ? " ✕"
                                                                        : " ?";
        parts << shownText(stage.tinyTitle()) + QString::fromUtf8(mark);
    }
    return parts.join(QStringLiteral("  ›  "));
}

} // namespace PathStages

PathChainView::PathChainView(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(6);
}

void PathChainView::setStages(const std::vector<PathStage>& stages) {
    while (auto* item = layout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& stage : stages) {
        auto* title = new QLabel(shownText(stage.shortTitle()), this);
        title->setTextFormat(Qt::PlainText);
        QFont font = title->font();
        font.setWeight(QFont::DemiBold);
        title->setFont(font);
        layout_->addWidget(title);
        for (const auto& line : stage.lines) {
            auto* text = new QLabel(shownText(line), this);
            text->setTextFormat(Qt::PlainText);
            text->setWordWrap(true);
            text->setIndent(12);
            layout_->addWidget(text);
        }
    }
}

} // namespace tervanquil

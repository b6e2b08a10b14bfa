/*
 * Builds the path stages for a connection against an empty network inventory, then marks every
 * stage other than the app and the destination as not known yet, in a neutral note style.
 */
#include "TervanquilApp/Connections/PathStages.hpp"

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

} // namespace PathStages

} // namespace tervanquil

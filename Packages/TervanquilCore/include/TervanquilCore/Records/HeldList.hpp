#pragma once

#include <cstddef>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tervanquil {

// Keeps a live list still while the user reads it: while held, fresh lists
// are only counted, not shown, until the user catches up. Elements need an
// `id()` member whose value is hashable.
template <class Element>
struct HeldList {
    std::vector<Element> snapshot;
    bool paused = false;        // the user holds the list explicitly
    bool atTop = true;          // the view is scrolled to the top
    bool hasSelection = false;  // a row is selected
    bool alwaysFollows = false; // update even while scrolled or selected

    bool isHeld() const { return paused || !(alwaysFollows || (atTop && !hasSelection)); }

    void live(std::vector<Element> latest) {
        if (!isHeld()) snapshot = std::move(latest);
    }

    // Takes the list whether held or not; the flags stay as they are.
    void catchUp(std::vector<Element> latest) { snapshot = std::move(latest); }

    // How many elements of `latest` the held snapshot does not show.
    std::size_t newerCount(const std::vector<Element>& latest) const {
        if (!isHeld()) return 0;
        using Id = std::decay_t<decltype(std::declval<const Element&>().id())>;
        std::unordered_set<Id> shown;
        shown.reserve(snapshot.size());
        for (const auto& element : snapshot) shown.insert(element.id());
        std::size_t count = 0;
        for (const auto& element : latest) {
            if (!shown.contains(element.id())) ++count;
        }
        return count;
    }
};

} // namespace tervanquil

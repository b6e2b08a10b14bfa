#pragma once

#include <string>
#include <vector>

#include "TervanquilCore/Model/Rule.hpp"

namespace tervanquil {

// The ready-made rule groups the user adds with one click. A group is told
// apart by its title. The groups are built once, at first use, and then
// handed out unchanged, rule identifiers and creation dates included, so a
// group chosen twice is recognised by the filter model's missing-rule test.
struct StandardRule {
    std::string title;
    std::vector<Rule> rules;

    // The five groups that allow common and necessary traffic.
    static const std::vector<StandardRule>& all();
    // The six groups that block a protocol for every application.
    static const std::vector<StandardRule>& protocols();
    // What "Restore Default Rules" puts back: the rules of the first two
    // groups of all(), the same ones the filter's rule store is seeded with.
    static std::vector<Rule> defaults();
};

} // namespace tervanquil

#pragma once

#include "TervanquilCore/Engine/RuleSet.hpp"

#include <string>
#include <string_view>
#include <vector>

// What the three formats of rule-set files share inside the package.
namespace tervanquil::RuleSet::detail {

inline constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// The columns whose cells are whole numbers.
bool isNumberColumn(std::string_view name);

// Every imported rule becomes a new user rule of this moment; rules for a
// process of another machine's run have no meaning here and are dropped.
ImportResult normalise(std::vector<Rule> rules, std::vector<std::string> skipped);

// One reader per format; each throws ImportError when the bytes are not of it.
ImportResult parseCSVFile(std::string_view text);
ImportResult parseJSONFile(std::string_view bytes);
ImportResult parseProfile(std::string_view bytes);

} // namespace tervanquil::RuleSet::detail

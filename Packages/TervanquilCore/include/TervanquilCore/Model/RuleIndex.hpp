#pragma once

#include "TervanquilCore/Model/Rule.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tervanquil {

// A rule list filed for the flow path, so that a flow's decision costs what
// the rules that can match it cost, not what the whole list costs.
//
// Each rule is filed once, under its most selective side: a host rule under
// its normalised host, a domain rule under its normalised domain, a network
// rule under its masked network and prefix length, any other rule under its
// application key (path, identifier, team, platform vendor). A rule that fits
// none of these (any application to anything, or a network text that does
// not read cleanly) is looked at for every flow.
//
// The index only narrows the list: it may name a rule that then fails
// Rule::matches, never leave out one that would match. Activity is not
// looked at, so expired rules stay filed and the matcher skips them as it
// always did. Built once per rule list and never changed, so any number of
// threads may read it at once.
class RuleIndex {
public:
    // Lists of rules shared with whoever else holds them (the rule store's
    // tiers): the index files the rules where they are, one list after
    // another, rather than holding a copy of each.
    using SharedRules = std::shared_ptr<const std::vector<Rule>>;

    // No default: an index is always of some list, and a braced `{}` must
    // keep meaning an empty rule list wherever either can be passed.
    explicit RuleIndex(std::vector<Rule> rules);
    explicit RuleIndex(std::vector<SharedRules> lists);

    // The rules of all the lists, in order.
    std::size_t size() const { return rules_.size(); }
    const Rule& rule(std::uint32_t position) const { return *rules_[position]; }
    std::vector<Rule> rules() const;

    // Replaces `out` with the positions in rules() of every rule that may
    // match the flow, ascending (the list order the matcher ranks by).
    void candidates(const Flow& flow, std::vector<std::uint32_t>& out) const;

private:
    enum class Table : std::uint8_t { host, domain, path, identifier, team };

    // Where a table's rules for one key sit in positions_.
    struct Range {
        std::uint32_t begin = 0;
        std::uint32_t count = 0;
    };

    // The text is the rule's own where it needs no normalising, else one of
    // normalized_: every key points into what the index holds.
    struct TextKey {
        Table table;
        std::string_view text;
        bool operator==(const TextKey&) const = default;
    };
    struct TextKeyHash {
        size_t operator()(TextKey key) const noexcept;
    };

    // An address masked to a prefix length; IPv4 uses `low` only.
    struct NetworkKey {
        bool v6 = false;
        std::uint8_t prefix = 0;
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        bool operator==(const NetworkKey&) const = default;
    };
    struct NetworkKeyHash {
        size_t operator()(const NetworkKey& key) const noexcept;
    };

    static std::optional<NetworkKey> networkKey(std::string_view network);
    static NetworkKey masked(const std::uint8_t* bytes, size_t size, std::uint8_t prefix);

    void collect(Range range, std::vector<std::uint32_t>& out) const;
    void lookUp(Table table, std::string_view text, std::vector<std::uint32_t>& out) const;

    void build();

    std::vector<SharedRules> lists_;
    std::vector<const Rule*> rules_;
    // Normalised host and domain texts that differ from the rule's.
    std::deque<std::string> normalized_;
    std::vector<std::uint32_t> positions_;
    std::unordered_map<TextKey, Range, TextKeyHash> texts_;
    std::unordered_map<NetworkKey, Range, NetworkKeyHash> networks_;
    // The prefix lengths filed per family, so a flow probes only those.
    std::vector<std::uint8_t> prefixesV4_;
    std::vector<std::uint8_t> prefixesV6_;
    std::vector<std::uint32_t> apple_;     // platform-vendor rules no destination narrows
    std::vector<std::uint32_t> everyFlow_; // rules nothing narrows
};

} // namespace tervanquil

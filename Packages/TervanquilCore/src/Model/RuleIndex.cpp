#include "TervanquilCore/Model/RuleIndex.hpp"

#include "TervanquilCore/Model/ClaimedPath.hpp"
#include "TervanquilCore/Model/IPAddress.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace tervanquil {

size_t RuleIndex::TextKeyHash::operator()(TextKey key) const noexcept {
    size_t seed = static_cast<size_t>(key.table);
    hashCombine(seed, key.text);
    return seed;
}

size_t RuleIndex::NetworkKeyHash::operator()(const NetworkKey& key) const noexcept {
    size_t seed = static_cast<size_t>(key.prefix) << 1 | (key.v6 ? 1 : 0);
    hashCombine(seed, key.high);
    hashCombine(seed, key.low);
    return seed;
}

namespace {

// addressBytes without its allocations, for the flow path: the same
// inet_pton readings into the caller's buffer; the byte count, 0 for none.
size_t addressBytes(const std::string& text, std::uint8_t (&buffer)[16]) {
    if (text.find('\0') != std::string::npos) return 0;
    if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return 4;
    if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return 16;
    return 0;
}

} // namespace

RuleIndex::NetworkKey RuleIndex::masked(const std::uint8_t* bytes, size_t size, std::uint8_t prefix) {
    NetworkKey key;
    key.v6 = size == 16;
    key.prefix = prefix;
    std::uint64_t words[2] = {0, 0};
    for (size_t i = 0; i < size; ++i) words[i / 8] = words[i / 8] << 8 | bytes[i];
    if (!key.v6) {
        key.low = prefix == 0 ? 0 : words[0] & (0xFFFFFFFFULL << (32 - prefix) & 0xFFFFFFFFULL);
    } else if (prefix <= 64) {
        key.high = prefix == 0 ? 0 : words[0] & (~0ULL << (64 - prefix));
    } else {
        key.high = words[0];
        key.low = words[1] & (~0ULL << (128 - prefix));
    }
    return key;
}

// Reads the network text as ConnectionFilter::cidr does, but accepts only the
// plain forms (an optional "+", digits, a prefix within the family). Whatever
// it accepts, cidr reads the same way; whatever it refuses is filed by the
// rule's application instead, where Rule::matches still has the last word.
std::optional<RuleIndex::NetworkKey> RuleIndex::networkKey(std::string_view network) {
    size_t start = network.find_first_not_of('/');
    if (start == std::string_view::npos) return std::nullopt;
    network.remove_prefix(start);
    size_t slash = network.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view prefixText = network.substr(slash + 1);
    if (!prefixText.empty() && prefixText.front() == '+') prefixText.remove_prefix(1);
    if (prefixText.empty() || prefixText.front() < '0' || prefixText.front() > '9') return std::nullopt;
    std::uint64_t prefix = 0;
    auto [end, error] = std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
    if (error != std::errc() || end != prefixText.data() + prefixText.size()) return std::nullopt;
    auto bytes = addressBytes(network.substr(0, slash));
    if (!bytes || prefix > bytes->size() * 8) return std::nullopt;
    return masked(bytes->data(), bytes->size(), static_cast<std::uint8_t>(prefix));
}

RuleIndex::RuleIndex(std::vector<Rule> rules)
    : RuleIndex(std::vector<SharedRules>{std::make_shared<const std::vector<Rule>>(std::move(rules))}) {}

RuleIndex::RuleIndex(std::vector<SharedRules> lists) : lists_(std::move(lists)) {
    std::size_t count = 0;
    for (const auto& list : lists_) count += list ? list->size() : 0;
    rules_.reserve(count);
    for (const auto& list : lists_) {
        if (!list) continue;
        for (const Rule& rule : *list) rules_.push_back(&rule);
    }
    build();
}

std::vector<Rule> RuleIndex::rules() const {
    std::vector<Rule> all;
    all.reserve(rules_.size());
    for (const Rule* rule : rules_) all.push_back(*rule);
    return all;
}

void RuleIndex::build() {
    // First pass: find each rule's slot and count the rules per slot. The
    // map nodes stay put while the maps grow, so the slots can be kept.
    std::vector<Range*> slots(rules_.size(), nullptr);
    // Most rules are filed by a text: a table of that size at once, rather
    // than one grown by rehashing a hundred thousand entries again and again.
    texts_.reserve(rules_.size());
    std::array<bool, 33> v4Prefixes{};
    std::array<bool, 129> v6Prefixes{};
    for (std::uint32_t i = 0; i < rules_.size(); ++i) {
        const Rule& rule = *rules_[i];
        const auto fileText = [&](Table table, std::string_view text) {
            slots[i] = &texts_.try_emplace(TextKey{table, text}).first->second;
        };
        const auto fileNormalized = [&](Table table, const std::string& text) {
            std::string normalized = Destination::normalize(text);
            if (normalized == text) return fileText(table, text);
            fileText(table, normalized_.emplace_back(std::move(normalized)));
        };
        switch (rule.destination.kind) {
        case DestinationMatch::Kind::host: fileNormalized(Table::host, rule.destination.value); break;
        case DestinationMatch::Kind::domain: fileNormalized(Table::domain, rule.destination.value); break;
        case DestinationMatch::Kind::network:
            if (auto key = networkKey(rule.destination.value)) {
                slots[i] = &networks_.try_emplace(*key).first->second;
                (key->v6 ? v6Prefixes[key->prefix] : v4Prefixes[key->prefix]) = true;
            }
            break;
        case DestinationMatch::Kind::anything: break;
        }
        if (!slots[i]) {
            switch (rule.app.kind) {
            case AppMatch::Kind::path: fileText(Table::path, rule.app.value); break;
            case AppMatch::Kind::identifier: fileText(Table::identifier, rule.app.value); break;
            case AppMatch::Kind::team: fileText(Table::team, rule.app.value); break;
            case AppMatch::Kind::apple: apple_.push_back(i); break;
            case AppMatch::Kind::any: everyFlow_.push_back(i); break;
            }
        }
        if (slots[i]) ++slots[i]->count;
    }

    // Second pass: lay the slots out one after another, each in list order.
    std::uint32_t next = 0;
    const auto place = [&](auto& map) {
        for (auto& [key, range] : map) {
            range.begin = next;
            next += range.count;
            range.count = 0;
        }
    };
    place(texts_);
    place(networks_);
    positions_.resize(next);
    for (std::uint32_t i = 0; i < rules_.size(); ++i) {
        if (slots[i]) positions_[slots[i]->begin + slots[i]->count++] = i;
    }

    for (std::uint8_t p = 0; p < v4Prefixes.size(); ++p) {
        if (v4Prefixes[p]) prefixesV4_.push_back(p);
    }
    for (std::uint8_t p = 0; p < v6Prefixes.size(); ++p) {
        if (v6Prefixes[p]) prefixesV6_.push_back(p);
    }
}

void RuleIndex::collect(Range range, std::vector<std::uint32_t>& out) const {
    out.insert(out.end(), positions_.begin() + range.begin, positions_.begin() + range.begin + range.count);
}

void RuleIndex::lookUp(Table table, std::string_view text, std::vector<std::uint32_t>& out) const {
    auto found = texts_.find(TextKey{table, text});
    if (found != texts_.end()) collect(found->second, out);
}

void RuleIndex::candidates(const Flow& flow, std::vector<std::uint32_t>& out) const {
    out.clear();
    // The probes mirror DestinationMatch::matches and AppMatch::matches: the
    // flow's texts are taken as the flow holds them, like the matcher does.
    const Destination& destination = flow.destination;
    if (destination.host) {
        const std::string_view host = *destination.host;
        lookUp(Table::host, host, out);
        // A domain covers the name itself and every name ending in "." and the domain.
        lookUp(Table::domain, host, out);
        for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
            lookUp(Table::domain, host.substr(dot + 1), out);
        }
    }
    if (destination.address) {
        if (!destination.host || *destination.host != *destination.address) lookUp(Table::host, *destination.address, out);
        if (!networks_.empty()) {
            std::uint8_t bytes[16];
            if (size_t size = addressBytes(*destination.address, bytes)) {
                for (std::uint8_t prefix : size == 4 ? prefixesV4_ : prefixesV6_) {
                    auto found = networks_.find(masked(bytes, size, prefix));
                    if (found != networks_.end()) collect(found->second, out);
                }
            }
        }
    }

    const ProcessIdentity& process = flow.process;
    lookUp(Table::path, process.path, out);
    // Its path rules too, of which the matcher keeps only the denials.
    if (auto claimed = claimedPath(process)) lookUp(Table::path, *claimed, out);
    if (process.bundleID) lookUp(Table::identifier, *process.bundleID, out);
    if (process.signingID && process.signingID != process.bundleID) lookUp(Table::identifier, *process.signingID, out);
    if (process.teamID) lookUp(Table::team, *process.teamID, out);
    if (process.isApple) out.insert(out.end(), apple_.begin(), apple_.end());
    out.insert(out.end(), everyFlow_.begin(), everyFlow_.end());

    // Each rule sits in one slot and no slot is probed twice, so a rule comes
    // up at most once; the rank needs the list order back.
    std::sort(out.begin(), out.end());
}

} // namespace tervanquil

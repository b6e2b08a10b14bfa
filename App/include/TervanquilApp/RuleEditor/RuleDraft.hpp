#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TervanquilCore/Model/ISODate.hpp"
#include "TervanquilCore/Model/Rule.hpp"
#include "TervanquilCore/Model/ServiceCatalog.hpp"

namespace tervanquil {

class FilterModel;

// A port or a port range as the user typed it, read.
struct PortRange {
    std::int64_t from = 0;
    std::optional<std::int64_t> to;
    bool operator==(const PortRange&) const = default;
};

// "443", "8000-8100" or "8100 - 8000": one or two numbers from 1 to 65535
// joined by hyphens (empty pieces between hyphens are dropped), the smaller
// first. Nothing for anything else, the empty text included.
std::optional<PortRange> parsePorts(std::string_view text);

// What one save sends: an edit updates the edited rule in place; new rules
// (and a multi-range service's further ranges) are added.
struct RuleSave {
    std::optional<Rule> update;
    std::vector<Rule> additions;

    // Hands the rules to the model: the update first, then the additions in
    // one replace that removes nothing.
    void sendTo(FilterModel& model) const;
};

// The rule editor's form as plain values, apart from its widgets: what the
// fields hold, whether they make a rule, and the rules a save sends. Hidden
// fields keep their texts; save() ignores what is hidden.
struct RuleDraft {
    enum class AppKind { identifier, team, path, apple, any };
    enum class DestinationKind { anything, domain, host, network };
    enum class Lasts { always, hour, day, week, until, keep };

    Verdict verdict = Verdict::allow;
    AppKind appKind = AppKind::identifier;
    std::string appText;
    std::string teamText;
    DestinationKind destinationKind = DestinationKind::anything;
    std::string destinationText;
    std::string portText;
    std::string serviceName; // empty: ports and transport as typed
    std::optional<IPVersion> ipVersion;
    std::optional<Transport> transport;
    Lasts lasts = Lasts::always;
    Date untilDate{};
    std::string note;

    // A new rule's form: "Until a date" proposes one day after `now`.
    static RuleDraft fresh(Date now);
    // The form filled from a rule being edited. The service is never chosen:
    // the rule's port shows in the port field.
    static RuleDraft of(const Rule& rule, Date now);

    // Why the form cannot be saved, in the user's words; nothing when it can.
    std::optional<std::string> problem() const;
    bool isValid() const { return !problem(); }

    // The chosen catalogue service, if the name is one.
    const Service* service() const;

    // The rules of a save at `now` (durations of an hour, a day or a week
    // count from here). With `edited`, the first rule keeps its identifier,
    // origin and creation date. Only meaningful while isValid().
    RuleSave save(const std::optional<Rule>& edited, Date now) const;

    bool operator==(const RuleDraft&) const = default;
};

inline constexpr std::array<RuleDraft::AppKind, 5> kAllAppKinds{
    RuleDraft::AppKind::identifier, RuleDraft::AppKind::team, RuleDraft::AppKind::path, RuleDraft::AppKind::apple,
    RuleDraft::AppKind::any};
inline constexpr std::array<RuleDraft::DestinationKind, 4> kAllDestinationKinds{
    RuleDraft::DestinationKind::anything, RuleDraft::DestinationKind::domain, RuleDraft::DestinationKind::host,
    RuleDraft::DestinationKind::network};
inline constexpr std::array<RuleDraft::Lasts, 6> kAllLasts{RuleDraft::Lasts::always, RuleDraft::Lasts::hour,
                                                           RuleDraft::Lasts::day,    RuleDraft::Lasts::week,
                                                           RuleDraft::Lasts::until,  RuleDraft::Lasts::keep};

// The choices' labels, worded for this system: the identifier a rule names
// here is the signing identifier (the owning package's name), and no Linux
// program carries a team identifier.
std::string_view label(RuleDraft::AppKind kind);
std::string_view label(RuleDraft::DestinationKind kind);
std::string_view label(RuleDraft::Lasts lasts);
// The label of the text field of a kind; empty for kinds without one.
std::string_view textLabel(RuleDraft::AppKind kind);
std::string_view textLabel(RuleDraft::DestinationKind kind);

// "Until the app quits" is offered only to keep an edited rule's own
// until-quits duration (with its process id).
bool offersKeep(const std::optional<Rule>& edited);

// "Ports 25, 465, 587, TCP. One rule is made for each."
std::string serviceCaption(const Service& service);

} // namespace tervanquil

#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tervanquil {

struct NetworkInventory;

// The five tables of the Network section, worked out from an inventory
// alone, so what they say can be checked without drawing them.
namespace InventoryTables {

struct Table {
    std::string title;
    std::optional<std::string> note; // a line under the title
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows; // each as many cells as columns
    std::string empty;                          // shown instead of an empty table

    bool operator==(const Table&) const = default;
};

// `listingNeedsRoot`: the packet filters could not be listed (an ordinary
// user), so an empty table means "unknown", not "none".
Table contentFilters(const NetworkInventory& inventory, bool listingNeedsRoot = false);
Table vpn(const NetworkInventory& inventory);
// On Linux the services behind the network setup (systemd units).
// `notListed`: systemctl could not be run, so an empty table means
// "unknown", not "none".
Table systemExtensions(const NetworkInventory& inventory, bool notListed = false);
Table proxy(const NetworkInventory& inventory);
Table dns(const NetworkInventory& inventory);

// All five, in the order the section shows them.
std::vector<Table> all(const NetworkInventory& inventory, bool listingNeedsRoot = false,
                       bool servicesNotListed = false);

} // namespace InventoryTables

} // namespace tervanquil

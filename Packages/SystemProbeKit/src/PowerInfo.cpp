/*
 * Reads battery and power-source state from the power_supply class in sysfs and from the ACPI
 * platform profile, and converts the results to and from JSON. Supply wraps one entry's directory
 * and reads its attributes as trimmed text or as integers. The current methods walk all entries by
 * name and classify each as an internal battery or an external supply. PowerInfo::current fills in
 * the power source, charge level and charging state, then asks BatteryHealth::current for capacity
 * and wear figures.
 */
#include "SystemProbeKit/HardwareProbes.hpp"

#include "JsonFields.hpp"
#include "Text.hpp"

namespace tervanquil::probe {

namespace {

constexpr std::string_view powerSupplies = "/sys/class/power_supply";

// Holds a reference to root, so a Supply must not outlive it. Each query reads its file anew.
class Supply {
public:
    Supply(const SystemRoot& root, const std::string& name)
        : root_(root), base_(std::string(powerSupplies) + "/" + name + "/") {}

    std::optional<std::string> text(std::string_view attribute) const {
        // Reads stop at 4096 bytes, and trim strips the trailing newline.
        const auto value = root_.read(base_ + std::string(attribute), 4096);
        if (!value) return std::nullopt;
        return std::string(text::trim(*value));
    }

    // Text that is not an integer, such as "Unknown", gives an empty value.
    std::optional<std::int64_t> integer(std::string_view attribute) const {
        const auto value = text(attribute);
        return value ? text::number<std::int64_t>(*value) : std::nullopt;
    }

    // A battery of the machine itself: peripherals (mice, headsets) report
    // the scope "Device".
    bool isInternalBattery() const { return text("type") == "Battery" && text("scope") != "Device"; }
    // An adapter counts only while "online" reads 1. A UPS is left out, just like a battery.
    bool isExternalSupply() const {
        const auto type = text("type");
        return type && *type != "Battery" && *type != "UPS" && integer("online") == 1;
    }

    // A capacity in mAh: the charge attribute (µAh) when it holds an integer,
    // otherwise the energy attribute (µWh) over the design minimum voltage.
    std::optional<std::int64_t> capacitymAh(std::string_view charge, std::string_view energy) const {
        // Example: a charge of 5000000 µAh gives 5000 mAh. Without a charge, 57000000 µWh over
        // 11400000 µV gives 57000000*1000/11400000 = 5000 mAh.
        if (const auto microAmpHours = integer(charge)) return *microAmpHours / 1000;
        const auto microWattHours = integer(energy);
        const auto microVolts = integer("voltage_min_design");
        if (!microWattHours || !microVolts || *microVolts <= 0) return std::nullopt;
        // The product is formed in 128 bits, so multiplying by 1000 cannot overflow 64 bits.
        return static_cast<std::int64_t>(static_cast<__int128>(*microWattHours) * 1000 / *microVolts);
    }

private:
    const SystemRoot& root_;
    std::string base_;
};

std::vector<std::string> supplyNames(const SystemRoot& root) { return root.list(powerSupplies); }

} // namespace

// Example: a maximum of 4500 against a design of 5000 mAh gives 90.0. A design of 0 or less gives
// 0 instead of dividing.
double BatteryHealth::healthPercent() const {
    if (designCapacitymAh <= 0) return 0;
    return static_cast<double>(maxCapacitymAh) / static_cast<double>(designCapacitymAh) * 100.0;
}

std::optional<BatteryHealth> BatteryHealth::current(const SystemRoot& root) {
    // Only the first internal battery counts: if its design or full capacity cannot be read, the
    // result is empty and later supplies are not tried.
    for (const auto& name : supplyNames(root)) {
        const Supply supply(root, name);
        if (!supply.isInternalBattery()) continue;
        BatteryHealth health;
        const auto design = supply.capacitymAh("charge_full_design", "energy_full_design");
        if (!design) return std::nullopt;
        const auto full = supply.capacitymAh("charge_full", "energy_full");
        if (!full) return std::nullopt;
        health.designCapacitymAh = *design;
        health.maxCapacitymAh = *full;
        // A missing cycle count reads as 0.
        health.cycleCount = supply.integer("cycle_count").value_or(0);
        // The kernel reports tenths of a degree Celsius.
        if (const auto temp = supply.integer("temp")) health.temperatureCelsius = static_cast<double>(*temp) / 10.0;
        return health;
    }
    return std::nullopt;
}

PowerInfo PowerInfo::current(const SystemRoot& root) {
    PowerInfo info;
    const auto profile = root.read("/sys/firmware/acpi/platform_profile", 256);
    // Only the exact profile "low-power" counts, and a missing file means false.
    info.lowPowerMode = profile && text::trim(*profile) == "low-power";

    const auto names = supplyNames(root);
    // With no supply entries at all, onAC keeps its default.
    if (!names.empty()) {
        // The machine runs on its battery when no external supply is online
        // and an internal battery is discharging; anything else counts as AC.
        bool external = false, discharging = false;
        for (const auto& name : names) {
            const Supply supply(root, name);
            if (supply.isExternalSupply()) external = true;
            if (supply.isInternalBattery() && supply.text("status") == "Discharging") discharging = true;
        }
        // Example: a desktop with no battery never sets discharging, so it counts as on AC. A
        // laptop whose charger is online also counts as on AC, even if its battery reads
        // Discharging.
        info.onAC = external || !discharging;

        // With several internal batteries, each one overwrites batteryPercent and isCharging, so
        // the last one listed wins.
        for (const auto& name : names) {
            const Supply supply(root, name);
            if (!supply.isInternalBattery()) continue;
            // Falls back from the charge pair to the energy pair, and then to the capacity percent
            // taken over 100.
            std::optional<std::int64_t> now = supply.integer("charge_now"), full = supply.integer("charge_full");
            if (!now || !full) {
                now = supply.integer("energy_now");
                full = supply.integer("energy_full");
            }
            if (!now || !full) {
                now = supply.integer("capacity");
                full = 100;
            }
            // Guards the division; full has a value in every branch that reaches here.
            if (!now || *full <= 0) continue;
            info.batteryPercent = static_cast<double>(*now) / static_cast<double>(*full) * 100.0;
            const auto status = supply.text("status");
            // Any status not listed, such as "Unknown", clears isCharging.
            if (status == "Charging") info.isCharging = true;
            else if (status == "Discharging" || status == "Not charging" || status == "Full") info.isCharging = false;
            else info.isCharging.reset();
        }
    }
    info.battery = BatteryHealth::current(root);
    return info;
}

Json BatteryHealth::toJson() const {
    Json json{{"cycleCount", cycleCount}, {"designCapacitymAh", designCapacitymAh}, {"maxCapacitymAh", maxCapacitymAh}};
    if (temperatureCelsius) json["temperatureCelsius"] = *temperatureCelsius;
    return json;
}

// temperatureCelsius may be missing or null, but the three counts are required integers.
BatteryHealth BatteryHealth::fromJson(const Json& json) {
    BatteryHealth health;
    health.cycleCount = fields::integer(json, "cycleCount");
    health.designCapacitymAh = fields::integer(json, "designCapacitymAh");
    health.maxCapacitymAh = fields::integer(json, "maxCapacitymAh");
    health.temperatureCelsius = fields::optional(json, "temperatureCelsius", fields::number);
    return health;
}

Json PowerInfo::toJson() const {
    Json json{{"onAC", onAC}, {"lowPowerMode", lowPowerMode}};
    if (batteryPercent) json["batteryPercent"] = *batteryPercent;
    if (isCharging) json["isCharging"] = *isCharging;
    if (battery) json["battery"] = battery->toJson();
    return json;
}

PowerInfo PowerInfo::fromJson(const Json& json) {
    PowerInfo info;
    info.onAC = fields::boolean(json, "onAC");
    info.lowPowerMode = fields::boolean(json, "lowPowerMode");
    info.batteryPercent = fields::optional(json, "batteryPercent", fields::number);
    info.isCharging = fields::optional(json, "isCharging", fields::boolean);
    // present only checks that the key exists, so a present battery must be an object holding the
    // three required counts.
    if (fields::present(json, "battery")) info.battery = BatteryHealth::fromJson(json["battery"]);
    return info;
}

} // namespace tervanquil::probe

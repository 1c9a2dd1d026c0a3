/*
 * Works out which wheels become new devices and gives each its device number and UniqueID.
 * Candidates come from the configured serial numbers or else from the listed wheels; those already
 * served or planned drop out, and the rest are matched with their entry in the settings, or get a
 * new one. The settings are changed in memory only, and settings_changed tells the caller that
 * there is something to save.
 */
#include "plan.hpp"

#include <algorithm>

namespace tavo::alpaca {
namespace {

// Named by its serial number, a wheel has the same UniqueID wherever it is served, also
// when none could be stored; a wheel without one gets a random one.
std::string device_unique_id(const ListedSerial &wheel) {
    return wheel.has_serial ? serial_uuid(wheel.serial) : random_uuid();
}

}  // namespace

Plan plan_devices(const std::vector<ListedSerial> &listed,
                  const std::vector<std::string> &configured, const std::set<std::string> &served,
                  ServerSettings &settings) {
    Plan plan;
    std::vector<ListedSerial> wanted;
    if (!configured.empty()) {
        // Taken without a look at the listed wheels, so a named wheel that is not attached is
        // planned too.
        for (const auto &serial : configured) wanted.push_back({serial, true});
    } else {
        for (const auto &wheel : listed) {
            if (wheel.has_serial) {
                wanted.push_back(wheel);
            } else if (listed.size() == 1 && served.empty()) {
                wanted.push_back({"", false});
            } else {
                plan.notes.push_back("a wheel without a serial number is not served: with " +
                                     std::to_string(listed.size()) +
                                     " wheels attached it could not be told apart from the others");
            }
        }
    }
    for (const auto &wheel : wanted) {
        if (served.count(wheel.serial) != 0) continue;
        // A serial number named twice on the command line gives one device.
        if (std::any_of(plan.devices.begin(), plan.devices.end(),
                        [&](const PlannedDevice &d) { return d.serial == wheel.serial; }))
            continue;
        auto found = settings.wheels.find(wheel.serial);
        if (found == settings.wheels.end()) {
            // Wheels in the settings that are not attached hold their numbers too: with 0, 1 and 3
            // given out, the next new wheel gets 2.
            std::uint32_t number = 0;
            const auto taken = [&](std::uint32_t n) {
                return std::any_of(
                    settings.wheels.begin(), settings.wheels.end(),
                    [n](const auto &entry) { return entry.second.device_number == n; });
            };
            while (taken(number)) ++number;
            WheelSettings fresh;
            fresh.device_number = number;
            fresh.unique_id = device_unique_id(wheel);
            found = settings.wheels.emplace(wheel.serial, std::move(fresh)).first;
            plan.settings_changed = true;
        } else if (found->second.unique_id.empty()) {
            // An entry kept without a UniqueID gets one here and keeps its device number.
            found->second.unique_id = device_unique_id(wheel);
            plan.settings_changed = true;
        }
        plan.devices.push_back({wheel.serial, wheel.has_serial, found->second.device_number});
    }
    std::sort(plan.devices.begin(), plan.devices.end(),
              [](const PlannedDevice &a, const PlannedDevice &b) { return a.number < b.number; });
    return plan;
}

}  // namespace tavo::alpaca

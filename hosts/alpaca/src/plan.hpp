// Which wheels the server serves and under which device numbers.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "settings.hpp"

namespace tavo::alpaca {

struct ListedSerial {
    std::string serial;
    bool has_serial = false;
};

struct PlannedDevice {
    std::string serial;  // "" for the one wheel without a serial number
    bool has_serial = false;
    std::uint32_t number = 0;
};

struct Plan {
    std::vector<PlannedDevice> devices;  // new devices, by device number
    std::vector<std::string> notes;      // one line each, for stderr
    bool settings_changed = false;       // a number or UniqueID was given out
};

// Devices to add, given the wheels listed now (one entry per wheel), the serial numbers
// named on the command line (none: every listed wheel) and the serial numbers served
// already. A wheel without a serial number is served only when it is the only wheel
// listed and nothing is served yet. A wheel new to the settings gets the lowest device
// number no wheel in the settings has, and a random UniqueID; both are kept for good.
Plan plan_devices(const std::vector<ListedSerial> &listed,
                  const std::vector<std::string> &configured, const std::set<std::string> &served,
                  ServerSettings &settings);

}  // namespace tavo::alpaca

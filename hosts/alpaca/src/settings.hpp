// The server's settings: one JSON file, read at start and rewritten atomically when a
// wheel is first seen. Per wheel (by serial number; "" for a wheel without one): its
// device number, its UniqueID, the wheel letter and the focus offsets.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::alpaca {

struct WheelSettings {
    std::uint32_t device_number = 0;
    std::string unique_id;
    std::optional<char> letter;      // 'A'..'K'; unset: the session chooses
    std::vector<int> focus_offsets;  // per slot from slot 1; missing ones are 0
};

struct ServerSettings {
    std::string listen = "127.0.0.1:11111";
    bool discovery = true;  // answer discovery when listening beyond loopback
    std::string location;   // the management description's Location
    std::map<std::string, WheelSettings> wheels;
};

// $XDG_CONFIG_HOME/tavo/alpaca.json, else ~/.config/tavo/alpaca.json (on Windows
// %LOCALAPPDATA%\tavo\alpaca.json); with a state folder (UTF-8), alpaca.json in it.
std::filesystem::path settings_file(const std::optional<std::string> &state_dir);

using Warn = std::function<void(const std::string &)>;

// Reads the file; a missing one gives the defaults. A file that does not parse, or
// holds values of the wrong kind, is renamed to <name>.corrupt-<UTC time> with one
// warning, and the defaults are used.
ServerSettings load_settings(const std::filesystem::path &file, const Warn &warn);

// Writes the file atomically (platform::replace_file), making its folder first. Returns an error
// message, or nothing on success.
std::optional<std::string> save_settings(const std::filesystem::path &file,
                                         const ServerSettings &settings);

std::string to_json(const ServerSettings &settings);

// A random (version 4) UUID.
std::string random_uuid();

// The name-based (version 5, SHA-1) UUID of `name` in the namespace given as 16 bytes.
std::string name_uuid(const std::array<unsigned char, 16> &space, std::string_view name);

// A wheel's UniqueID from its serial number: name_uuid() in the namespace of TAVO's wheels.
std::string serial_uuid(std::string_view serial);

}  // namespace tavo::alpaca

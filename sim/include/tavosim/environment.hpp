// The simulated wheels a program gets, from the environment variable TAVO_SIM.
//
//   TAVO_SIM   = wheel *( ";" wheel )     unset: one default wheel; empty: no wheel
//   wheel      = [ setting *( "," setting ) ]
//   setting    = serial=TEXT | no-serial | version=MAJOR.MINOR.REVISION
//              | filters=N | byte5=N | byte6=N | vid=N | pid=N
//              | travel=MILLISECONDS (per slot) | wheel-name.L=NAME
//              | filter-names.L=NAME/NAME/... | jam=N (the n-th move jams)
//              | jam-from=N (every move from the n-th on jams)
//              | silent-after=N (transfers) | bad-ack
//              | refuse-open (listed, but opening it fails, as without permission)
//              | absent-while=FILE (unplugged while FILE exists)
//
// Numbers are decimal or 0x-hexadecimal; L is a letter 'A'..'K'; names are at most
// 8 bytes. Wheel n (from 1) defaults to serial SIM-000n, version 1.0.1, 5 filters
// and 150 ms per slot. Example:
//   TAVO_SIM='serial=W1,filters=7;serial=W2,version=1.0.0,travel=0,jam=1'
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavosim/wheel.hpp"

namespace tavosim {

inline constexpr const char *environment_variable = "TAVO_SIM";

// The wheels `text` describes, or nullopt with `error` naming the bad part.
std::optional<std::vector<WheelConfig>> parse_wheels(std::string_view text, std::string &error);

// The name a wheel's state file takes (before ".state"): its serial number, each character
// outside [A-Za-z0-9._-] written %XXXXXX (hexadecimal); wheel `index` (from 0) without
// a serial number is "%none-N" (N from 1). No two serial numbers give the same name.
std::string state_file_stem(const std::optional<std::wstring> &serial, std::size_t index);

// The wheels for this process: TAVO_SIM's, or the default wheel when it is unset.
std::optional<std::vector<WheelConfig>> wheels_from_environment(std::string &error);

}  // namespace tavosim

// The control commands of tavo-vwheel, one per line on its control socket:
//   list            the wheels, whether each is plugged in, and the transfers made of each
//   unplug SERIAL   (the rest of the line) destroys the wheel's HID device (its node goes)
//   plug SERIAL     creates it again, with the wheel's state kept
// Every line gets one line back, starting "ok" or "error".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vwheel {

// Longest command line taken, without its newline; a longer one is refused.
inline constexpr std::size_t max_line = 128;

struct Command {
    enum Kind { list, plug, unplug, invalid } kind = invalid;
    std::string serial;  // for plug and unplug
    std::string error;   // for invalid: the reply's reason
};

inline Command parse_command(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto printable = [](std::string_view s) {
        for (char c : s) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
                return false;
            }
        }
        return true;
    };
    if (!printable(line)) return {Command::invalid, {}, "the line is not printable ASCII"};
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    if (word == "list") {
        if (!rest.empty()) return {Command::invalid, {}, "list takes no argument"};
        return {Command::list, {}, {}};
    }
    if (word == "plug" || word == "unplug") {
        if (rest.empty()) {
            return {Command::invalid, {}, std::string(word) + " takes a serial number"};
        }
        return {word == "plug" ? Command::plug : Command::unplug, std::string(rest), {}};
    }
    const std::string shown(line.substr(0, 32));
    return {Command::invalid,
            {},
            "unknown command '" + shown + (line.size() > 32 ? "...'" : "'") +
                " (commands: list, plug SERIAL, unplug SERIAL)"};
}

}  // namespace vwheel

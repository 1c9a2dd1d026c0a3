// tavo-vwheel's control lines: what each is taken as, and the reply a bad one gets.
#include <gtest/gtest.h>

#include "vwheel_control.hpp"

namespace {

// Runs a table of control lines through the parser and compares each result's kind, then its
// serial or its error text. The rows pin down the edges: a trailing carriage return is dropped, a
// serial may contain spaces, command words are case-sensitive, and an overlong unknown command is
// quoted cut short with "...".
TEST(VwheelControl, ParsesCommandsAndNamesWhatIsWrong) {
    struct Case {
        const char *line;
        vwheel::Command::Kind kind;
        // Read according to kind: the exact error text for invalid rows, otherwise the serial,
        // which is empty for list.
        const char *serial_or_error;
    } cases[] = {
        {"list", vwheel::Command::list, ""},
        {"list\r", vwheel::Command::list, ""},
        {"unplug W1", vwheel::Command::unplug, "W1"},
        {"plug W-2", vwheel::Command::plug, "W-2"},
        {"plug", vwheel::Command::invalid, "plug takes a serial number"},
        {"plug ", vwheel::Command::invalid, "plug takes a serial number"},
        {"unplug Wheel 2", vwheel::Command::unplug, "Wheel 2"},
        {"list all", vwheel::Command::invalid, "list takes no argument"},
        {"", vwheel::Command::invalid,
         "unknown command '' (commands: list, plug SERIAL, unplug SERIAL)"},
        {"UNPLUG W1", vwheel::Command::invalid,
         "unknown command 'UNPLUG W1' (commands: list, plug SERIAL, unplug SERIAL)"},
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", vwheel::Command::invalid,
         "unknown command 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...' (commands: list, plug SERIAL, "
         "unplug SERIAL)"},
        {"plug W\x01", vwheel::Command::invalid, "the line is not printable ASCII"},
        {"plug \xC3\xA9", vwheel::Command::invalid, "the line is not printable ASCII"},
    };
    for (const auto &c : cases) {
        const auto command = vwheel::parse_command(c.line);
        // EXPECT rather than ASSERT, so one failing row doesn't hide the rest; the streamed line
        // tells which row failed.
        EXPECT_EQ(command.kind, c.kind) << c.line;
        // Only the field that matters for the expected kind is compared: "plug W-2" checks serial
        // against "W-2" and leaves error unchecked, while "plug" checks only error.
        EXPECT_EQ(c.kind == vwheel::Command::invalid ? command.error : command.serial,
                  c.serial_or_error)
            << c.line;
    }
}

}  // namespace

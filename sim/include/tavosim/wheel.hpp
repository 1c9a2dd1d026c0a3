// A behavioural model of a filter wheel: it answers the reports the library
// exchanges, in their byte layouts, and behaves like a wheel between them (moves
// take time, a jam raises an error until it is cleared).
//
// What the bytes that the library passes on uninterpreted mean is this
// simulator's own convention, not a promise about any hardware:
//
//   status (input report 10)
//     byte 1  flag_1  0xFF while the wheel is travelling
//     byte 2  flag_2  0xFF while the wheel is in error (jammed) until cleared
//     byte 3  flag_3  0xFF once the wheel has been homed
//     byte 4  position  the slot the wheel stands at or is passing, 1..filter count
//     byte 5  the slot the wheel is heading for or holding
//   result byte of home and move (second reply's byte 1)
//     0 accepted; 1 busy (still travelling); 2 no such slot (0); 3 in error (clear it)
//   a move travels forward round the wheel, one slot per `slot_time`; home travels
//   to slot 1. The wheel powers up homed at slot 1. A jam stops the wheel one slot
//   into the move and raises the error; output report 2 clears it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavosim {

struct Faults {
    unsigned jam_on_move = 0;      // the n-th move (1-based) jams; 0: never
    unsigned jam_from_move = 0;    // every move from the n-th on jams; 0: never
    unsigned silent_after = 0;     // every transfer after the first n fails; 0: never
    bool bad_acknowledge = false;  // home and move are acknowledged with 0x00
    bool refuse_open = false;      // listed, but opening it fails (as without permission)
    std::string absent_while;      // unplugged (not listed, no answer) while this file exists
};

struct WheelConfig {
    std::uint16_t vendor_id = 0x10C4;
    std::uint16_t product_id = 0x82CD;
    std::optional<std::wstring> serial_number = L"SIM-0001";
    std::uint8_t version_major = 1, version_minor = 0, version_revision = 1;
    std::uint8_t filter_count = 5;
    std::uint8_t byte5 = 'S';
    std::uint8_t byte6 = 0;
    std::map<char, std::string> wheel_names;                // default "Wheel X"
    std::map<char, std::vector<std::string>> filter_names;  // default "FilterXn"
    std::chrono::milliseconds slot_time{0};
    Faults faults;
    std::string description;  // the settings text that made this wheel (TAVO_SIM's part)
};

// Builds a WheelConfig one setting at a time.
class WheelBuilder {
  public:
    WheelBuilder &serial(std::optional<std::wstring> s) {
        c_.serial_number = std::move(s);
        return *this;
    }
    WheelBuilder &ids(std::uint16_t vid, std::uint16_t pid) {
        c_.vendor_id = vid;
        c_.product_id = pid;
        return *this;
    }
    WheelBuilder &version(std::uint8_t major, std::uint8_t minor, std::uint8_t revision) {
        c_.version_major = major;
        c_.version_minor = minor;
        c_.version_revision = revision;
        return *this;
    }
    WheelBuilder &filters(std::uint8_t count) {
        c_.filter_count = count;
        return *this;
    }
    WheelBuilder &description_bytes(std::uint8_t b5, std::uint8_t b6) {
        c_.byte5 = b5;
        c_.byte6 = b6;
        return *this;
    }
    WheelBuilder &wheel_name(char letter, std::string name) {
        c_.wheel_names[letter] = std::move(name);
        return *this;
    }
    WheelBuilder &filter_names(char letter, std::vector<std::string> names) {
        c_.filter_names[letter] = std::move(names);
        return *this;
    }
    WheelBuilder &slot_time(std::chrono::milliseconds t) {
        c_.slot_time = t;
        return *this;
    }
    WheelBuilder &jam_on_move(unsigned n) {
        c_.faults.jam_on_move = n;
        return *this;
    }
    WheelBuilder &silent_after(unsigned n) {
        c_.faults.silent_after = n;
        return *this;
    }
    WheelBuilder &bad_acknowledge(bool on = true) {
        c_.faults.bad_acknowledge = on;
        return *this;
    }
    WheelBuilder &refuse_open(bool on = true) {
        c_.faults.refuse_open = on;
        return *this;
    }
    WheelConfig build() const { return c_; }

  private:
    WheelConfig c_;
};

// Result bytes of home and move, by the simulator's convention.
enum Result : std::uint8_t { accepted = 0, busy = 1, no_such_slot = 2, in_error = 3 };

class Wheel {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit Wheel(WheelConfig config, Clock clock = std::chrono::steady_clock::now);

    // The four kinds of transfer, with HIDAPI's conventions: `report` holds the
    // report number in byte 0 and has the length the host passed; reads fill it
    // and return the count including byte 0; -1 is a failure.
    int get_input_report(std::span<std::uint8_t> report);
    int send_feature_report(std::span<const std::uint8_t> report);
    int get_feature_report(std::span<std::uint8_t> report);
    int write_output(std::span<const std::uint8_t> report);

    const WheelConfig &config() const { return config_; }

    // The wheel's changing state as one line of text, and back, so that a wheel can
    // outlive the process that drives it. load_state() returns false, changing
    // nothing, on text that save_state() did not write.
    std::string save_state() const;
    bool load_state(const std::string &text);
    std::string wheel_name(char letter) const;
    std::string filter_name(char letter, unsigned index) const;

  private:
    struct Motion {
        std::uint8_t from = 1, to = 1;
        unsigned slots = 0;  // how far
        bool jams = false;
        std::chrono::steady_clock::time_point start{};
    };
    void settle();  // brings position and error up to now; moving while motion_ lasts
    bool silent();
    void start_motion(std::uint8_t target, bool jams);
    unsigned slot_count() const;  // slots round the wheel, at least 1
    void fill_status(std::span<std::uint8_t> report);
    void fill_description(std::span<std::uint8_t> report) const;

    WheelConfig config_;
    Clock clock_;
    unsigned transfers_ = 0;
    unsigned moves_ = 0;
    std::uint8_t position_ = 1;
    bool homed_ = true;
    bool error_ = false;
    std::optional<Motion> motion_;
    // The feature report that was last sent, and how often it has been read back.
    std::vector<std::uint8_t> last_request_;
    std::uint8_t last_result_ = accepted;
    unsigned reads_since_request_ = 0;
};

}  // namespace tavosim

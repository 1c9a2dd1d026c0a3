// The fake wheel and devices both Alpaca fuzz targets drive, and the check that traps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api.hpp"

namespace tavo::alpaca::fuzz {

// Traps in every build, unlike assert, which NDEBUG removes; the process stops at the broken rule,
// so the fuzzer keeps the input that led there.
inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

// One counter for the whole process, and nothing in this header resets it: a target must zero it
// for each input before comparing it.
inline int changes = 0;  // state-changing calls made on the wheel or the settings

struct FuzzWheel final : Wheel {
    WheelState now;
    std::string name() const override { return "fuzz wheel"; }
    // The lone 0xff byte is not valid UTF-8 and <>& is markup, so a reply carrying this text has
    // to encode both.
    std::string description() const override { return "fuzz wheel \xff<>&"; }
    WheelState state() const override { return now; }
    Outcome connect() override {
        ++changes;
        now.connected = true;
        now.looking_for = false;
        return {};
    }
    void disconnect() override {
        ++changes;
        now.connected = false;
    }
    // Holds the caller to the contract of Wheel::move: a request the layer should have refused
    // traps here instead of coming back as an error.
    Outcome move(int position) override {
        ++changes;
        check(now.connected && !now.moving && position >= 0 && position < now.filter_count);
        // Nothing in this fake ends a motion, not even disconnect(), so a second move or home
        // within one input must be refused before it gets here.
        now.moving = true;
        now.position = -1;
        return {};
    }
    Outcome home() override {
        ++changes;
        check(now.connected && !now.moving);
        now.moving = now.homing = true;
        now.position = -1;
        return {};
    }
    Outcome clear_error() override {
        ++changes;
        check(now.connected);
        now.motion_failure.clear();
        return {};
    }
    int known_count = 0;
    // While closed this is 0 unless set_up gave a count; apply_setup then cannot demand an exact
    // number of offsets.
    int filter_count() override { return now.connected ? now.filter_count : known_count; }
    WheelFacts facts() const override {
        return {"S\xff\"", "1.0.0",     'A',         0x80,
                255,       RawStatus{}, known_count, WheelFacts::Absence{"lost", "S\xff", {}}};
    }
};

inline constexpr std::uint32_t remembered_number = 2;  // an absent wheel's

struct FuzzDevices final : Devices {
    DeviceEntry entry;
    SetupValues kept;
    std::vector<DeviceEntry> list() const override { return {entry}; }
    std::shared_ptr<Wheel> find(std::uint32_t number) const override {
        return number == entry.number ? entry.wheel : nullptr;
    }
    SetupValues setup(std::uint32_t number) const override {
        check(number == entry.number);
        return kept;
    }
    bool number_free(std::uint32_t number) const override {
        // The device's own number counts as taken, which is why apply_setup accepts an unchanged
        // number separately.
        return number != entry.number && number != remembered_number;
    }
    std::optional<std::string> apply_setup(std::uint32_t number,
                                           const SetupValues &values) override {
        ++changes;
        check(number == entry.number);
        check(values.device_number == number || number_free(values.device_number));
        check(!values.letter || (*values.letter >= 'A' && *values.letter <= 'K'));
        const int known = entry.wheel->filter_count();
        const auto count = values.focus_offsets.size();
        // With a known count of 7 exactly 7 offsets must arrive; with 0, anything from none to 9
        // passes.
        check(known > 0 ? count == static_cast<std::size_t>(known)
                        : count <= static_cast<std::size_t>(max_filter_count));
        for (int offset : values.focus_offsets)
            check(offset >= -focus_offset_limit && offset <= focus_offset_limit);
        kept = values;
        // Changes together with kept, so the settings still name the served number; find() returns
        // null for the old one from here on.
        entry.number = values.device_number;
        return std::nullopt;
    }
};

// One wheel, served as device 0 or 1, in the state an input's first byte gives: bit 0
// connected, 1 moving, 5 the slot count known while closed, 6 the device number, 7 a
// motion failure waiting; the slot count and the slot also come from it.
inline void set_up(FuzzDevices &devices, std::uint8_t flags) {
    auto wheel = std::make_shared<FuzzWheel>();
    wheel->now.connected = (flags & 1) != 0;
    wheel->now.moving = wheel->now.connected && (flags & 2) != 0;
    // Gives 5 to 9 slots, from bits the other fields use too: 0x31 is connected and at rest, with
    // 5 + 12 % 5 = 7 slots, slot 3 % 7 = 3, known count 7 and device number 1.
    wheel->now.filter_count = 5 + (flags >> 2) % 5;
    wheel->now.position = wheel->now.moving ? -1 : (flags >> 4) % wheel->now.filter_count;
    // 0xc3 opens a two-byte UTF-8 sequence that never finishes, so each name is malformed text.
    wheel->now.names.assign(static_cast<std::size_t>(wheel->now.filter_count), "F\xc3");
    wheel->now.focus_offsets.assign(static_cast<std::size_t>(wheel->now.filter_count), -1);
    if (flags & 0x80) wheel->now.motion_failure = "motion failed";
    if (flags & 0x20) wheel->known_count = wheel->now.filter_count;
    devices.entry = {flags & 0x40 ? 0u : 1u, "fuzz wheel", "id", wheel};
    devices.kept.device_number = devices.entry.number;  // the settings name the device's number
}

}  // namespace tavo::alpaca::fuzz

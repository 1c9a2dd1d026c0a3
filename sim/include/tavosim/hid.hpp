// The simulated wheel as a device of the test HID layer.
#pragma once

#include <memory>
#include <string>

#include "tavosim/wheel.hpp"
#include "testhid/bus.hpp"

namespace tavosim {

class HidWheel : public testhid::Device {
  public:
    explicit HidWheel(WheelConfig config, Wheel::Clock clock = std::chrono::steady_clock::now)
        : absent_while_(config.faults.absent_while), wheel_(std::move(config), std::move(clock)) {}
    int transfer(testhid::Op op, std::span<unsigned char> buffer) override;
    bool present() const override;
    Wheel &wheel() { return wheel_; }

    // Keeps the wheel's state in the file `path`: loaded now, saved after every transfer.
    // A state saved for another `description` of the wheel is left for a fresh wheel.
    void keep_state_in(std::string path, std::string description);

  private:
    std::string absent_while_;
    Wheel wheel_;
    std::string state_path_;
    std::string description_;
};

// Attaches a simulated wheel to the bus, with its ids and serial number.
std::shared_ptr<testhid::Attached> attach(testhid::Bus &bus, const WheelConfig &config,
                                          Wheel::Clock clock = std::chrono::steady_clock::now);

}  // namespace tavosim

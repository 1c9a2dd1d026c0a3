#include "tavosim/hid.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "tavosim/environment.hpp"

namespace tavosim {
namespace {

int dispatch(Wheel &wheel, testhid::Op op, std::span<unsigned char> buffer) {
    switch (op) {
        case testhid::Op::get_input_report:
            return wheel.get_input_report(buffer);
        case testhid::Op::send_feature_report:
            return wheel.send_feature_report(buffer);
        case testhid::Op::get_feature_report:
            return wheel.get_feature_report(buffer);
        case testhid::Op::write:
            return wheel.write_output(buffer);
    }
    return -1;
}

}  // namespace

bool HidWheel::present() const {
    std::error_code ec;
    return absent_while_.empty() || !std::filesystem::exists(absent_while_, ec);
}

int HidWheel::transfer(testhid::Op op, std::span<unsigned char> buffer) {
    if (!present()) return -1;  // unplugged: as a hidraw node that has gone
    const int result = dispatch(wheel_, op, buffer);
    if (!state_path_.empty()) {
        std::ofstream(state_path_, std::ios::trunc)
            << wheel_.save_state() << "\ndescription " << description_ << "\n";
    }
    return result;
}

void HidWheel::keep_state_in(std::string path, std::string description) {
    std::ifstream in(path);
    std::string state, described;
    // (Saved for another description, or before descriptions were saved: a fresh wheel.)
    if (in && std::getline(in, state) && std::getline(in, described) &&
        described == "description " + description && !wheel_.load_state(state)) {
        std::fprintf(stderr, "tavo-sim: ignoring unreadable wheel state in %s\n", path.c_str());
    }
    state_path_ = std::move(path);
    description_ = std::move(description);
}

std::shared_ptr<testhid::Attached> attach(testhid::Bus &bus, const WheelConfig &config,
                                          Wheel::Clock clock) {
    testhid::Identity id{config.vendor_id, config.product_id, config.serial_number,
                         !config.faults.refuse_open};
    return bus.attach(id, std::make_shared<HidWheel>(config, std::move(clock)));
}

}  // namespace tavosim

namespace testhid {

// Called by the HID layer of libtavo-sim.a before its first enumeration or open.
void attach_environment_devices(Bus &bus) {
    std::string error;
    const auto wheels = tavosim::wheels_from_environment(error);
    if (!wheels) {
        std::fprintf(stderr, "tavo-sim: %s: %s; no wheel is attached\n",
                     tavosim::environment_variable, error.c_str());
        return;
    }
    // With TAVO_SIM_STATE naming a folder, each wheel keeps its state there, in a file
    // named by its serial number, so that one process can move a wheel and the next one
    // see it travel. (Two wheels of one serial number: the later ones' names take "~N".)
    const char *state_dir = std::getenv("TAVO_SIM_STATE");
    const bool keep_state = state_dir != nullptr && *state_dir != 0;
    std::error_code ec;
    if (keep_state) std::filesystem::create_directories(state_dir, ec);
    std::set<std::string> names;
    for (std::size_t i = 0; i < wheels->size(); ++i) {
        const auto &wheel = (*wheels)[i];
        auto attached = tavosim::attach(bus, wheel);
        if (!keep_state) continue;
        std::string name = tavosim::state_file_stem(wheel.serial_number, i);
        if (!names.insert(name).second) names.insert(name += "~" + std::to_string(i + 1));
        attached->device<tavosim::HidWheel>().keep_state_in(
            (std::filesystem::path(state_dir) / (name + ".state")).string(), wheel.description);
    }
}

}  // namespace testhid

// Wheel commands: home (feature report 21), move (feature report 20) and clear error
// (output report 2).
#include "common/exchange.hpp"
#include "common/wire.hpp"

namespace tavo::commands {
namespace {

// What each step of a feature exchange returns when it ends the call.
struct ExchangeCodes {
    int send_failed;
    int first_read_failed;
    int echo_wrong;
    int second_read_failed;
    int not_acknowledged;
};

inline constexpr ExchangeCodes home_codes{-1, -2, -3, -4, -5};
inline constexpr ExchangeCodes move_codes{-4, -5, -6, -7, -8};
inline constexpr wire::byte acknowledged = 0xFF;

// Sends `report_number` with `value` in byte 1 and reads it back twice. The first
// reply must echo the report number and carries the acknowledge byte; the second
// carries the wheel's result byte, returned as 0..255.
int feature_exchange(hid_device *device, wire::byte report_number, wire::byte value,
                     const ExchangeCodes &codes) {
    auto buffer = wire::request<wire::feature_length>(report_number);
    buffer[1] = value;
    wire::byte acknowledge = 0;
    const auto e = wire::exchange(device, buffer, wire::OnFailure::stop,
                                  [&](const wire::FeatureReport &first) {
                                      acknowledge = first[1];
                                      return first[0] == report_number;
                                  });
    if (!e.sent) return codes.send_failed;
    if (!e.first_read) return codes.first_read_failed;
    if (e.stopped) return codes.echo_wrong;
    if (!e.second_read) return codes.second_read_failed;
    if (acknowledge != acknowledged) return codes.not_acknowledged;
    return buffer[1];
}

}  // namespace
}  // namespace tavo::commands

extern "C" {

int home_tavo(const tavo_device *handle) {
    hid_device *device = tavo::wire::usable(handle);
    if (device == nullptr) return -1;
    return tavo::commands::feature_exchange(device, tavo::wire::home_report, 0,
                                            tavo::commands::home_codes);
}

int move_tavo(const tavo_device *handle, uint16_t position) {
    hid_device *device = tavo::wire::usable(handle);
    if (device == nullptr) return -1;
    tavo_description description;
    if (get_tavo_description(handle, &description) != 0) return -2;
    // Whole numbers: 256 is beyond every wheel, never a byte 0 on the wire.
    if (static_cast<int>(position) > description.filter_count) return -3;
    return tavo::commands::feature_exchange(device, tavo::wire::move_report,
                                            static_cast<tavo::wire::byte>(position),
                                            tavo::commands::move_codes);
}

int clear_error_tavo(const tavo_device *handle) {
    hid_device *device = tavo::wire::usable(handle);
    if (device == nullptr) return -1;
    const auto report =
        tavo::wire::request<tavo::wire::output_length>(tavo::wire::clear_error_report);
    return hid_write(device, report.data(), report.size()) > 0 ? 0 : -2;
}

}  // extern "C"

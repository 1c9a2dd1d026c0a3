// Report buffers and the rules every transfer with the wheel shares.
#pragma once

#include <hidapi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tavo.h"

namespace tavo::wire {

using byte = unsigned char;

// Lengths handed to HIDAPI; byte 0 of every buffer is the report number.
inline constexpr std::size_t input_length = 8;
inline constexpr std::size_t feature_length = 14;
inline constexpr std::size_t output_length = 2;

using InputReport = std::array<byte, input_length>;
using FeatureReport = std::array<byte, feature_length>;
using OutputReport = std::array<byte, output_length>;

// Report numbers the wheel answers.
inline constexpr byte status_report = 10;
inline constexpr byte description_report = 11;
inline constexpr byte move_report = 20;
inline constexpr byte home_report = 21;
inline constexpr byte name_report = 22;
inline constexpr byte clear_error_report = 2;

// A request buffer: the report number in byte 0, every other byte zero.
template <std::size_t N>
constexpr std::array<byte, N> request(byte report_number) {
    std::array<byte, N> buffer{};
    buffer[0] = report_number;
    return buffer;
}

// A handle may be talked to when it exists and holds a device.
inline hid_device *usable(const tavo_device *handle) {
    return handle != nullptr ? handle->device : nullptr;
}

// A read or feature send succeeded when HIDAPI returned a positive count; the count
// itself is not examined.
constexpr bool transferred(int hid_result) {
    return hid_result > 0;
}

// Report bytes widen without sign extension: 0xFF is 255.
constexpr std::uint16_t widen(byte value) {
    return value;
}
constexpr std::int16_t widen_signed(byte value) {
    return static_cast<std::int16_t>(value);
}

inline bool read_input(hid_device *device, InputReport &buffer) {
    return transferred(hid_get_input_report(device, buffer.data(), buffer.size()));
}
inline bool send_feature(hid_device *device, const FeatureReport &buffer) {
    return transferred(hid_send_feature_report(device, buffer.data(), buffer.size()));
}
inline bool read_feature(hid_device *device, FeatureReport &buffer) {
    return transferred(hid_get_feature_report(device, buffer.data(), buffer.size()));
}

// version_number: 100 x major + 10 x minor + revision, in int arithmetic. The parts
// are not reduced to digits, so 0.10.1 (101) orders above 1.0.0 (100).
constexpr int version_number(const tavo_description &description) {
    return 100 * description.version_major + 10 * description.version_minor +
           description.version_revision;
}

}  // namespace tavo::wire

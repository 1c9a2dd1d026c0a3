// Decoders of the two input reports, apart from their transfers so that they can be
// exercised on any bytes. Each writes a field as soon as its byte has passed.
#pragma once

#include "common/wire.hpp"

namespace tavo::reports {

// 0, or -3 when the report is invalid (see get_tavo_description()).
int decode_description(const wire::InputReport &report, tavo_description &out);

// 0, or -3 when the report is invalid (see get_tavo_status()).
int decode_status(const wire::InputReport &report, tavo_status &out);

// Reads input report `number` (one transfer, no allocation) and decodes it into
// `*out`: -1 for an unusable handle or a null record, -2 for a failed transfer,
// otherwise what the decoder says.
template <class Record>
int read_report(const tavo_device *handle, Record *out, wire::byte number,
                int (*decode)(const wire::InputReport &, Record &)) {
    hid_device *device = wire::usable(handle);
    if (device == nullptr || out == nullptr) return -1;
    auto report = wire::request<wire::input_length>(number);
    if (!wire::read_input(device, report)) return -2;
    return decode(report, *out);
}

}  // namespace tavo::reports

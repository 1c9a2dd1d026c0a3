// Decoders of the two input reports, apart from their transfers so that they can be
// exercised on any bytes. Each writes a field as soon as its byte has passed.
#pragma once

#include "common/wire.hpp"

namespace tavo::reports {

// 0, or -3 when the report is invalid (see get_tavo_description()).
int decode_description(const wire::InputReport &report, tavo_description &out);

// 0, or -3 when the report is invalid (see get_tavo_status()).
int decode_status(const wire::InputReport &report, tavo_status &out);

}  // namespace tavo::reports

// The three transfers that home, move and the name reads share: send a feature
// report, read it back into the same buffer, read it back again.
#pragma once

#include "common/wire.hpp"

namespace tavo::wire {

enum class ExchangeStep {
    completed,  // all three transfers made; the second reply is in the buffer
    send_failed,
    first_read_failed,
    stopped,  // the caller's check of the first reply ended the exchange
    second_read_failed,
};

// Runs the exchange on `buffer`, which holds the request on entry and the second
// reply on a completed return. `first_reply` sees the first reply before the
// second read overwrites it and returns false to stop before that read. Nothing
// is cleared between the transfers: byte 0 keeps naming the report to read.
template <class FirstReply>
ExchangeStep exchange(hid_device *device, FeatureReport &buffer, FirstReply &&first_reply) {
    if (!send_feature(device, buffer)) return ExchangeStep::send_failed;
    if (!read_feature(device, buffer)) return ExchangeStep::first_read_failed;
    if (!first_reply(static_cast<const FeatureReport &>(buffer))) return ExchangeStep::stopped;
    if (!read_feature(device, buffer)) return ExchangeStep::second_read_failed;
    return ExchangeStep::completed;
}

}  // namespace tavo::wire

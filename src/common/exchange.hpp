// The three transfers that home, move and the name reads share: send a feature
// report, read it back into the same buffer, read it back again.
#pragma once

#include "common/wire.hpp"

namespace tavo::wire {

// What a failed transfer does to the rest of the exchange. Home and move stop at
// once; a name read makes all three transfers and judges them afterwards.
enum class OnFailure { stop, carry_on };

struct Exchange {
    bool sent = false;
    bool first_read = false;
    bool stopped = false;  // the caller's look at the first reply ended the exchange
    bool second_read = false;
};

// Runs the exchange on `buffer`, which holds the request on entry and the second
// reply after a successful second read. `first_reply` sees the buffer after the
// first read and returns false to stop before the second. Nothing is cleared between
// the transfers: byte 0 keeps naming the report to read.
template <class FirstReply>
Exchange exchange(hid_device *device, FeatureReport &buffer, OnFailure on_failure,
                  FirstReply &&first_reply) {
    const bool stop = on_failure == OnFailure::stop;
    Exchange e;
    e.sent = send_feature(device, buffer);
    if (!e.sent && stop) return e;
    e.first_read = read_feature(device, buffer);
    if (!e.first_read && stop) return e;
    if (!first_reply(static_cast<const FeatureReport &>(buffer))) {
        e.stopped = true;
        return e;
    }
    e.second_read = read_feature(device, buffer);
    return e;
}

}  // namespace tavo::wire

// Every transfer of every operation failed in turn, against a simulated wheel: the
// result names the step that failed, nothing follows the failure but the rest of a
// name's exchange, and the handle works again on the next call.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tavo.h"
#include "tavosim/hid.hpp"
#include "testhid/bus.hpp"

namespace {

struct Operation {
    const char *name;
    std::function<int(const tavo_device *)> call;
    // The code when transfer k (1-based) of the call fails.
    std::function<int(std::size_t)> code_when_failing;
    // A name read makes all three transfers of the failing name's exchange.
    bool finishes_exchange = false;
};

// Transfers made when transfer k fails: up to k, or to the end of k's name exchange
// (transfer 1 is the description read).
std::size_t made_when_failing(const Operation &op, std::size_t k) {
    if (!op.finishes_exchange || k == 1) return k;
    return 1 + 3 * ((k - 2) / 3 + 1);
}

int description(const tavo_device *h) {
    tavo_description d;
    return get_tavo_description(h, &d);
}
int status(const tavo_device *h) {
    tavo_status s;
    return get_tavo_status(h, &s);
}
int wheel_names(const tavo_device *h) {
    name_slot t[TAVO_WHEEL_NAME_SLOTS];
    return read_wheel_names_tavo(h, t);
}
int filter_names(const tavo_device *h, char letter) {
    name_slot t[TAVO_FILTER_NAME_SLOTS];
    return read_filter_names_tavo(h, letter, t);
}

const Operation operations[] = {
    {"description", description, [](std::size_t) { return -2; }},
    {"status", status, [](std::size_t) { return -2; }},
    {"home", home_tavo, [](std::size_t k) { return k == 1   ? -1
                                                   : k == 2 ? -2
                                                            : -4; }},
    {"move", [](const tavo_device *h) { return move_tavo(h, 3); },
     [](std::size_t k) {
         return k == 1 ? -2 : k == 2 ? -4 : k == 3 ? -5 : -7;
     }},
    {"clear", clear_error_tavo, [](std::size_t) { return -2; }},
    {"wheel names", wheel_names, [](std::size_t k) { return k == 1 ? -2 : -3; }, true},
    {"filter names A", [](const tavo_device *h) { return filter_names(h, 'A'); },
     [](std::size_t k) { return k == 1 ? -2 : -3; }, true},
    {"filter names K", [](const tavo_device *h) { return filter_names(h, 'K'); },
     [](std::size_t k) { return k == 1 ? -2 : -3; }, true},
};

TEST(FaultSweep, EveryTransferOfEveryOperationFailedInTurn) {
    auto &bus = testhid::Bus::instance();
    bus.detach_all();
    auto attached = tavosim::attach(bus, tavosim::WheelBuilder().version(1, 1, 0).build());
    tavo_device *h = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, nullptr);
    ASSERT_NE(h, nullptr);
    for (const auto &op : operations) {
        attached->clear_calls();
        ASSERT_EQ(op.call(h), 0) << op.name;
        const std::size_t transfers = attached->calls().size();
        for (std::size_t k = 1; k <= transfers; ++k) {
            SCOPED_TRACE(std::string(op.name) + ", transfer " + std::to_string(k) + " of " +
                         std::to_string(transfers));
            attached->clear_calls();
            attached->fail_transfer(k);
            EXPECT_EQ(op.call(h), op.code_when_failing(k));
            EXPECT_EQ(attached->calls().size(), made_when_failing(op, k));
            attached->clear_calls();
            EXPECT_EQ(op.call(h), 0) << "the handle did not recover";
            EXPECT_EQ(attached->calls().size(), transfers);
        }
    }
    close_tavo(h);
    EXPECT_EQ(bus.open_handles(), 0);
    bus.detach_all();
}

}  // namespace

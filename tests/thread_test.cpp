// Several threads, each driving its own handle with all twelve functions at once,
// against the test HID layer. Built and run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tavo.h"
#include "tavosim/hid.hpp"
#include "testhid/bus.hpp"

namespace {

// Also the number of wheels: thread i looks for the serial number T followed by i, and finds no
// other thread's wheel.
constexpr int threads = 6;
constexpr int rounds = 60;

// One thread's work; returns the number of unexpected results.
int drive(int index) {
    const std::wstring serial = L"T" + std::to_wstring(index);
    int wrong = 0;
    for (int round = 0; round < rounds; ++round) {
        // A new list each round, so that enumerating and opening overlap with the calls of the
        // other threads.
        wheel_info *list = enumerate_wheels();
        const wheel_info *mine = list;
        while (mine != nullptr && serial != mine->serial_number) mine = mine->next;
        tavo_device *h =
            mine ? open_tavo(mine->vendor_id, mine->product_id, mine->serial_number) : nullptr;
        wheels_free_enumeration(list);
        // Without a handle the remaining steps cannot run, so the thread stops here and counts one
        // more failure.
        if (h == nullptr) return wrong + 1;
        tavo_description d;
        tavo_status s;
        name_slot wheels[TAVO_WHEEL_NAME_SLOTS];
        name_slot filters[TAVO_FILTER_NAME_SLOTS];
        // Stays within 1 to 5 and differs between neighbouring threads: round 4 of thread 2 gives
        // 1 + 6 % 5 = 2.
        const auto target = static_cast<uint16_t>(1 + (round + index) % 5);
        // Each check adds 0 or 1, and || reads the result only when the call succeeded.
        wrong += get_tavo_description(h, &d) != 0 || d.filter_count != 5;
        wrong += move_tavo(h, target) != 0;
        wrong += get_tavo_status(h, &s) != 0 || s.position != target;
        wrong += move_tavo(h, 6) != -3;
        wrong += home_tavo(h) != 0;
        wrong += clear_error_tavo(h) != 0;
        wrong += read_wheel_names_tavo(h, wheels) != 0 || std::string(wheels[10].name) != "Wheel K";
        // Goes through 'A' to 'K' and starts again: round 10 asks for 'K', round 11 for 'A'.
        wrong += read_filter_names_tavo(h, static_cast<char>('A' + round % 11), filters) != 0;
        close_tavo(h);
    }
    return wrong;
}

TEST(Threads, EachThreadDrivesItsOwnHandleWithAllTwelveFunctions) {
    auto &bus = testhid::Bus::instance();
    bus.detach_all();
    // All wheels are attached before the first thread starts, so the set of wheels does not change
    // under the threads.
    for (int i = 0; i < threads; ++i) {
        tavosim::attach(bus, tavosim::WheelBuilder().serial(L"T" + std::to_wstring(i)).build());
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    // i is captured by value because the loop goes on changing it; wrong may be a reference
    // because the threads are joined before it goes away.
    for (int i = 0; i < threads; ++i) workers.emplace_back([i, &wrong] { wrong += drive(i); });
    for (auto &w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(bus.open_handles(), 0);
    EXPECT_EQ(exit_tavo(), 0);  // after every other call, as the header asks
    bus.detach_all();
}

}  // namespace

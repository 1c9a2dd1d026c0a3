// Calls one operation a given number of times against the instant wheel, for
// counting instructions with callgrind (bench/instructions.sh).
//   tavo_bench_instructions OPERATION CALLS
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "instant_wheel.hpp"
#include "tavo.h"

namespace {

// Opens the instant wheel once and runs the chosen library function on that handle CALLS times, so
// set-up and close are a fixed cost beside the repeated work. Results are dropped. Each pass
// compares the operation with every name, even after a match, so this dispatch is part of the cost
// per call, and a name that matches nothing runs the comparisons alone.
void call(const char *op, tavo_device *h) {
    tavo_description d;
    tavo_status s;
    name_slot wheels[TAVO_WHEEL_NAME_SLOTS];
    name_slot filters[TAVO_FILTER_NAME_SLOTS];
    if (!std::strcmp(op, "get_tavo_description")) get_tavo_description(h, &d);
    if (!std::strcmp(op, "get_tavo_status")) get_tavo_status(h, &s);
    if (!std::strcmp(op, "home_tavo")) home_tavo(h);
    if (!std::strcmp(op, "move_tavo")) move_tavo(h, 3);
    if (!std::strcmp(op, "clear_error_tavo")) clear_error_tavo(h);
    if (!std::strcmp(op, "read_wheel_names_tavo")) read_wheel_names_tavo(h, wheels);
    if (!std::strcmp(op, "read_filter_names_tavo")) read_filter_names_tavo(h, 'A', filters);
    if (!std::strcmp(op, "open_tavo+close_tavo")) {
        // The pair works on a second handle to the same wheel, while h stays open throughout.
        close_tavo(open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"BENCH"));
    }
    if (!std::strcmp(op, "enumerate_wheels+wheels_free_enumeration")) {
        wheels_free_enumeration(enumerate_wheels());
    }
    if (!std::strcmp(op, "exit_tavo")) exit_tavo();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OPERATION CALLS\n", argv[0]);
        return 2;
    }
    auto &bus = testhid::Bus::instance();
    bus.attach({.serial_number = L"BENCH"}, std::make_shared<tavo_bench::InstantWheel>(0))
        ->record_calls(false);
    tavo_device *h = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"BENCH");
    if (h == nullptr) return 1;
    // Text that is no number gives 0, and then the loop is skipped and just the set-up and close
    // run.
    const long calls = std::atol(argv[2]);
    for (long i = 0; i < calls; ++i) call(argv[1], h);
    close_tavo(h);
    bus.detach_all();
    return 0;
}

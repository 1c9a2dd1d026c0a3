// Every operation on a handle, driven by a fuzzed script of device behaviour. Checks
// invariants, not only the absence of crashes: each result comes from the function's
// own code table; the number of transfers fits the step that ended the call; nothing
// follows a failed transfer; name tables are written only inside themselves, byte 8
// of every slot stays zero and slots that were not filled are zero.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "scripted_device.hpp"
#include "tavo.h"

namespace {

#define CHECK(cond)                    \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)

using tavo_fuzz::ScriptedDevice;

// A failed transfer ends the call: it is the last one, except in a name read, whose
// exchange makes its three transfers whatever happens (transfer 0 is the description).
void check_nothing_after_failure(const ScriptedDevice &d, std::size_t before, bool names) {
    const auto &log = d.log();
    for (std::size_t i = before; i < log.size(); ++i) {
        if (log[i].result > 0) continue;
        const std::size_t at = i - before;
        const std::size_t last = names && at > 0 ? 3 * ((at - 1) / 3) + 3 : at;
        CHECK(log.size() - before - 1 == last);
        break;
    }
}

void check_lengths(const ScriptedDevice &d, std::size_t before) {
    for (std::size_t i = before; i < d.log().size(); ++i) {
        const auto &t = d.log()[i];
        switch (t.op) {
            case testhid::Op::get_input_report:
                CHECK(t.length == 8);
                break;
            case testhid::Op::write:
                CHECK(t.length == 2);
                break;
            default:
                CHECK(t.length == 14);
                break;
        }
    }
}

// Home: the transfers made for each result.
std::size_t home_transfers(int r) {
    switch (r) {
        case -1:
            return 1;
        case -2:
        case -3:
            return 2;
        case -4:
        case -5:
            return 3;
        default:
            CHECK(r >= 0 && r <= 255);
            return 3;
    }
}

std::size_t move_transfers(int r) {
    switch (r) {
        case -2:
        case -3:
            return 1;
        case -4:
            return 2;
        case -5:
        case -6:
            return 3;
        case -7:
        case -8:
            return 4;
        default:
            CHECK(r >= 0 && r <= 255);
            return 4;
    }
}

// A name table of exactly `slots` slots on the heap, poisoned first.
template <std::size_t Slots>
void check_names(int r, const name_slot *table, std::size_t transfers, bool wheel_names) {
    for (std::size_t k = 0; k < Slots; ++k) CHECK(table[k].name[8] == 0);
    const std::size_t max = wheel_names ? 11 : 8;
    CHECK(transfers >= 1 && transfers <= 1 + 3 * max);
    std::size_t filled = 0;  // slots that may hold a name
    switch (r) {
        case -2:
            CHECK(transfers == 1);
            break;
        case -3:
            filled = (transfers - 2) / 3;
            break;
        case 0: {
            CHECK((transfers - 1) % 3 == 0);
            filled = (transfers - 1) / 3;
            if (wheel_names) {
                CHECK(filled == 8 || filled == 11);
            } else {
                CHECK(filled == 5 || filled == 7 || filled == 8);
            }
            break;
        }
        default:
            CHECK(false);
    }
    for (std::size_t k = filled; k < Slots; ++k) {
        CHECK(std::all_of(table[k].name, table[k].name + 9, [](char c) { return c == 0; }));
    }
}

void run(tavo_fuzz::Input &input, const tavo_device *h, const ScriptedDevice &d) {
    const std::size_t before = d.log().size();
    const std::uint8_t which = input.byte() % 7;
    const auto made = [&] { return d.log().size() - before; };
    switch (which) {
        case 0: {
            const int r = home_tavo(h);
            CHECK(made() == home_transfers(r));
            break;
        }
        case 1: {
            const auto position = static_cast<uint16_t>(input.byte() | (input.byte() & 0x81) << 8);
            const int r = move_tavo(h, position);
            CHECK(made() == move_transfers(r));
            if (r == -3) CHECK(position >= 5);
            if (made() >= 2) CHECK(position <= 9);
            break;
        }
        case 2: {
            const int r = clear_error_tavo(h);
            CHECK(made() == 1 && (r == 0 || r == -2));
            CHECK((r == 0) == (d.log().back().result > 0));
            break;
        }
        case 3: {
            auto table = std::make_unique<name_slot[]>(TAVO_WHEEL_NAME_SLOTS);
            std::memset(table.get(), 0x5A, sizeof(name_slot) * TAVO_WHEEL_NAME_SLOTS);
            const int r = read_wheel_names_tavo(h, table.get());
            check_names<TAVO_WHEEL_NAME_SLOTS>(r, table.get(), made(), true);
            break;
        }
        case 4: {
            const char letter = static_cast<char>(input.byte());
            auto table = std::make_unique<name_slot[]>(TAVO_FILTER_NAME_SLOTS);
            std::memset(table.get(), 0x5A, sizeof(name_slot) * TAVO_FILTER_NAME_SLOTS);
            const int r = read_filter_names_tavo(h, letter, table.get());
            check_names<TAVO_FILTER_NAME_SLOTS>(r, table.get(), made(), false);
            if (letter < 'A' || letter > 'K') CHECK(r == -2 && made() == 1);
            break;
        }
        case 5: {
            tavo_description desc;
            const int r = get_tavo_description(h, &desc);
            CHECK(made() == 1 && r <= 0 && r >= -3 && r != -1);
            break;
        }
        default: {
            tavo_status s;
            const int r = get_tavo_status(h, &s);
            CHECK(made() == 1 && r <= 0 && r >= -3 && r != -1);
            break;
        }
    }
    check_nothing_after_failure(d, before, which == 3 || which == 4);
    check_lengths(d, before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tavo_fuzz::Input input({data, size});
    auto &bus = testhid::Bus::instance();
    bus.detach_all();
    auto device = std::make_shared<ScriptedDevice>(input);
    bus.attach({}, device);
    tavo_device *h = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, nullptr);
    CHECK(h != nullptr);
    // A careless host: an unusable handle and null pointers are refused at once.
    tavo_device no_device{TAVO_VENDOR_ID, TAVO_PRODUCT_ID, nullptr, nullptr};
    CHECK(home_tavo(&no_device) == -1 && move_tavo(nullptr, 1) == -1);
    CHECK(read_wheel_names_tavo(h, nullptr) == -1 && get_tavo_status(h, nullptr) == -1);
    CHECK(device->log().empty());
    for (int calls = 0; !input.empty() && calls < 64; ++calls) run(input, h, *device);
    close_tavo(h);
    CHECK(bus.open_handles() == 0);
    return 0;
}

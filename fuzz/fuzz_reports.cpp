// The description and status reports, fed arbitrary report bytes and transfer
// results. Checks that each result is one of the documented codes and that a
// failure leaves written only the fields it may.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "scripted_device.hpp"
#include "tavo.h"

namespace {

// Traps instead of using assert, so the checks also hold in builds that define NDEBUG, and the
// failing input ends the process.
#define CHECK(cond)                    \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)

constexpr unsigned char poison = 0x5A;

// Fills the whole record, padding included, with the poison byte before a call, so that
// untouched() can tell afterwards which fields the call wrote.
template <class T>
T poisoned() {
    T record;
    std::memset(&record, poison, sizeof record);
    return record;
}
// Compares the field's raw bytes with poison, whatever its type. A field written with a value
// whose bytes are all 0x5A counts as untouched.
template <class F>
bool untouched(const F &field) {
    F p;
    std::memset(&p, poison, sizeof p);
    return std::memcmp(&p, &field, sizeof p) == 0;
}

// transfers_before is the log size just before the call. Exactly one new entry is required, so
// log().back() is this call's own transfer.
void check_description(const tavo_device *h, std::size_t transfers_before,
                       const tavo_fuzz::ScriptedDevice &device) {
    auto d = poisoned<tavo_description>();
    const int r = get_tavo_description(h, &d);
    CHECK(device.log().size() == transfers_before + 1);
    CHECK(device.log().back().op == testhid::Op::get_input_report);
    CHECK(device.log().back().length == 8);
    // Matters for -3 only, which may leave either the report id and version written or nothing at
    // all; the report id tells the two apart.
    const bool head = !untouched(d.report_id);
    switch (r) {
        case 0:
            CHECK(device.log().back().result > 0);
            CHECK(d.report_id == 11 && d.filter_count >= 5 && d.filter_count <= 9);
            CHECK(d.version_major >= 0 && d.version_major <= 255 && d.byte6_value <= 255);
            CHECK(d.version_minor >= 0 && d.version_minor <= 255);
            CHECK(d.version_revision >= 0 && d.version_revision <= 255);
            break;
        case -2:
            CHECK(device.log().back().result <= 0);
            CHECK(untouched(d.report_id) && untouched(d.version_major) &&
                  untouched(d.version_minor) && untouched(d.version_revision));
            CHECK(untouched(d.filter_count) && untouched(d.byte5_char) && untouched(d.byte6_value));
            break;
        case -3:
            CHECK(device.log().back().result > 0);
            CHECK(untouched(d.filter_count) && untouched(d.byte5_char) && untouched(d.byte6_value));
            if (head) {
                CHECK(d.report_id == 11 && d.version_major >= 0 && d.version_major <= 255);
            } else {
                CHECK(untouched(d.version_major) && untouched(d.version_minor) &&
                      untouched(d.version_revision));
            }
            break;
        // -1 traps here too: the handle and the record are both non-null.
        default:
            CHECK(false);
    }
}

void check_status(const tavo_device *h, std::size_t transfers_before,
                  const tavo_fuzz::ScriptedDevice &device) {
    auto s = poisoned<tavo_status>();
    const int r = get_tavo_status(h, &s);
    CHECK(device.log().size() == transfers_before + 1);
    CHECK(device.log().back().length == 8);
    // Written fields form a prefix of the record, in its order.
    const bool written[] = {!untouched(s.report_id), !untouched(s.flag_1),
                            !untouched(s.flag_2),    !untouched(s.flag_3),
                            !untouched(s.position),  !untouched(s.byte5_value)};
    // With flags 1,1,0,0,0,0 this passes; 1,0,1 traps at i = 2. The cases below rely on it:
    // written[5] implies all six fields, and !written[0] implies none.
    for (int i = 1; i < 6; ++i) CHECK(!written[i] || written[i - 1]);
    if (written[1]) CHECK(s.flag_1 <= 1);
    if (written[2]) CHECK(s.flag_2 <= 1);
    if (written[3]) CHECK(s.flag_3 <= 1);
    switch (r) {
        case 0:
            CHECK(written[5] && s.report_id == 10 && s.position <= 10 && s.byte5_value <= 255);
            break;
        case -2:
            CHECK(!written[0] && device.log().back().result <= 0);
            break;
        // The flags may or may not be written here, which is why their ranges are checked before
        // the switch, whatever the result.
        case -3:
            CHECK(!written[4] && !written[5] && device.log().back().result > 0);
            break;
        default:
            CHECK(false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    tavo_fuzz::Input input({data, size});
    auto &bus = testhid::Bus::instance();
    // The bus is one instance shared by all runs in the process, so the previous input's device
    // has to go first.
    bus.detach_all();
    auto device = std::make_shared<tavo_fuzz::ScriptedDevice>(input);
    bus.attach({}, device);
    tavo_device *h = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, nullptr);
    CHECK(h != nullptr);
    // Ends because each pass takes at least the selector byte. The device draws its answers from
    // the same input: bytes 01 80 choose a status call whose transfer returns -1, so the call must
    // return -2.
    while (!input.empty()) {
        const std::size_t before = device->log().size();
        if (input.byte() & 1) {
            check_status(h, before, *device);
        } else {
            check_description(h, before, *device);
        }
    }
    close_tavo(h);
    CHECK(bus.open_handles() == 0);
    return 0;
}

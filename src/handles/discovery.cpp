// Wheel discovery: a library-owned snapshot of HIDAPI's list of attached wheels.
#include <hidapi.h>

#include "handles/memory.hpp"
#include "tavo.h"

namespace {

// HIDAPI's enumeration list, released exactly once whatever happens.
struct EnumerationFreer {
    void operator()(hid_device_info *list) const noexcept { hid_free_enumeration(list); }
};

struct ListFreer {
    void operator()(wheel_info *list) const noexcept { wheels_free_enumeration(list); }
};

// One entry of our list from one of HIDAPI's, or null when memory runs out.
wheel_info *copy_entry(const hid_device_info &entry) {
    auto record = tavo::memory::zeroed<wheel_info>();
    if (!record) return nullptr;
    tavo::memory::Owned<wchar_t> serial;
    if (!tavo::memory::copy_serial(entry.serial_number, serial)) return nullptr;
    record->product_id = entry.product_id;
    record->vendor_id = entry.vendor_id;
    record->serial_number = serial.release();
    return record.release();
}

}  // namespace

extern "C" {

wheel_info *enumerate_wheels(void) {
    // HIDAPI's list is freed when this goes out of scope, a null list included.
    std::unique_ptr<hid_device_info, EnumerationFreer> found(
        hid_enumerate(TAVO_VENDOR_ID, TAVO_PRODUCT_ID));
    if (!found) hid_free_enumeration(nullptr);

    std::unique_ptr<wheel_info, ListFreer> head;
    wheel_info **tail = nullptr;
    for (const hid_device_info *entry = found.get(); entry != nullptr; entry = entry->next) {
        wheel_info *record = copy_entry(*entry);
        if (record == nullptr) return nullptr;  // frees what was built so far
        if (tail == nullptr) {
            head.reset(record);
        } else {
            *tail = record;
        }
        tail = &record->next;
    }
    return head.release();
}

void wheels_free_enumeration(wheel_info *list) {
    while (list != nullptr) {
        wheel_info *next = list->next;
        std::free(list->serial_number);
        std::free(list);
        list = next;
    }
}

}  // extern "C"

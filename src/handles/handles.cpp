// Wheel handles: open, close, and release of the HID layer.
#include <hidapi.h>

#include "handles/memory.hpp"
#include "tavo.h"

namespace {

// Closes a device that has not yet been handed over to a handle.
struct DeviceCloser {
    void operator()(hid_device *device) const noexcept { hid_close(device); }
};

}  // namespace

extern "C" {

tavo_device *open_tavo(uint16_t vendor_id, uint16_t product_id, const wchar_t *serial_number) {
    std::unique_ptr<hid_device, DeviceCloser> device(
        hid_open(vendor_id, product_id, serial_number));
    if (!device) return nullptr;

    auto handle = tavo::memory::zeroed_with_serial<tavo_device>(serial_number);
    if (!handle) return nullptr;
    handle->vendor_id = vendor_id;
    handle->product_id = product_id;
    handle->device = device.release();
    return handle.release();
}

void close_tavo(tavo_device *handle) {
    if (handle == nullptr) return;
    hid_close(handle->device);
    std::free(handle);  // the serial-number copy lives in the same block
}

int exit_tavo(void) {
    return hid_exit();
}

}  // extern "C"

// HIDAPI's functions, answered by the devices attached to the test bus. The types
// come from HIDAPI's own header so that hid_device_info has its real layout.
#include <hidapi.h>

#include <cstring>
#include <mutex>
#include <new>

#include "testhid/bus.hpp"

// Completes the type that HIDAPI's header only declares. The shared pointer keeps the Attached
// alive while the handle is open, even after the bus has detached it.
struct hid_device_ {
    std::shared_ptr<testhid::Attached> attached;
};

#ifdef TESTHID_DEVICES_FROM_ENVIRONMENT
namespace testhid {
// Must work on the `bus` it is given: going through the bus() function below would re-enter its
// call_once and deadlock.
void attach_environment_devices(Bus &bus);
}
#endif

namespace {

// The bus the HIDAPI functions use. In the simulator it is filled, once, with the
// wheels the environment asks for.
testhid::Bus &bus() {
    auto &bus = testhid::Bus::instance();
#ifdef TESTHID_DEVICES_FROM_ENVIRONMENT
    static std::once_flag attached;
    std::call_once(attached, [&] { testhid::attach_environment_devices(bus); });
#endif
    return bus;
}

// All four transfer functions end here. A null handle or buffer gives -1 without reaching the
// device, so it is neither logged nor counted towards a planned failure.
int transfer(hid_device *dev, testhid::Op op, unsigned char *data, size_t length) {
    if (dev == nullptr || data == nullptr) return -1;
    return dev->attached->transfer(op, std::span<unsigned char>(data, length));
}

// The extra element holds the terminator, which hid_free_enumeration() needs to find the end. The
// copy is made with new[] and must be released with delete[].
wchar_t *copy_wide(const std::wstring &s) {
    auto *copy = new wchar_t[s.size() + 1];
    std::wmemcpy(copy, s.c_str(), s.size() + 1);
    return copy;
}

char *copy_narrow(const std::string &s) {
    auto *copy = new char[s.size() + 1];
    std::memcpy(copy, s.c_str(), s.size() + 1);
    return copy;
}

}  // namespace

extern "C" {

int HID_API_EXPORT hid_init(void) {
    return 0;
}

// Asks the instance directly, as freeing and closing do, so none of them triggers the attaching of
// environment devices. The result is whatever set_exit_result() last stored, 0 after detach_all().
int HID_API_EXPORT hid_exit(void) {
    return testhid::Bus::instance().note_exit();
}

// Builds a fresh list in attach order, or returns null when nothing matches; the call is counted
// either way. Each entry and its strings belong to the caller until hid_free_enumeration().
struct hid_device_info HID_API_EXPORT *hid_enumerate(unsigned short vendor_id,
                                                     unsigned short product_id) {
    // The :: is required: within this declaration a plain `bus` already means the new variable.
    auto &bus = ::bus();
    hid_device_info *head = nullptr;
    hid_device_info **tail = &head;
    std::vector<const wchar_t *> serials;
    int index = 0;
    for (const auto &d : bus.matching(vendor_id, product_id)) {
        auto *info = new hid_device_info{};
        // The number is the place among this call's matches, not a lasting name: the same device
        // can be testhid:1 in one call and testhid:0 in a narrower one.
        info->path = copy_narrow("testhid:" + std::to_string(index++));
        info->vendor_id = d->identity().vendor_id;
        info->product_id = d->identity().product_id;
        if (d->identity().serial_number) {
            info->serial_number = copy_wide(*d->identity().serial_number);
        }
        info->manufacturer_string = copy_wide(L"");
        info->product_string = copy_wide(L"");
        info->interface_number = -1;
        // A null is kept for a device without a serial number, so the positions still line up with
        // the list.
        serials.push_back(info->serial_number);
        *tail = info;
        tail = &info->next;
    }
    bus.note_enumerate(std::move(serials));
    return head;
}

void HID_API_EXPORT hid_free_enumeration(struct hid_device_info *devs) {
    // Noted before the loop, so that freeing a null list counts as well; enumerate_wheels() makes
    // such a call when nothing is found.
    testhid::Bus::instance().note_free_enumeration(devs == nullptr);
    while (devs != nullptr) {
        // Read first, because the memset below overwrites the link.
        hid_device_info *next = devs->next;
        // Garbage over everything, so that a caller still pointing in here reads junk.
        auto scribble = [](wchar_t *s) {
            if (s == nullptr) return;
            for (wchar_t *p = s; *p != 0; ++p) *p = L'#';
            delete[] s;
        };
        scribble(devs->serial_number);
        scribble(devs->manufacturer_string);
        scribble(devs->product_string);
        std::memset(devs->path, '#', std::strlen(devs->path));
        delete[] devs->path;
        std::memset(static_cast<void *>(devs), 0xA5, sizeof *devs);
        delete devs;
        devs = next;
    }
}

// Only the first match is considered: if it is not openable the call fails, even when a later
// device would also match. Such a device is still enumerated, and the refused open is not counted.
HID_API_EXPORT hid_device *hid_open(unsigned short vendor_id, unsigned short product_id,
                                    const wchar_t *serial_number) {
    auto &bus = ::bus();
    auto attached = bus.find(vendor_id, product_id, serial_number);
    if (!attached || !attached->identity().openable) return nullptr;
    bus.note_open(+1);
    return new hid_device_{std::move(attached)};
}

HID_API_EXPORT hid_device *hid_open_path(const char *) {
    return nullptr;
}

// Drops the handle's share of the Attached; if the device was detached meanwhile, this may be the
// last one. A null handle leaves the open count alone.
void HID_API_EXPORT hid_close(hid_device *dev) {
    if (dev == nullptr) return;
    testhid::Bus::instance().note_open(-1);
    delete dev;
}

int HID_API_EXPORT hid_write(hid_device *dev, const unsigned char *data, size_t length) {
    // The cast only fits the data to the shared path. Devices must leave the buffer unchanged for
    // writes and feature sends, as ChatDevice does.
    return transfer(dev, testhid::Op::write, const_cast<unsigned char *>(data), length);
}

int HID_API_EXPORT hid_send_feature_report(hid_device *dev, const unsigned char *data,
                                           size_t length) {
    return transfer(dev, testhid::Op::send_feature_report, const_cast<unsigned char *>(data),
                    length);
}

int HID_API_EXPORT hid_get_feature_report(hid_device *dev, unsigned char *data, size_t length) {
    return transfer(dev, testhid::Op::get_feature_report, data, length);
}

int HID_API_EXPORT hid_get_input_report(hid_device *dev, unsigned char *data, size_t length) {
    return transfer(dev, testhid::Op::get_input_report, data, length);
}

const wchar_t HID_API_EXPORT *hid_error(hid_device *) {
    return L"test HID layer";
}

}  // extern "C"

/*
 * Keeps the simulated devices behind the test HIDAPI functions and counts what those functions do.
 * Enumerating and opening look devices up on the Bus; an opened handle then sends its transfers
 * straight to its Attached, which can log them or fail one before the device sees it. Bus and
 * Attached lock separately, so a transfer does not hold the bus lock.
 */
#include "testhid/bus.hpp"

#include <algorithm>

namespace testhid {

const char *op_name(Op op) {
    switch (op) {
        case Op::get_input_report:
            return "hid_get_input_report";
        case Op::send_feature_report:
            return "hid_send_feature_report";
        case Op::get_feature_report:
            return "hid_get_feature_report";
        case Op::write:
            return "hid_write";
    }
    return "?";
}

// The mutex stays held while the device answers, so transfers on one Attached run one at a time.
// With recording off, a planned failure is not applied either.
int Attached::transfer(Op op, std::span<unsigned char> buffer) {
    std::lock_guard lock(mutex_);
    if (!recording_) return device_->transfer(op, buffer);
    // Copied before the device can overwrite the buffer, so a logged read shows the request, not
    // the reply.
    Call call{op, Bytes(buffer.begin(), buffer.end()), 0};
    const bool fails = fail_at_ != 0 && calls_.size() + 1 == fail_at_;
    // A planned failure never reaches the device, so a ChatDevice stays on the same row.
    call.result = fails ? -1 : device_->transfer(op, buffer);
    calls_.push_back(std::move(call));
    return calls_.back().result;
}

std::vector<Call> Attached::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// The planned failure goes too, because it is a position in the list being emptied.
void Attached::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    fail_at_ = 0;
}

void Attached::record_calls(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
}

void Attached::fail_transfer(std::size_t nth) {
    std::lock_guard lock(mutex_);
    // Stored as a position in the log: with 3 calls logged, nth = 2 gives 5, the second transfer
    // from now.
    fail_at_ = nth == 0 ? 0 : calls_.size() + nth;
}

Bus &Bus::instance() {
    static Bus bus;
    return bus;
}

std::shared_ptr<Attached> Bus::attach(Identity identity, std::shared_ptr<Device> device) {
    auto attached = std::make_shared<Attached>(std::move(identity), std::move(device));
    std::lock_guard lock(mutex_);
    devices_.push_back(attached);
    return attached;
}

// An open handle shares ownership of the Attached, so its transfers still reach the device
// afterwards.
void Bus::detach(const std::shared_ptr<Attached> &attached) {
    std::lock_guard lock(mutex_);
    std::erase(devices_, attached);
}

// Close handles first: a later hid_close() would take the zeroed count to -1.
void Bus::detach_all() {
    std::lock_guard lock(mutex_);
    devices_.clear();
    open_handles_ = 0;
    enumerate_calls_ = 0;
    free_calls_ = 0;
    last_free_null_ = false;
    exit_calls_ = 0;
    exit_result_ = 0;
    serials_.clear();
}

int Bus::open_handles() const {
    std::lock_guard lock(mutex_);
    return open_handles_;
}
int Bus::enumerate_calls() const {
    std::lock_guard lock(mutex_);
    return enumerate_calls_;
}
int Bus::free_enumeration_calls() const {
    std::lock_guard lock(mutex_);
    return free_calls_;
}
bool Bus::last_freed_list_was_null() const {
    std::lock_guard lock(mutex_);
    return last_free_null_;
}
int Bus::exit_calls() const {
    std::lock_guard lock(mutex_);
    return exit_calls_;
}
void Bus::set_exit_result(int result) {
    std::lock_guard lock(mutex_);
    exit_result_ = result;
}
// Compare these as addresses only: they point into the enumerated list and dangle once it is
// freed.
std::vector<const wchar_t *> Bus::last_enumerated_serials() const {
    std::lock_guard lock(mutex_);
    return serials_;
}

std::vector<std::shared_ptr<Attached>> Bus::matching(std::uint16_t vendor_id,
                                                     std::uint16_t product_id) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Attached>> found;
    for (const auto &d : devices_) {
        // HIDAPI treats an id of 0 as "any".
        if ((vendor_id == 0 || d->identity().vendor_id == vendor_id) &&
            (product_id == 0 || d->identity().product_id == product_id) && d->present()) {
            found.push_back(d);
        }
    }
    return found;
}

// Takes no lock itself, since matching() does and returns copies. The first match in attach order
// wins; a device without a serial number is found only when `serial` is null.
std::shared_ptr<Attached> Bus::find(std::uint16_t vendor_id, std::uint16_t product_id,
                                    const wchar_t *serial) const {
    for (auto &d : matching(vendor_id, product_id)) {
        const auto &s = d->identity().serial_number;
        if (serial == nullptr || (s && *s == serial)) return d;
    }
    return nullptr;
}

void Bus::note_open(int delta) {
    std::lock_guard lock(mutex_);
    open_handles_ += delta;
}
void Bus::note_enumerate(std::vector<const wchar_t *> serials) {
    std::lock_guard lock(mutex_);
    ++enumerate_calls_;
    serials_ = std::move(serials);
}
void Bus::note_free_enumeration(bool null_list) {
    std::lock_guard lock(mutex_);
    ++free_calls_;
    last_free_null_ = null_list;
}
int Bus::note_exit() {
    std::lock_guard lock(mutex_);
    ++exit_calls_;
    return exit_result_;
}

}  // namespace testhid

// The test HID layer: a stand-in for HIDAPI that programs link in its place. It
// defines HIDAPI's functions with HIDAPI's own signatures and routes every transfer
// to a Device attached to the bus. Two kinds of device plug in: a scripted one (a
// chat table of expected reports and replies) and the behavioural simulated wheel.
//
// HIDAPI's semantics are kept: byte 0 of a report buffer names the report on entry,
// a read fills the buffer and returns the count including byte 0, and -1 means
// failure. The bus is safe to use from several threads at once; a device is called
// under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testhid {

using Bytes = std::vector<unsigned char>;

enum class Op { get_input_report, send_feature_report, get_feature_report, write };
const char *op_name(Op op);

// One transfer as the library made it.
struct Call {
    Op op;
    Bytes sent;  // the buffer on entry, `length` bytes
    int result;  // what the device returned
};

// Something that answers transfers. `buffer` is the caller's buffer of the length
// it passed; reads write into it, sends and writes only look.
class Device {
  public:
    virtual ~Device() = default;
    virtual int transfer(Op op, std::span<unsigned char> buffer) = 0;
    // False while the device is unplugged: the bus does not list it.
    virtual bool present() const { return true; }
};

struct Identity {
    std::uint16_t vendor_id = 0x10C4;
    std::uint16_t product_id = 0x82CD;
    std::optional<std::wstring> serial_number;  // none when empty
    bool openable = true;                       // false: hid_open of it fails
};

// One attached device, shared by the bus and every open handle of it.
class Attached {
  public:
    Attached(Identity identity, std::shared_ptr<Device> device)
        : identity_(std::move(identity)), device_(std::move(device)) {}
    const Identity &identity() const { return identity_; }
    int transfer(Op op, std::span<unsigned char> buffer);
    std::vector<Call> calls() const;
    void clear_calls();
    // The `nth` transfer from now (1-based) fails with -1 without reaching the device.
    void fail_transfer(std::size_t nth);
    bool present() const { return device_->present(); }
    // Whether transfers are recorded (on by default). Off, a transfer allocates
    // nothing, as benchmarks need.
    void record_calls(bool on);
    template <class D>
    D &device() const {
        return static_cast<D &>(*device_);
    }

  private:
    Identity identity_;
    std::shared_ptr<Device> device_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::size_t fail_at_ = 0;  // index into calls_ + 1; 0: none
    bool recording_ = true;
};

class Bus {
  public:
    // The one bus a process has; HIDAPI's functions have no context argument.
    static Bus &instance();

    std::shared_ptr<Attached> attach(Identity identity, std::shared_ptr<Device> device);
    void detach_all();
    // Takes one device off the bus: no longer listed or opened; handles already open
    // still reach it.
    void detach(const std::shared_ptr<Attached> &attached);

    // Counters of the calls that have no device to record them on.
    int open_handles() const;
    int enumerate_calls() const;
    int free_enumeration_calls() const;
    bool last_freed_list_was_null() const;
    int exit_calls() const;
    void set_exit_result(int result);
    // Serial-number pointers handed out by the last hid_enumerate, to prove that a
    // caller kept none of them.
    std::vector<const wchar_t *> last_enumerated_serials() const;

    // Used by the HIDAPI functions.
    std::vector<std::shared_ptr<Attached>> matching(std::uint16_t vendor_id,
                                                    std::uint16_t product_id) const;
    std::shared_ptr<Attached> find(std::uint16_t vendor_id, std::uint16_t product_id,
                                   const wchar_t *serial) const;
    void note_open(int delta);
    void note_enumerate(std::vector<const wchar_t *> serials);
    void note_free_enumeration(bool null_list);
    int note_exit();

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Attached>> devices_;
    int open_handles_ = 0;
    int enumerate_calls_ = 0;
    int free_calls_ = 0;
    bool last_free_null_ = false;
    int exit_calls_ = 0;
    int exit_result_ = 0;
    std::vector<const wchar_t *> serials_;
};

}  // namespace testhid

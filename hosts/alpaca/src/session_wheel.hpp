// The server's wheels: each Alpaca device backed by a wheel session, which polls the
// wheel, tracks motions and reconnects; requests read its snapshot and never reach the
// wheel themselves, except to connect and to start a move.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "api.hpp"
#include "tavo/session.hpp"

namespace tavo::alpaca {

class SessionWheel final : public Wheel {
  public:
    using Log = std::function<void(const std::string &)>;
    SessionWheel(std::uint32_t number, std::string serial, bool has_serial,
                 session::Settings settings, std::vector<int> focus_offsets, Log log, bool verbose);
    ~SessionWheel() override;

    std::string name() const override;
    std::string description() const override;
    WheelState state() const override;
    Outcome connect() override;
    void disconnect() override;
    Outcome move(int position) override;
    std::optional<std::string> take_motion_failure() override;

  private:
    void on_event(const session::Event &event);
    std::uint32_t number_;
    std::string serial_;
    bool has_serial_;
    std::vector<int> focus_offsets_;
    Log log_;
    bool verbose_;
    mutable std::mutex mutex_;     // guards what follows, and orders commands
    bool wanted_ = false;          // connect() and no disconnect() since
    std::uint64_t my_motion_ = 0;  // motions_started right after this device's last move
    bool failure_reported_ = true;
    std::unique_ptr<session::Session> session_;  // last: its thread calls on_event
};

class SessionDevices final : public Devices {
  public:
    std::vector<DeviceEntry> list() const override;
    std::shared_ptr<Wheel> find(std::uint32_t number) const override;
    void add(DeviceEntry entry);
    std::vector<std::string> serials() const;
    void add_serial(const std::string &serial);
    void clear();  // closes every session

  private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, DeviceEntry> devices_;
    std::vector<std::string> serials_;
};

// The name a device carries: "TAVO filter wheel W1".
std::string device_name(const std::string &serial, bool has_serial);

}  // namespace tavo::alpaca

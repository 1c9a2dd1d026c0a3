// The server's wheels: each Alpaca device backed by a wheel session, which polls the
// wheel, tracks motions and reconnects; requests read its snapshot and never reach the
// wheel themselves, except to connect and to start a move.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "api.hpp"
#include "settings.hpp"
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
    Outcome home() override;
    Outcome clear_error() override;
    WheelFacts facts() const override;
    int filter_count() override;

    // Setup changed from the page.
    void set_number(std::uint32_t number);
    void set_focus_offsets(std::vector<int> offsets);
    Outcome set_letter(std::optional<char> letter);

  private:
    void on_event(const session::Event &event);
    Outcome clear_before_motion_locked();
    // Notes why the wheel asked for is not connected (kept with its first time), or that
    // it is connected or no longer asked for (nullptr).
    void note_absence(const session::Result *why);
    std::atomic<std::uint32_t> number_;
    std::string serial_;
    bool has_serial_;
    std::vector<int> focus_offsets_;
    Log log_;
    bool verbose_;
    mutable std::mutex mutex_;  // guards what follows, and orders commands
    bool wanted_ = false;       // connect() and no disconnect() since
    // motions_started when the error was last cleared (or the wheel disconnected): the
    // failure of that motion is no longer shown.
    std::uint64_t cleared_motion_ = 0;
    // motions_started when the wheel was last opened (set by the session's thread).
    std::atomic<std::uint64_t> opened_at_motion_{0};
    std::atomic<int> known_filter_count_{0};  // from the last description seen
    // Events of a look at the wheel by filter_count() that are not logged.
    std::atomic<int> quiet_events_{0};
    mutable std::mutex absence_mutex_;  // guards absence_ alone (events set it too)
    std::optional<WheelFacts::Absence> absence_;
    std::unique_ptr<session::Session> session_;  // last: its thread calls on_event
};

class SessionDevices final : public Devices {
  public:
    // The settings are shared with the server's main thread, which adds wheels to them
    // under settings_mutex; changes from the page are saved to `file` under it too.
    SessionDevices(ServerSettings &settings, std::mutex &settings_mutex, std::filesystem::path file,
                   SessionWheel::Log log);
    std::vector<DeviceEntry> list() const override;
    std::shared_ptr<Wheel> find(std::uint32_t number) const override;
    SetupValues setup(std::uint32_t number) const override;
    bool number_free(std::uint32_t number) const override;
    std::optional<std::string> apply_setup(std::uint32_t number,
                                           const SetupValues &values) override;
    void add(DeviceEntry entry, const std::string &serial);  // entry.wheel a SessionWheel
    std::vector<std::string> serials() const;
    void clear();  // closes every session

  private:
    ServerSettings &settings_;
    std::mutex &settings_mutex_;  // taken before mutex_
    std::filesystem::path file_;
    SessionWheel::Log log_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, DeviceEntry> devices_;
    std::map<std::uint32_t, std::string> serial_of_;
    std::vector<std::string> serials_;
};

// The name a device carries: "TAVO filter wheel W1".
std::string device_name(const std::string &serial, bool has_serial);

}  // namespace tavo::alpaca

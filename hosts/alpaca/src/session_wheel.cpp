#include "session_wheel.hpp"

namespace tavo::alpaca {
namespace {

Outcome outcome_of(const session::Result &result) {
    using session::Failure;
    switch (result.failure) {
        case Failure::none:
            return {};
        case Failure::not_connected:
        case Failure::disconnected:
            return {Error::not_connected, result.message};
        case Failure::busy:
            return {Error::invalid_operation, result.message};
        case Failure::invalid_argument:
            return {Error::invalid_value, result.message};
        default:
            return {Error::driver_error, result.message};
    }
}

const char *event_words(session::EventKind kind) {
    using session::EventKind;
    switch (kind) {
        case EventKind::connected:
            return "connected";
        case EventKind::disconnected:
            return "disconnected";
        case EventKind::moving:
            return "moving";
        case EventKind::arrived:
            return "arrived";
        case EventKind::failed:
            return "motion failed";
        case EventKind::status:
            return "status";
        case EventKind::names:
            return "filter names read";
    }
    return "event";
}

}  // namespace

std::string device_name(const std::string &serial, bool has_serial) {
    return has_serial ? "TAVO filter wheel " + serial : "TAVO filter wheel (no serial number)";
}

SessionWheel::SessionWheel(std::uint32_t number, std::string serial, bool has_serial,
                           session::Settings settings, std::vector<int> focus_offsets, Log log,
                           bool verbose)
    : number_(number),
      serial_(std::move(serial)),
      has_serial_(has_serial),
      focus_offsets_(std::move(focus_offsets)),
      log_(std::move(log)),
      verbose_(verbose) {
    session_ = std::make_unique<session::Session>(
        std::move(settings), [this](const session::Event &event) { on_event(event); });
    session_->start();
}

SessionWheel::~SessionWheel() {
    session_.reset();  // stops its thread before the members it calls back go
}

void SessionWheel::on_event(const session::Event &event) {
    using session::EventKind;
    if (!verbose_ && (event.kind == EventKind::status || event.kind == EventKind::names)) return;
    std::string line = "filterwheel " + std::to_string(number_) + " (" +
                       device_name(serial_, has_serial_) + "): " + event_words(event.kind);
    if (event.kind == EventKind::moving || event.kind == EventKind::arrived)
        line += " (slot " + std::to_string(event.snapshot.target) + ")";
    if (!event.result.ok() && !event.result.message.empty()) line += ": " + event.result.message;
    log_(line);
}

std::string SessionWheel::name() const {
    return device_name(serial_, has_serial_);
}

std::string SessionWheel::description() const {
    const auto snapshot = session_->snapshot();
    std::string text = "Motorised filter wheel over USB HID";
    if (has_serial_) text += ", serial number " + serial_;
    if (snapshot.wheel) {
        const auto &d = snapshot.wheel->description;
        text += ", " + std::to_string(d.filter_count) + " filters, firmware " +
                std::to_string(d.version_major) + "." + std::to_string(d.version_minor) + "." +
                std::to_string(d.version_revision);
    }
    return text;
}

WheelState SessionWheel::state() const {
    const auto snapshot = session_->snapshot();
    WheelState state;
    state.connected = snapshot.connection == session::Connection::connected && snapshot.wheel;
    {
        std::lock_guard lock(mutex_);
        state.connecting = wanted_ && !state.connected;
    }
    if (!state.connected) return state;
    const auto &wheel = *snapshot.wheel;
    state.moving = snapshot.moving();
    state.filter_count = wheel.filter_count();
    for (int slot = 1; slot <= state.filter_count; ++slot) {
        state.names.push_back(wheel.filter_label(slot));
        const auto index = static_cast<std::size_t>(slot - 1);
        state.focus_offsets.push_back(index < focus_offsets_.size() ? focus_offsets_[index] : 0);
    }
    if (!state.moving && snapshot.status && snapshot.status->position >= 1 &&
        snapshot.status->position <= state.filter_count)
        state.position = snapshot.status->position - 1;
    return state;
}

Outcome SessionWheel::connect() {
    std::lock_guard lock(mutex_);
    wanted_ = true;
    return outcome_of(session_->connect(true));
}

void SessionWheel::disconnect() {
    std::lock_guard lock(mutex_);
    wanted_ = false;
    failure_reported_ = true;  // a motion cut short by disconnecting is no news
    session_->disconnect();
}

Outcome SessionWheel::move(int position) {
    std::lock_guard lock(mutex_);
    const auto before = session_->snapshot();
    // A wheel whose last motion failed (a jam) is cleared before it is moved again.
    if (my_motion_ != 0 && before.motions_started == my_motion_ && !before.moving() &&
        !before.last_motion.ok()) {
        if (const auto cleared = session_->clear_error(); !cleared.ok()) return outcome_of(cleared);
    }
    const auto result = session_->move(position + 1);
    if (!result.ok()) return outcome_of(result);
    my_motion_ = session_->snapshot().motions_started;
    failure_reported_ = false;
    return {};
}

std::optional<std::string> SessionWheel::take_motion_failure() {
    const auto snapshot = session_->snapshot();
    std::lock_guard lock(mutex_);
    if (failure_reported_ || snapshot.moving() || snapshot.motions_started != my_motion_)
        return std::nullopt;
    failure_reported_ = true;
    if (snapshot.last_motion.ok()) return std::nullopt;
    return snapshot.last_motion.message.empty() ? "the move failed" : snapshot.last_motion.message;
}

std::vector<DeviceEntry> SessionDevices::list() const {
    std::lock_guard lock(mutex_);
    std::vector<DeviceEntry> out;
    for (const auto &[number, entry] : devices_) out.push_back(entry);
    return out;
}

std::shared_ptr<Wheel> SessionDevices::find(std::uint32_t number) const {
    std::lock_guard lock(mutex_);
    const auto found = devices_.find(number);
    return found == devices_.end() ? nullptr : found->second.wheel;
}

void SessionDevices::add(DeviceEntry entry) {
    std::lock_guard lock(mutex_);
    const auto number = entry.number;
    devices_[number] = std::move(entry);
}

std::vector<std::string> SessionDevices::serials() const {
    std::lock_guard lock(mutex_);
    return serials_;
}

void SessionDevices::add_serial(const std::string &serial) {
    std::lock_guard lock(mutex_);
    serials_.push_back(serial);
}

void SessionDevices::clear() {
    std::map<std::uint32_t, DeviceEntry> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(devices_);
    }
    gone.clear();
}

}  // namespace tavo::alpaca

/*
 * Translates between Alpaca requests and a session::Session per wheel. Queries such as state() and
 * facts() read one session snapshot and turn slots counted from 1 into positions counted from 0,
 * while commands go to the session one at a time under mutex_. The session reports back through
 * on_event(), which keeps the absence, the last filter count and the log. The device table below
 * maps numbers to wheels and serial numbers, and saves a changed setup to the file before it
 * changes anything in memory.
 */
#include "session_wheel.hpp"

#include <algorithm>
#include <utility>

namespace tavo::alpaca {
namespace {

// The session's message goes through unchanged; only the error class is chosen here. Failures
// without a case of their own, such as not_found and open_failed, end as driver_error.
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

// note_absence() compares these words to tell a new absence from a continuing one, so two failures
// that both give "lost" count as the same absence.
const char *absence_kind(session::Failure failure) {
    switch (failure) {
        case session::Failure::open_failed:
            return "cannot-open";
        case session::Failure::not_found:
            return "not-found";
        default:
            return "lost";
    }
}

// There is no default case, so a compiler that checks switches over enums can point out a kind
// added later; the return below the switch covers a value outside the enum.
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
    // Made in the body, when the members that on_event() uses are initialised. The callback holds
    // this, so the object must stay at its address; its mutexes already rule out a move.
    session_ = std::make_unique<session::Session>(
        std::move(settings), [this](const session::Event &event) { on_event(event); });
    session_->start();
}

SessionWheel::~SessionWheel() {
    session_.reset();  // stops its thread before the members it calls back go
}

// Uses atomics, and absence_mutex_ through note_absence(), but not mutex_: commands hold that one
// for the whole of a session call, and an event would have to wait for them.
void SessionWheel::on_event(const session::Event &event) {
    using session::EventKind;
    // The bookkeeping comes before the filters for the log, so an event that is not logged still
    // updates the absence, the motion count and the filter count.
    if (event.kind == EventKind::connected) note_absence(nullptr);
    if (event.kind == EventKind::disconnected)
        note_absence(event.result.ok() ? nullptr : &event.result);
    // A wheel opened again starts without the failure of a motion before.
    if (event.kind == EventKind::connected) opened_at_motion_ = event.snapshot.motions_started;
    // The filter count told last, for while the wheel is away.
    if (event.snapshot.wheel) known_filter_count_ = event.snapshot.wheel->description.filter_count;
    if (!verbose_ && (event.kind == EventKind::status || event.kind == EventKind::names)) return;
    // filter_count() sets the counter to 2, so one connected and one disconnected event pass
    // unlogged and bring it to 0. Events of other kinds neither use it up nor are held back by it.
    if ((event.kind == EventKind::connected || event.kind == EventKind::disconnected) &&
        quiet_events_ > 0) {
        --quiet_events_;
        return;
    }
    // The number is read for each line, since set_number() may change it from another thread.
    std::string line = "filterwheel " + std::to_string(number_.load()) + " (" +
                       device_name(serial_, has_serial_) + "): " + event_words(event.kind);
    // The log counts slots from 1 as the session does: slot 3 here is position 2 to an Alpaca
    // client.
    if (event.kind == EventKind::moving || event.kind == EventKind::arrived)
        line += " (slot " + std::to_string(event.snapshot.target) + ")";
    if (!event.result.ok() && !event.result.message.empty()) line += ": " + event.result.message;
    log_(line);
}

std::string SessionWheel::name() const {
    return device_name(serial_, has_serial_);
}

// The same words before and after the wheel is opened, and short (Alpaca clients show at
// most 64 characters); the serial number, firmware and slots are in WheelInfo.
std::string SessionWheel::description() const {
    return "Motorised filter wheel over USB HID";
}

WheelState SessionWheel::state() const {
    // One snapshot serves the whole answer, so that its fields describe the same moment.
    const auto snapshot = session_->snapshot();
    WheelState state;
    // A connection without a description does not count as connected, because the code below
    // dereferences snapshot.wheel.
    state.connected = snapshot.connection == session::Connection::connected && snapshot.wheel;
    std::lock_guard lock(mutex_);
    state.looking_for = wanted_ && !state.connected;
    if (!state.connected) return state;
    const auto &wheel = *snapshot.wheel;
    state.moving = snapshot.moving();
    state.homing = snapshot.motion == session::MotionKind::home;
    if (state.moving) state.target = snapshot.target - 1;
    state.filter_count = wheel.filter_count();
    // A negative count cast to size_t would ask for an enormous reserve, hence the floor of 0.
    state.names.reserve(static_cast<std::size_t>(std::max(state.filter_count, 0)));
    state.focus_offsets.reserve(state.names.capacity());
    for (int slot = 1; slot <= state.filter_count; ++slot) {
        state.names.push_back(wheel.filter_label(slot));
        const auto index = static_cast<std::size_t>(slot - 1);
        // Offsets may be fewer than the filters: {10, 20} on a wheel with four filters gives 10,
        // 20, 0, 0.
        state.focus_offsets.push_back(index < focus_offsets_.size() ? focus_offsets_[index] : 0);
    }
    // Set only when the wheel stands still at a slot it has. With five filters, slot 5 gives
    // position 4, while 0 or 6 leaves the field at its default.
    if (!state.moving && snapshot.status && snapshot.status->position >= 1 &&
        snapshot.status->position <= state.filter_count)
        state.position = snapshot.status->position - 1;
    // A failure is tied to the motion count at which it happened. Cleared at count 7, it stays
    // hidden while the count is 7; a motion that fails at count 8 shows again. Before the first
    // motion the counts are all 0, so nothing shows.
    if (!state.moving && snapshot.motions_started != cleared_motion_ &&
        snapshot.motions_started != opened_at_motion_ && !snapshot.last_motion.ok())
        state.motion_failure =
            snapshot.last_motion.message.empty() ? "the move failed" : snapshot.last_motion.message;
    return state;
}

void SessionWheel::note_absence(const session::Result *why) {
    std::lock_guard lock(absence_mutex_);
    if (why == nullptr) {
        absence_.reset();
        return;
    }
    const std::string kind = absence_kind(why->failure);
    // The same kind again refreshes the message but keeps the time it began, so repeated failures
    // to open show since when. Another kind starts a new record with its own time.
    if (absence_ && absence_->kind == kind) {
        absence_->reason = why->message;
        return;
    }
    absence_ = WheelFacts::Absence{kind, why->message, std::chrono::system_clock::now()};
}

WheelFacts SessionWheel::facts() const {
    const auto snapshot = session_->snapshot();
    WheelFacts facts;
    // The connection is checked first because the snapshot and absence_ are updated separately: a
    // record not yet cleared must not appear beside a connected wheel.
    if (snapshot.connection != session::Connection::connected) {
        std::lock_guard lock(absence_mutex_);
        facts.absence = absence_;
    }
    facts.serial = has_serial_ ? serial_ : std::string();
    if (snapshot.wheel) {
        const auto &d = snapshot.wheel->description;
        facts.version = std::to_string(d.version_major) + "." + std::to_string(d.version_minor) +
                        "." + std::to_string(d.version_revision);
        facts.letter = snapshot.wheel->letter;
        facts.description_byte5 = d.byte5_char;
        facts.description_byte6 = d.byte6_value;
        facts.filter_count = d.filter_count;
    } else {
        // The count on_event() saw last, or 0 when no wheel has been described yet.
        facts.filter_count = known_filter_count_;
    }
    // The position is passed on as the wheel reports it, not lowered by one as in state().
    if (snapshot.status)
        facts.status =
            RawStatus{snapshot.status->flag_1, snapshot.status->flag_2, snapshot.status->flag_3,
                      snapshot.status->position, snapshot.status->byte5_value};
    return facts;
}

int SessionWheel::filter_count() {
    std::lock_guard lock(mutex_);
    // A description the session already has answers without opening the wheel.
    if (const auto snapshot = session_->snapshot(); snapshot.wheel)
        return snapshot.wheel->filter_count();
    if (wanted_) return 0;  // connecting: it is being looked for
    // Never described: open it for a moment (its connected and disconnected events are
    // not news). A wheel that is not there stays unknown.
    quiet_events_ = 2;
    if (!session_->connect(false).ok()) {
        // No pair of events is left to silence; a counter still at 2 would swallow the next real
        // connect and disconnect in the log.
        quiet_events_ = 0;
        return 0;
    }
    session_->disconnect();
    // Read again after closing; the count is 0 if the session has no description at this point.
    const auto snapshot = session_->snapshot();
    return snapshot.wheel ? snapshot.wheel->filter_count() : 0;
}

// A first connect that fails leaves the wheel unwanted. One that fails while the wheel is lost
// keeps wanted_ set, so state() goes on reporting looking_for.
Outcome SessionWheel::connect() {
    std::lock_guard lock(mutex_);
    const bool held = wanted_;  // open, or lost and being looked for
    wanted_ = true;
    const auto result = session_->connect(false);
    if (!result.ok()) note_absence(&result);     // shown until the state changes
    if (!result.ok() && !held) wanted_ = false;  // not there: said so, and not looked for
    return outcome_of(result);
}

void SessionWheel::disconnect() {
    std::lock_guard lock(mutex_);
    // A wheel that was not wanted (a connect just failed) keeps the reason it gave.
    if (std::exchange(wanted_, false)) note_absence(nullptr);
    session_->disconnect();  // a motion cut short by it is no failure to show
    // Remembering the count makes state() hide that motion's result and spares the next move a
    // clear for it.
    cleared_motion_ = session_->snapshot().motions_started;
}

// A wheel whose last motion failed (a jam) is cleared before it is moved again.
Outcome SessionWheel::clear_before_motion_locked() {
    // The caller holds mutex_. The motion counts are tested as in state(), so a failure already
    // cleared, or from before the wheel was last opened, causes no clear.
    const auto before = session_->snapshot();
    if (before.motions_started != cleared_motion_ && before.motions_started != opened_at_motion_ &&
        !before.moving() && !before.last_motion.ok()) {
        // A refused clear stops the move or home. After a successful one cleared_motion_ stays as
        // it is: the old failure gives way when a new motion raises the count, and if none starts,
        // the next attempt clears again.
        if (const auto cleared = session_->clear_error(); !cleared.ok()) return outcome_of(cleared);
    }
    return {};
}

Outcome SessionWheel::move(int position) {
    // Held over both steps, so no other command comes between the clear and the move.
    std::lock_guard lock(mutex_);
    if (const auto cleared = clear_before_motion_locked(); !cleared.ok()) return cleared;
    // Position 0 is slot 1. The range is not checked here; an invalid_argument from the session
    // reaches the client as invalid_value.
    return outcome_of(session_->move(position + 1));
}

Outcome SessionWheel::home() {
    std::lock_guard lock(mutex_);
    if (const auto cleared = clear_before_motion_locked(); !cleared.ok()) return cleared;
    return outcome_of(session_->home());
}

// Sent whether or not a failure is known. The count is noted only on success, so a refused clear
// leaves the failure showing.
Outcome SessionWheel::clear_error() {
    std::lock_guard lock(mutex_);
    const auto result = session_->clear_error();
    if (!result.ok()) return outcome_of(result);
    cleared_motion_ = session_->snapshot().motions_started;
    return {};
}

// Needs no lock: number_ is atomic because on_event() reads it on the session's thread.
void SessionWheel::set_number(std::uint32_t number) {
    number_ = number;
}

void SessionWheel::set_focus_offsets(std::vector<int> offsets) {
    std::lock_guard lock(mutex_);
    focus_offsets_ = std::move(offsets);
}

Outcome SessionWheel::set_letter(std::optional<char> letter) {
    std::lock_guard lock(mutex_);
    return outcome_of(session_->set_letter(letter));
}

// Keeps references to the settings and their mutex, so both must outlive this object.
SessionDevices::SessionDevices(ServerSettings &settings, std::mutex &settings_mutex,
                               std::filesystem::path file, SessionWheel::Log log)
    : settings_(settings),
      settings_mutex_(settings_mutex),
      file_(std::move(file)),
      log_(std::move(log)) {}

SetupValues SessionDevices::setup(std::uint32_t number) const {
    // Wherever both locks are needed they are taken in this order; the reverse order in one place
    // could deadlock two requests.
    std::lock_guard settings_lock(settings_mutex_);
    std::lock_guard lock(mutex_);
    SetupValues values;
    values.device_number = number;
    const auto serial = serial_of_.find(number);
    if (serial == serial_of_.end()) return values;
    const auto kept = settings_.wheels.find(serial->second);
    if (kept == settings_.wheels.end()) return values;
    values.letter = kept->second.letter;
    values.focus_offsets = kept->second.focus_offsets;
    return values;
}

bool SessionDevices::number_free(std::uint32_t number) const {
    std::lock_guard settings_lock(settings_mutex_);
    std::lock_guard lock(mutex_);
    if (devices_.count(number) != 0) return false;
    // The settings also keep numbers for wheels that are not in devices_, and those stay reserved.
    for (const auto &[serial, kept] : settings_.wheels)
        if (kept.device_number == number) return false;
    return true;
}

std::optional<std::string> SessionDevices::apply_setup(std::uint32_t number,
                                                       const SetupValues &values) {
    // Shared ownership keeps the wheel alive for the steps after the locks are released, even if
    // clear() runs meanwhile.
    std::shared_ptr<SessionWheel> wheel;
    std::optional<char> old_letter;
    {
        std::lock_guard settings_lock(settings_mutex_);
        std::lock_guard lock(mutex_);
        const auto entry = devices_.find(number);
        const auto serial = serial_of_.find(number);
        if (entry == devices_.end() || serial == serial_of_.end())
            return "no filterwheel device " + std::to_string(number);
        if (values.device_number != number) {
            bool taken = devices_.count(values.device_number) != 0;
            // The wheel's own record is skipped, so only another wheel's claim to the number
            // refuses it.
            for (const auto &[other, kept] : settings_.wheels)
                taken |= other != serial->second && kept.device_number == values.device_number;
            if (taken)
                return "device number " + std::to_string(values.device_number) +
                       " belongs to another wheel";
        }
        // The changes go into a copy that is saved first: if saving fails, the settings and the
        // device table are still as they were.
        ServerSettings changed = settings_;
        auto &kept = changed.wheels[serial->second];
        old_letter = kept.letter;
        kept.device_number = values.device_number;
        kept.letter = values.letter;
        kept.focus_offsets = values.focus_offsets;
        if (const auto error = save_settings(file_, changed)) return error;
        settings_ = std::move(changed);
        // The cast relies on add() being given only entries whose wheel is a SessionWheel.
        wheel = std::static_pointer_cast<SessionWheel>(entry->second.wheel);
        if (values.device_number != number) {
            // Moved out before the erase, which ends both the element and the iterator to it.
            auto moved = std::move(entry->second);
            moved.number = values.device_number;
            devices_.erase(entry);
            devices_[values.device_number] = std::move(moved);
            serial_of_[values.device_number] = serial->second;
            serial_of_.erase(number);
        }
    }
    // From here on no table lock is held, so list() and find() need not wait while the session
    // takes the new letter.
    if (values.device_number != number) {
        wheel->set_number(values.device_number);
        log_("filterwheel " + std::to_string(number) + " is now filterwheel " +
             std::to_string(values.device_number));
    }
    wheel->set_focus_offsets(values.focus_offsets);
    if (values.letter != old_letter) {
        // Saved either way; a wheel that cannot read the new names keeps working.
        if (const auto outcome = wheel->set_letter(values.letter); !outcome.ok())
            log_("filterwheel " + std::to_string(values.device_number) + ": " + outcome.message);
    }
    return std::nullopt;
}

std::vector<DeviceEntry> SessionDevices::list() const {
    std::lock_guard lock(mutex_);
    std::vector<DeviceEntry> out;
    // Copies, in order of device number, that the caller can use without the lock.
    for (const auto &[number, entry] : devices_) out.push_back(entry);
    return out;
}

std::shared_ptr<Wheel> SessionDevices::find(std::uint32_t number) const {
    std::lock_guard lock(mutex_);
    const auto found = devices_.find(number);
    // The shared pointer keeps the wheel usable for a request even after clear() has emptied the
    // table.
    return found == devices_.end() ? nullptr : found->second.wheel;
}

void SessionDevices::add(DeviceEntry entry, const std::string &serial) {
    std::lock_guard lock(mutex_);
    const auto number = entry.number;
    // A number already present has its entry replaced, while serials_ gains a further element each
    // time.
    devices_[number] = std::move(entry);
    serial_of_[number] = serial;
    serials_.push_back(serial);
}

std::vector<std::string> SessionDevices::serials() const {
    std::lock_guard lock(mutex_);
    return serials_;
}

void SessionDevices::clear() {
    std::map<std::uint32_t, DeviceEntry> gone;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock and destroyed outside it, because ending a wheel stops its
        // session's thread. A wheel that a request still holds closes when that request lets go.
        // serial_of_ and serials_ are kept.
        gone.swap(devices_);
    }
    gone.clear();
}

}  // namespace tavo::alpaca

/*
 * Keeps one filter wheel open, sends it commands and polls it, turning what it sees into a state
 * copy and a queue of events. Commands and polls change that state under mutex_, which methods
 * ending in _locked expect to be held already. A command that starts a motion leaves a Motion
 * behind, and the polls run by tick() feed it until it arrives or fails. Events only queue up
 * under the lock; tick() hands them to the host's handler after releasing it. The thread from
 * start() repeats tick(), sleeping until the time it returns or until wake().
 */
#include "tavo/session.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tavo/words.hpp"

namespace tavo::session {
namespace {

// Decides whether a poll emits a status event. A field left out here would still be stored in the
// state, but its changes would raise no event.
bool same_status(const tavo_status &a, const tavo_status &b) {
    return a.flag_1 == b.flag_1 && a.flag_2 == b.flag_2 && a.flag_3 == b.flag_3 &&
           a.position == b.position && a.byte5_value == b.byte5_value;
}

}  // namespace

int WheelFacts::version_number() const {
    return 100 * description.version_major + 10 * description.version_minor +
           description.version_revision;
}

// Slots count from 1, the vector from 0. An empty name or a slot outside the list falls back to
// the number, so slot 3 without a name reads "Filter 3".
std::string WheelFacts::filter_label(int slot) const {
    if (slot >= 1 && static_cast<std::size_t>(slot) <= filter_names.size() &&
        !filter_names[static_cast<std::size_t>(slot - 1)].empty()) {
        return filter_names[static_cast<std::size_t>(slot - 1)];
    }
    return "Filter " + std::to_string(slot);
}

Session::Session(Settings settings, EventHandler on_event, Clock clock)
    : settings_(std::move(settings)), on_event_(std::move(on_event)), clock_(std::move(clock)) {}

// The thread must end first, since its tick() uses handle_. Events still queued after that are
// dropped.
Session::~Session() {
    stop();
    std::lock_guard lock(mutex_);
    close_locked();
}

// ---- Events ------------------------------------------------------------------------

void Session::emit(EventKind kind, Result result) {
    // The state travels with the event as it is now, so callers must finish changing state_ before
    // they emit.
    pending_.push_back(Event{kind, std::move(result), state_});
}

// delivery_ is held across the whole loop, so events reach the handler one at a time and in queue
// order even when two threads deliver. mutex_ is held only to take an event out, which lets the
// handler call commands or snapshot() without blocking on it.
void Session::deliver() {
    std::lock_guard order(delivery_);
    while (true) {
        Event event;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) return;
            event = std::move(pending_.front());
            pending_.pop_front();
        }
        if (on_event_) on_event_(event);
    }
}

// ---- Opening and losing the wheel --------------------------------------------------

std::string Session::label_locked() const {
    // The wheel last opened takes precedence over the configured serial, so messages after a loss
    // still name the wheel that was in use.
    if (open_known_) return open_has_serial_ ? "wheel " + open_serial_ : "wheel (no serial)";
    return settings_.serial.empty() ? std::string("wheel") : "wheel " + settings_.serial;
}

Result Session::fail_locked(Failure failure, int code, const std::string &what) const {
    return Result{failure, code, label_locked() + ": " + what};
}

Result Session::library_failure_locked(Call call, int code, const std::string &what) const {
    return fail_locked(
        Failure::library, code,
        what + ": " + step_words(call, code) + " (code " + std::to_string(code) + ")");
}

// Success shows in handle_, not in the Result: a wheel whose names could not be read stays open
// and returns that failure. Call it only with handle_ null, because a new handle overwrites it.
Result Session::open_locked() {
    // Once a wheel has been open, only that wheel is reopened.
    const bool by_serial = open_known_ ? open_has_serial_ : !settings_.serial.empty();
    const std::string serial = open_known_ ? open_serial_ : settings_.serial;
    // Stays empty when any serial will do, which the match below relies on.
    std::optional<std::wstring> wanted;
    if (by_serial) {
        wanted = from_utf8(serial);
        if (!wanted) {
            return fail_locked(Failure::invalid_argument, 0,
                               "the serial number is not valid UTF-8");
        }
    }
    wheel_info *list = enumerate_wheels();
    const wheel_info *chosen = nullptr;
    for (const wheel_info *w = list; w != nullptr && chosen == nullptr; w = w->next) {
        // With a serial wanted, only an equal one matches; after a wheel without a serial, only
        // another without one; on a first open with no serial configured, the first entry listed.
        const bool match = wanted ? (w->serial_number != nullptr && *wanted == w->serial_number)
                           : open_known_ ? w->serial_number == nullptr
                                         : true;
        if (match) chosen = w;
    }
    if (chosen == nullptr) {
        wheels_free_enumeration(list);
        std::string what = by_serial     ? "no wheel found with serial number " + serial
                           : open_known_ ? std::string("no wheel without a serial number found")
                                         : std::string("no wheel found");
        char ids[40];
        std::snprintf(ids, sizeof ids, " (%04X:%04X)", TAVO_VENDOR_ID, TAVO_PRODUCT_ID);
        return Result{Failure::not_found, 0, what + ids};
    }
    // `chosen` points into the list, so the serial is copied and the device opened before the list
    // is freed.
    const std::string found_serial = to_utf8(chosen->serial_number);
    const bool found_has_serial = chosen->serial_number != nullptr;
    tavo_device *handle = open_tavo(chosen->vendor_id, chosen->product_id, chosen->serial_number);
    wheels_free_enumeration(list);
    const std::string name = found_has_serial ? "wheel " + found_serial : "wheel (no serial)";
    if (handle == nullptr) {
        return Result{Failure::open_failed, 0,
                      name +
                          ": listed but could not be opened (in use by another program, or "
                          "no permission: is the udev rule installed?)"};
    }
    // Nothing remembered about the previous wheel changes before this point, so a failed open
    // leaves its serial and learned speed in place for the next try.
    handle_ = handle;
    // What was learned of another wheel's speed is not this one's.
    if (found_serial != open_serial_ || found_has_serial != open_has_serial_)
        state_.per_slot.reset();
    open_serial_ = found_serial;
    open_has_serial_ = found_has_serial;
    open_known_ = true;
    failed_in_row_ = 0;
    arrivals_.forget();  // a wheel plugged in again may not be the same one
    // A bad result may mean only that the names are missing, so state_.wheel, which
    // describe_locked() clears when the description fails, decides whether to keep the handle.
    Result described = describe_locked();
    if (!state_.wheel) {  // not even the description could be read
        close_locked();
        return described;
    }
    // Read without note_locked(), so a failure here does not count towards losing the wheel.
    tavo_status status;
    if (get_tavo_status(handle_, &status) == 0) state_.status = status;
    state_.connection = Connection::connected;
    next_poll_ = clock_() + settings_.idle_poll;
    return described;
}

Result Session::describe_locked() {
    tavo_description description;
    const int code = get_tavo_description(handle_, &description);
    if (code != 0) {
        state_.wheel.reset();
        return library_failure_locked(Call::description, code, "connecting");
    }
    WheelFacts facts;
    facts.serial = open_serial_;
    facts.has_serial = open_has_serial_;
    facts.description = description;
    // Must be stored before the names are read, since read_names_locked() works on state_.wheel.
    state_.wheel = std::move(facts);
    return read_names_locked();
}

Result Session::read_names_locked() {
    WheelFacts &facts = *state_.wheel;
    // A configured letter wins over the guess. Without one, 8 filters and a byte5_char of 'G' give
    // 'G'; if byte5_char does not fit, the first letter with 8 names, 'F', is taken.
    facts.letter = settings_.letter.value_or(choose_letter(facts.description));
    // Emptied before the read, so a failure leaves blank names and numbered labels instead of
    // another letter's names. A negative count would turn into a huge size without the max.
    facts.filter_names.assign(static_cast<std::size_t>(std::max(0, facts.filter_count())), "");
    name_slot table[TAVO_FILTER_NAME_SLOTS];
    const int code = read_filter_names_tavo(handle_, facts.letter, table);
    if (code != 0) {
        // The wheel is usable without its names; the host hears why they are missing.
        return library_failure_locked(
            Call::filter_names, code,
            std::string("reading the filter names of letter ") + facts.letter);
    }
    // Bounded by both sizes: filters beyond the table keep an empty name, and table entries beyond
    // the filters are ignored.
    const std::size_t named =
        std::min<std::size_t>(facts.filter_names.size(), TAVO_FILTER_NAME_SLOTS);
    for (std::size_t k = 0; k < named; ++k) facts.filter_names[k] = table[k].name;
    return {};
}

// May be called again without harm, as the null handle marks that no wheel is open; tick() and the
// commands test the same mark.
void Session::close_locked() {
    if (handle_ != nullptr) close_tavo(handle_);
    handle_ = nullptr;
}

// Returns true just when this failure made the session give the wheel up. handle_ is then already
// closed, so the caller must not use it or go on with a motion.
bool Session::note_locked(Call call, int code) {
    if (code >= 0 || !is_transfer_failure(call, code)) {
        failed_in_row_ = 0;  // the wheel answered
        return false;
    }
    const TimePoint now = clock_();
    if (failed_in_row_++ == 0) first_failure_ = now;
    // Both limits must be reached. With lost_after 3 and lost_span 2 s, three failures within 1 s
    // keep the wheel, and a fourth at 2 s after the first loses it.
    if (failed_in_row_ < settings_.lost_after || now - first_failure_ < settings_.lost_span)
        return false;
    lose_locked(fail_locked(Failure::disconnected, code,
                            "stopped answering (" + std::string(call_words(call)) + ": " +
                                step_words(call, code) + "); looking for it again"));
    return true;
}

// A running motion ends first, so the host gets its failure before the disconnected event. wanted_
// stays as it is, which is what lets tick() look for the wheel again.
void Session::lose_locked(Result why) {
    if (state_.moving()) {
        finish_motion_locked(fail_locked(
            Failure::disconnected, why.code,
            motion_words(state_.motion, state_.target) + ": the wheel stopped answering"));
    }
    close_locked();
    state_.connection = Connection::lost;
    next_look_ = clock_() + settings_.reconnect_period;
    emit(EventKind::disconnected, std::move(why));
}

Result Session::connect(bool keep_looking) {
    Result result;
    {
        std::lock_guard lock(mutex_);
        if (handle_ != nullptr) return {};
        result = open_locked();
        const bool opened = handle_ != nullptr;
        // A failed attempt without keep_looking leaves wanted_ alone, so a search already under
        // way continues.
        if (opened || keep_looking) wanted_ = true;
        if (opened) {
            emit(EventKind::connected, result);
        } else if (keep_looking) {
            state_.connection = Connection::lost;
            next_look_ = clock_() + settings_.reconnect_period;
        }
        if (opened && !result.ok()) result = {};  // connected; the names' problem was reported
    }
    // The thread may be sleeping towards an older deadline. Waking it makes it take up the new
    // schedule and deliver the event queued above.
    wake();
    return result;
}

void Session::disconnect() {
    {
        std::lock_guard lock(mutex_);
        // Remembered before the changes below, so that disconnecting twice emits one event; giving
        // up a search counts as well.
        const bool was = handle_ != nullptr || wanted_;
        wanted_ = false;
        if (state_.moving()) {
            finish_motion_locked(fail_locked(Failure::disconnected, 0,
                                             motion_words(state_.motion, state_.target) +
                                                 ": disconnected before the wheel arrived"));
        }
        close_locked();
        state_.connection = Connection::disconnected;
        if (was) emit(EventKind::disconnected);
    }
    wake();
}

// ---- Commands ----------------------------------------------------------------------

Result Session::refuse_locked() const {
    if (handle_ == nullptr) {
        return fail_locked(Failure::not_connected, 0,
                           state_.connection == Connection::lost
                               ? "not connected (it stopped answering; looking for it)"
                               : "not connected");
    }
    if (state_.moving()) {
        return fail_locked(Failure::busy, 0,
                           "busy " + motion_words(state_.motion, state_.target) +
                               "; the command was refused, not queued");
    }
    return {};
}

// `code` is what the library returned: negative for its own failure, positive for a refusal by the
// wheel, zero for an accepted command.
Result Session::command_locked(Call call, MotionKind kind, int target, int code) {
    const std::string what =
        call == Call::clear_error ? std::string(call_words(call)) : motion_words(kind, target);
    if (code < 0) {
        Result failed = library_failure_locked(call, code, what);
        // This may close the wheel and queue a disconnected event; the caller still gets the
        // command's own failure.
        note_locked(call, code);
        return failed;
    }
    note_locked(call, code);
    if (code > 0) {
        return fail_locked(Failure::wheel, code,
                           what + ": the wheel refused with its own code " + std::to_string(code));
    }
    // Taken after the library call has returned, so the time spent sending does not count against
    // the motion.
    const TimePoint now = clock_();
    if (kind == MotionKind::none) {
        next_poll_ = std::min(next_poll_, now + settings_.moving_poll);  // show the change soon
        return {};
    }
    MotionPlan plan;
    plan.kind = kind;
    plan.target = target;
    // 0 stands for an unknown slot, for which travel() counts a full turn. Otherwise the count
    // runs forward only: from 4 to 2 of 5 filters is 3 slots.
    plan.from = state_.status ? state_.status->position : 0;
    plan.distance = travel(plan.from, target, state_.wheel->filter_count());
    // Without a learned time the configured time-out applies. With 400 ms per slot, 3 slots and a
    // moving_poll of 250 ms, the limit is 3 * 3 * 400 + 250 = 3850 ms.
    plan.per_slot = settings_.learn_timeout ? state_.per_slot : std::nullopt;
    plan.configured_timeout = settings_.motion_timeout;
    plan.moving_poll = settings_.moving_poll;
    // From an unknown slot the travel is not known either: polled fast all the way.
    if (plan.from != 0) plan.expected = arrivals_.predict(kind, plan.distance);
    plan.fast_poll = settings_.fast_poll;
    plan.confirm_poll = settings_.confirm_poll;
    plan.longest_poll = settings_.idle_poll;
    motion_.emplace(plan);
    state_.motion = kind;
    state_.target = target;
    state_.motion_timeout = motion_->timeout();
    ++state_.motions_started;
    motion_started_ = now;
    // The schedule counts from the start of the motion and may give 0, when arrival is expected so
    // soon that the first poll is due at once.
    next_poll_ = now + motion_->next_poll(Milliseconds(0));
    emit(EventKind::moving);
    return {};
}

// A command on the wheel: refused while no wheel is open or a motion runs (and a move
// to a slot the wheel does not have); otherwise `call_library` runs under the lock.
Result Session::command(Call call, MotionKind kind, int target,
                        const std::function<int()> &call_library) {
    Result result;
    {
        std::lock_guard lock(mutex_);
        result = refuse_locked();
        if (!result.ok()) return result;
        // An open handle implies a description, since open_locked() closes a wheel it could not
        // describe; state_.wheel can be dereferenced here.
        const int count = state_.wheel->filter_count();
        if (kind == MotionKind::move && (target < 1 || target > count)) {
            return fail_locked(
                Failure::invalid_argument, 0,
                "slot " + std::to_string(target) + " is outside 1.." + std::to_string(count));
        }
        result = command_locked(call, kind, target, call_library());
    }
    wake();
    return result;
}

// The range check in command() comes before the narrowing cast, so a slot such as 65537 is refused
// instead of wrapping to 1.
Result Session::move(int slot) {
    return command(Call::move, MotionKind::move, slot,
                   [&] { return move_tavo(handle_, static_cast<std::uint16_t>(slot)); });
}

Result Session::home() {
    // Homing counts as arrived once the wheel reports slot 1.
    return command(Call::home, MotionKind::home, 1, [&] { return home_tavo(handle_); });
}

Result Session::clear_error() {
    return command(Call::clear_error, MotionKind::none, 0,
                   [&] { return clear_error_tavo(handle_); });
}

// No letter returns the choice to choose_letter(). The setting is kept without a wheel too, and
// takes effect at the next open.
Result Session::set_letter(std::optional<char> letter) {
    if (letter && (*letter < 'A' || *letter > 'K')) {
        std::lock_guard lock(mutex_);
        return fail_locked(Failure::invalid_argument, 0,
                           std::string("'") + *letter + "' is not a wheel letter (A to K)");
    }
    Result result;
    {
        std::lock_guard lock(mutex_);
        settings_.letter = letter;
        if (handle_ == nullptr || !state_.wheel) return {};
        result = read_names_locked();
        emit(EventKind::names, result);
    }
    wake();
    return result;
}

void Session::set_timing(Milliseconds moving_poll, Milliseconds idle_poll,
                         Milliseconds motion_timeout) {
    {
        std::lock_guard lock(mutex_);
        // At least 1 ms, or the next poll would be due again at once and the thread would never
        // rest.
        settings_.moving_poll = std::max(moving_poll, Milliseconds(1));
        settings_.idle_poll = std::max(idle_poll, Milliseconds(1));
        settings_.motion_timeout = motion_timeout;
        const auto period = state_.moving() ? settings_.moving_poll : settings_.idle_poll;
        // A shorter period takes effect now, while a longer one waits for the poll already
        // scheduled. A running motion keeps the time-out and poll periods of its plan.
        next_poll_ = std::min(next_poll_, clock_() + period);
    }
    wake();
}

Snapshot Session::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

Settings Session::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// ---- Polling -----------------------------------------------------------------------

void Session::finish_motion_locked(Result outcome) {
    // Callers word their message beforehand, as motion_words() needs the kind cleared here. It is
    // cleared before the emit so that the event shows a wheel at rest.
    state_.motion = MotionKind::none;
    motion_.reset();
    state_.last_motion = outcome;
    next_poll_ = clock_() + settings_.idle_poll;
    emit(outcome.ok() ? EventKind::arrived : EventKind::failed, std::move(outcome));
}

void Session::poll_locked(TimePoint now) {
    tavo_status status;
    const int code = get_tavo_status(handle_, &status);
    if (note_locked(Call::status, code)) return;  // the wheel is gone
    if (code == 0) {
        // The first status read counts as a change. Its event is queued before any arrival found
        // by this same poll.
        const bool changed = !state_.status || !same_status(*state_.status, status);
        state_.status = status;
        if (changed) emit(EventKind::status);
    }
    const auto since = std::chrono::duration_cast<Milliseconds>(now - motion_started_);
    if (state_.moving() && motion_) {
        // A failed read is fed as no position, which breaks a run at the target; arrival takes two
        // polls in a row there.
        const Verdict verdict =
            motion_->feed(since, code == 0 ? std::optional<int>(status.position) : std::nullopt);
        if (verdict != Verdict::pending) {
            if (verdict == Verdict::arrived) {
                // Everything learned is taken from motion_ now, because finish_motion_locked()
                // destroys it and `plan` refers into it.
                state_.per_slot = motion_->per_slot();
                const MotionPlan &plan = motion_->plan();
                if (plan.from != 0)
                    arrivals_.learn(plan.kind, plan.distance, *motion_->first_seen());
            }
            finish_motion_locked(verdict == Verdict::arrived
                                     ? Result{}
                                     : fail_locked(Failure::timeout, 0, motion_->reason()));
            return;
        }
        // Counted from the command, not from this poll, so that late polls do not add up.
        next_poll_ = motion_started_ + motion_->next_poll(since);
        return;
    }
    // After a failed read, look again soon rather than a whole idle period later.
    next_poll_ = now + (code != 0 ? settings_.moving_poll : settings_.idle_poll);
}

// Returns when it next has work; that time may already have passed, and then it should be called
// again at once. A host without the thread can drive the session by calling this itself.
TimePoint Session::tick() {
    TimePoint next;
    {
        std::lock_guard lock(mutex_);
        const TimePoint now = clock_();
        if (handle_ != nullptr && now >= next_poll_) poll_locked(now);
        if (handle_ == nullptr && wanted_ && now >= next_look_) {
            Result opened = open_locked();
            if (handle_ != nullptr) {
                emit(EventKind::connected, std::move(opened));
            } else {
                next_look_ = now + settings_.reconnect_period;
            }
        }
        // With no wheel open or wanted there is nothing to time, so the hour is just a long sleep
        // that wake() cuts short.
        next = handle_ != nullptr ? next_poll_ : wanted_ ? next_look_ : now + std::chrono::hours(1);
    }
    deliver();
    return next;
}

// ---- The session's thread ----------------------------------------------------------

void Session::wake() {
    {
        std::lock_guard lock(thread_mutex_);
        // A flag as well as a notification: a wake that comes while tick() runs, with nobody
        // waiting, is still seen at the next wait.
        woken_ = true;
    }
    wakeup_.notify_all();
}

void Session::start() {
    std::lock_guard guard(thread_mutex_);
    // A second start while the thread exists does nothing.
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] {
        std::unique_lock lock(thread_mutex_);
        while (!stopping_) {
            // Released during tick(), so that wake() and stop() need not wait for a transfer, and
            // a handler can issue commands, which call wake().
            lock.unlock();
            const TimePoint next = tick();
            lock.lock();
            wakeup_.wait_until(lock, next, [this] { return woken_ || stopping_; });
            woken_ = false;
        }
    });
}

// Not to be called from the handler on the session's own thread, which would then join itself.
void Session::stop() {
    std::thread thread;
    {
        std::lock_guard lock(thread_mutex_);
        stopping_ = true;
        // Moved out under the lock and joined after it, since the thread needs thread_mutex_ to
        // see stopping_. A second stop finds no thread and returns.
        thread = std::move(thread_);
    }
    wakeup_.notify_all();
    if (thread.joinable()) thread.join();
}

}  // namespace tavo::session

// The wheel session: one object per wheel that a long-running host (the INDI driver,
// the Alpaca server) keeps open. It is the one place that
//   - opens a wheel by serial number (or the first one listed) and describes it,
//   - serialises every library call on the wheel's handle,
//   - tracks moves and homes to completion by position, with a time-out learned from
//     the wheel's own motions (motion.hpp),
//   - notices a wheel that stops answering and reopens it when it is listed again,
//   - turns the library's result codes into words,
// and tells its host what happened through events, so that hosts do not poll.
//
// Threads: every member may be called from any thread. Commands (connect, move, home,
// clear_error, set_letter) run their library calls on the caller's thread under the
// session's lock and return once the wheel has answered. The polling that follows a
// command, the idle polling and the reconnection run in tick(), which start() calls
// on the session's own thread; events are delivered there, outside the lock, so an
// event handler may call any member. Different sessions run independently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavo.h"
#include "tavo/motion.hpp"
#include "tavo/words.hpp"

namespace tavo::session {

using TimePoint = std::chrono::steady_clock::time_point;
// The session's clock; tests hand it a clock they move themselves.
using Clock = std::function<TimePoint()>;

struct Settings {
    // UTF-8 serial number of the wheel to open; empty: the first wheel listed. Once a
    // wheel is open, the session reopens only that wheel (by its serial number).
    std::string serial;
    // Wheel letter whose filter names are read, 'A'..'K'. Unset: chosen from the
    // description by choose_letter() (a heuristic; a set letter always wins).
    std::optional<char> letter;
    // While a motion runs the wheel is polled when its arrival is due (motion.hpp): no
    // two slow polls closer than moving_poll (which also reads again after a failed
    // read), and every fast_poll from shortly before the expected arrival, and all the
    // way while nothing is learned (the first motion, after every reopening).
    Milliseconds moving_poll{20};
    Milliseconds fast_poll{2};
    // The poll that confirms a target seen once comes this soon after it.
    Milliseconds confirm_poll{2};
    Milliseconds idle_poll{1000};  // status poll period otherwise
    // A motion not complete by then has failed, until a motion of this wheel has
    // completed; from then on (with learn_timeout) the time-out learned from its
    // motions holds (motion.hpp). A new time-out applies from the next motion.
    Milliseconds motion_timeout{30000};
    bool learn_timeout = true;
    Milliseconds reconnect_period{1000};  // how often a lost wheel is looked for
    // The wheel has gone when transfers have failed lost_after times in a row and the
    // first failure of that run is at least lost_span old: a shorter silence is not a
    // loss (a motion goes on). An answer starts the count again.
    int lost_after = 2;
    Milliseconds lost_span{1000};
};

// What kind of failure a Result reports; hosts map these onto their own errors.
enum class Failure {
    none,
    not_connected,     // no wheel is open
    busy,              // a motion is running; the command was refused, not queued
    invalid_argument,  // refused before any transfer (slot out of range, bad letter)
    not_found,         // no wheel with that serial number is listed
    open_failed,       // the wheel is listed but could not be opened
    library,           // a library call failed at a named step (code < 0)
    wheel,             // the wheel answered with a non-zero result byte (code > 0)
    timeout,           // the motion did not complete within motion_timeout
    disconnected,      // the wheel stopped answering
};

struct Result {
    Failure failure = Failure::none;
    int code = 0;         // the library's code (< 0) or the wheel's result byte (> 0)
    std::string message;  // one line naming the wheel and the step; empty on success
    bool ok() const { return failure == Failure::none; }
    explicit operator bool() const { return ok(); }
};

// Where the session stands with its wheel.
enum class Connection {
    disconnected,  // not open and not looked for (before connect(), after disconnect())
    connected,     // open and described
    lost,          // wanted but not open (it stopped answering, or connect(true) did not
                   // find it): looked for every reconnect_period
};

// What the session knows of the wheel it has (or last had) open.
struct WheelFacts {
    std::string serial;  // UTF-8; empty when the wheel reports none
    bool has_serial = false;
    tavo_description description{};
    char letter = 'A';  // the letter whose filter names were read
    // One entry per slot (filter_count of them); "" where the wheel has no name.
    std::vector<std::string> filter_names;
    int filter_count() const { return description.filter_count; }
    int version_number() const;
    // The name of slot 1..filter_count, or "Filter N" when the wheel has none.
    std::string filter_label(int slot) const;
};

struct Snapshot {
    Connection connection = Connection::disconnected;
    std::optional<WheelFacts> wheel;       // kept while the wheel is lost
    std::optional<tavo_status> status;     // the last status read that was valid
    MotionKind motion = MotionKind::none;  // the motion running now
    int target = 0;                        // its target slot (1 for a home)
    // Counts commands that started a motion; with last_motion, a host can tell
    // whether the motion it started has finished and how.
    std::uint64_t motions_started = 0;
    Result last_motion;                    // outcome of the last motion that finished
    Milliseconds motion_timeout{0};        // the running motion's time-out
    std::optional<Milliseconds> per_slot;  // the slowest per-slot time seen; none yet
    bool moving() const { return motion != MotionKind::none; }
};

enum class EventKind {
    connected,     // opened and described (after connect() or by reconnection)
    disconnected,  // closed by disconnect(), or lost (result says why)
    moving,        // a move or home was accepted by the wheel
    arrived,       // the motion completed at its target
    failed,        // the motion failed (result says why)
    status,        // a poll read a status that differs from the last one
    names,         // the filter names were read again (set_letter())
};

struct Event {
    EventKind kind;
    // Why, for failed and disconnected (ok() for a disconnect() the host asked for);
    // for connected and names, a failure to read the filter names (the wheel works
    // without them); ok() otherwise.
    Result result;
    Snapshot snapshot;  // the session's state right after the event
};
using EventHandler = std::function<void(const Event &)>;

// A wheel as discovery lists it; one entry per wheel, however often HIDAPI lists it.
struct ListedWheel {
    std::string serial;  // UTF-8; empty when none
    bool has_serial = false;
    std::uint16_t vendor_id = 0, product_id = 0;
};
std::vector<ListedWheel> list_wheels();

// The letter used when the settings give none: byte 5 of the description when it is a
// letter A..K with as many names as the wheel has filters (A-E 5, F-H 8, I-K 7), else
// the first letter with that many names, else 'A'. Letters I..K count only on a wheel
// whose version number is above 100, since only such a wheel has their names.
char choose_letter(const tavo_description &description);

class Session {
  public:
    explicit Session(Settings settings, EventHandler on_event = {},
                     Clock clock = std::chrono::steady_clock::now);
    ~Session();  // stops the thread and closes the wheel; no event is delivered
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Opens and describes the wheel now. Once connected, a lost wheel is looked for
    // until disconnect(). With keep_looking, a wheel that is not there now is looked
    // for too (the result then says why it is not connected yet).
    Result connect(bool keep_looking = false);
    // Closes the wheel and stops looking for it. A running motion fails.
    void disconnect();

    // Starts a move to `slot` (1..filter count) or a home; returns once the wheel has
    // accepted or refused it. Completion follows as an arrived or failed event.
    Result move(int slot);
    Result home();
    Result clear_error();
    // Sets the wheel letter (nullopt: choose_letter()) and, when connected, reads its
    // filter names again.
    Result set_letter(std::optional<char> letter);
    // Poll periods and motion time-out; a motion running keeps its time-out.
    void set_timing(Milliseconds moving_poll, Milliseconds idle_poll, Milliseconds motion_timeout);

    Snapshot snapshot() const;
    Settings settings() const;

    // Does what is due now (a status poll, a reconnection attempt), delivers pending
    // events on the calling thread, and returns when something is next due.
    TimePoint tick();

    // Runs tick() on the session's own thread until stop() or destruction.
    void start();
    void stop();

  private:
    void emit(EventKind kind, Result result = {});  // queues an event; needs the lock
    void deliver();                                 // delivers queued events, unlocked
    std::string label_locked() const;
    Result fail_locked(Failure failure, int code, const std::string &what) const;
    Result library_failure_locked(Call call, int code, const std::string &what) const;
    Result open_locked();
    Result describe_locked();
    Result read_names_locked();
    void close_locked();
    bool note_locked(Call call, int code);  // counts failed transfers; true: wheel lost
    void lose_locked(Result why);
    Result refuse_locked() const;
    Result command(Call call, MotionKind kind, int target,
                   const std::function<int()> &call_library);
    Result command_locked(Call call, MotionKind kind, int target, int code);
    void finish_motion_locked(Result outcome);
    void poll_locked(TimePoint now);
    void wake();

    Settings settings_;
    EventHandler on_event_;
    Clock clock_;

    mutable std::mutex mutex_;  // guards everything below, and every library call
    tavo_device *handle_ = nullptr;
    Snapshot state_;
    bool wanted_ = false;      // connect() called and no disconnect() since
    std::string open_serial_;  // the serial number to reopen by
    bool open_has_serial_ = false;
    bool open_known_ = false;  // whether a wheel was opened at least once
    int failed_in_row_ = 0;
    TimePoint first_failure_{};  // of the run of failed transfers counted above
    TimePoint next_poll_{};
    TimePoint next_look_{};
    TimePoint motion_started_{};
    std::optional<Motion> motion_;  // the running motion's judge
    Arrivals arrivals_;             // when this wheel's motions arrive, since it was opened
    std::deque<Event> pending_;

    std::mutex delivery_;  // one delivery at a time, in order
    std::mutex thread_mutex_;
    std::condition_variable wakeup_;
    bool woken_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tavo::session

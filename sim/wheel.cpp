/*
 * Answers HID reports as a filter wheel would, with no thread or timer of its own. The four
 * transfer methods each pass through silent(), which counts the transfer and may fail it. A motion
 * is only a record of where and when a move began; settle() works out from the clock where the
 * wheel is now, so it must run before position_, error_ or motion_ is used to answer the host.
 * send_feature_report() stores the request and its result, and get_feature_report() answers from
 * them on later reads. save_state() and load_state() carry the changing fields, but not the
 * config, through one line of text.
 */
#include "tavosim/wheel.hpp"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace tavosim {
namespace {

constexpr std::uint8_t status_report = 10;
constexpr std::uint8_t description_report = 11;
constexpr std::uint8_t move_report = 20;
constexpr std::uint8_t home_report = 21;
constexpr std::uint8_t name_report = 22;
constexpr std::uint8_t clear_error_report = 2;
constexpr std::uint8_t wheel_name_command = 5;
constexpr std::uint8_t filter_name_command = 3;

// Writes `bytes` over the start of `report`; returns the count written.
int reply(std::span<std::uint8_t> report, std::initializer_list<std::uint8_t> bytes) {
    const std::size_t n = std::min(report.size(), bytes.size());
    std::copy_n(bytes.begin(), n, report.begin());
    return static_cast<int>(n);
}

}  // namespace

Wheel::Wheel(WheelConfig config, Clock clock)
    : config_(std::move(config)), clock_(std::move(clock)) {}

std::string Wheel::wheel_name(char letter) const {
    auto it = config_.wheel_names.find(letter);
    return it != config_.wheel_names.end() ? it->second : std::string("Wheel ") + letter;
}

// `index` counts from 1; 0 or one past the configured list falls back to the default, such as
// "FilterA3".
std::string Wheel::filter_name(char letter, unsigned index) const {
    auto it = config_.filter_names.find(letter);
    if (it != config_.filter_names.end() && index >= 1 && index <= it->second.size()) {
        return it->second[index - 1];
    }
    return std::string("Filter") + letter + std::to_string(index);
}

// Counts as it tests, so it must run once per transfer: with silent_after 3, the fourth call is
// the first to return true. Callers test for an empty buffer first, which therefore is not
// counted.
bool Wheel::silent() {
    ++transfers_;
    return config_.faults.silent_after != 0 && transfers_ > config_.faults.silent_after;
}

unsigned Wheel::slot_count() const {
    return config_.filter_count == 0 ? 1 : config_.filter_count;
}

void Wheel::settle() {
    if (!motion_) return;
    const auto &m = *motion_;
    // A jam stops the wheel one slot into its move.
    const unsigned limit = m.jams ? std::min(1u, m.slots) : m.slots;
    unsigned travelled = limit;
    if (config_.slot_time.count() > 0) {
        const auto elapsed = clock_() - m.start;
        travelled =
            static_cast<unsigned>(std::min<std::int64_t>(limit, elapsed / config_.slot_time));
    }
    // Slots count from 1, the remainder from 0: from 4 on a wheel of 5, two slots on gives (3 + 2)
    // % 5 + 1 = 1.
    position_ = static_cast<std::uint8_t>((m.from - 1 + travelled) % slot_count() + 1);
    if (travelled < limit) return;
    // `m` refers into motion_, so it has to be read before the reset.
    if (m.jams) error_ = true;
    motion_.reset();
}

void Wheel::start_motion(std::uint8_t target, bool jams) {
    const unsigned n = slot_count();
    Motion m;
    m.from = position_;
    m.to = target;
    // Adding n first keeps the unsigned difference from wrapping: from 4 to 2 of 5 is (2 + 5 - 4)
    // % 5 = 3 slots, by way of 5 and 1. A move to the present slot is 0 slots long.
    m.slots = (target + n - position_) % n;
    m.jams = jams;
    m.start = clock_();
    motion_ = m;
    // Ends a move of no length or no slot time right here, and raises its jam if it has one,
    // before the host can see it travelling.
    settle();
}

int Wheel::get_input_report(std::span<std::uint8_t> report) {
    if (report.empty() || silent()) return -1;
    std::fill(report.begin() + 1, report.end(), 0);
    switch (report[0]) {
        case status_report:
            fill_status(report);
            break;
        case description_report:
            fill_description(report);
            break;
        default:
            return -1;
    }
    return static_cast<int>(std::min<std::size_t>(report.size(), 8));
}

void Wheel::fill_status(std::span<std::uint8_t> report) {
    settle();
    // Read after settle(): a wheel stopped by a jam reports the slot it stands at, not the one it
    // was sent to.
    const std::uint8_t target = motion_ ? motion_->to : position_;
    auto flag = [](bool on) -> std::uint8_t { return on ? 0xFF : 0x00; };
    reply(report, {status_report, flag(motion_.has_value()), flag(error_), flag(homed_), position_,
                   target});
}

void Wheel::fill_description(std::span<std::uint8_t> report) const {
    reply(report, {description_report, config_.version_major, config_.version_minor,
                   config_.version_revision, config_.filter_count, config_.byte5, config_.byte6});
}

int Wheel::send_feature_report(std::span<const std::uint8_t> report) {
    if (report.empty() || silent()) return -1;
    const std::uint8_t number = report[0];
    if (number != move_report && number != home_report && number != name_report) return -1;
    last_request_.assign(report.begin(), report.end());
    // Makes bytes 1 to 3 readable here and in get_feature_report() however short the request was.
    last_request_.resize(14, 0);
    reads_since_request_ = 0;
    if (number == name_report) return static_cast<int>(report.size());

    // A move whose time is up has to end first, or the next one would be refused as busy.
    settle();
    if (error_) {
        last_result_ = in_error;
    } else if (motion_) {
        last_result_ = busy;
    } else if (number == home_report) {
        homed_ = true;
        start_motion(1, false);
        last_result_ = accepted;
    } else {
        const std::uint8_t target = last_request_[1];
        if (target == 0 || target > config_.filter_count) {
            last_result_ = no_such_slot;
        } else {
            // Refused moves are not counted, so jam_on_move 1 strikes the first accepted one. With
            // jam_from_move 3, moves 1 and 2 pass and 3 onwards jam.
            ++moves_;
            const Faults &faults = config_.faults;
            const bool jams = (faults.jam_on_move != 0 && moves_ == faults.jam_on_move) ||
                              (faults.jam_from_move != 0 && moves_ >= faults.jam_from_move);
            start_motion(target, jams);
            last_result_ = accepted;
        }
    }
    return static_cast<int>(report.size());
}

int Wheel::get_feature_report(std::span<std::uint8_t> report) {
    if (report.empty() || silent()) return -1;
    const std::uint8_t number = report[0];
    if (number != move_report && number != home_report && number != name_report) return -1;
    std::fill(report.begin() + 1, report.end(), 0);
    const bool answers_request = !last_request_.empty() && last_request_[0] == number;
    const unsigned read = answers_request ? ++reads_since_request_ : 0;

    if (number == name_report) {
        if (!answers_request) return reply(report, {name_report});
        const std::uint8_t command = last_request_[1];
        const std::uint8_t letter = last_request_[2];
        const std::uint8_t index = last_request_[3];
        // An unknown command leaves the name empty, so its bytes stay zero.
        std::string name;
        if (command == wheel_name_command) name = wheel_name(static_cast<char>(letter));
        if (command == filter_name_command) name = filter_name(static_cast<char>(letter), index);
        reply(report, {name_report, command, 0, letter, index, 0});
        if (report.size() > 6) {
            std::memcpy(report.data() + 6, name.data(),
                        std::min(name.size(), std::min<std::size_t>(8, report.size() - 6)));
        }
        return static_cast<int>(std::min<std::size_t>(report.size(), 14));
    }
    // Home and move: the first read back acknowledges, later ones give the result.
    const std::uint8_t ack = config_.faults.bad_acknowledge ? 0x00 : 0xFF;
    // After a move refused as busy, the first read gives 0xFF and the second 1. Without a matching
    // request `read` is 0 and the last result is given.
    reply(report, {number, read == 1 ? ack : last_result_});
    return static_cast<int>(std::min<std::size_t>(report.size(), 14));
}

int Wheel::write_output(std::span<const std::uint8_t> report) {
    if (report.empty() || silent()) return -1;
    if (report[0] != clear_error_report) return -1;
    // Lets a jam that is already due raise its error before the clearing; otherwise the next
    // settle() would raise it afterwards. A move still under way goes on.
    settle();
    error_ = false;
    return static_cast<int>(report.size());
}

namespace {
// load_state() refuses text with another tag, so a change to the fields or their order needs a new
// one.
constexpr const char *state_tag = "tavo-sim-wheel-state-2";
}

std::string Wheel::save_state() const {
    std::ostringstream out;
    out << state_tag << ' ' << transfers_ << ' ' << moves_ << ' ' << int(position_) << ' ' << homed_
        << ' ' << error_ << ' ' << int(last_result_) << ' ' << reads_since_request_ << ' '
        << motion_.has_value();
    if (motion_) {
        out << ' ' << int(motion_->from) << ' ' << int(motion_->to) << ' ' << motion_->slots << ' '
            << motion_->jams << ' ' << motion_->start.time_since_epoch().count();
    }
    out << ' ' << last_request_.size();
    for (auto b : last_request_) out << ' ' << int(b);
    return out.str();
}

// Reads into locals and assigns only after the last check, which is what leaves the wheel
// unchanged on failure.
bool Wheel::load_state(const std::string &text) {
    std::istringstream in(text);
    std::string tag;
    unsigned transfers = 0, moves = 0, reads = 0, position = 0, result = 0;
    bool homed = false, error = false, has_motion = false;
    in >> tag >> transfers >> moves >> position >> homed >> error >> result >> reads >> has_motion;
    if (!in || tag != state_tag || position > 255 || result > 255) return false;
    std::optional<Motion> motion;
    if (has_motion) {
        Motion m;
        unsigned from = 0, to = 0;
        std::chrono::steady_clock::rep start = 0;
        in >> from >> to >> m.slots >> m.jams >> start;
        if (!in || from > 255 || to > 255) return false;
        m.from = static_cast<std::uint8_t>(from);
        m.to = static_cast<std::uint8_t>(to);
        m.start = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(start));
        motion = m;
    }
    std::size_t length = 0;
    in >> length;
    // Checked before the length sizes the vector; send_feature_report() stores 14 bytes.
    if (!in || length > 64) return false;
    std::vector<std::uint8_t> request(length);
    for (auto &b : request) {
        unsigned v = 256;
        in >> v;
        if (!in || v > 255) return false;
        b = static_cast<std::uint8_t>(v);
    }
    transfers_ = transfers;
    moves_ = moves;
    position_ = static_cast<std::uint8_t>(position);
    homed_ = homed;
    error_ = error;
    last_result_ = static_cast<std::uint8_t>(result);
    reads_since_request_ = reads;
    motion_ = motion;
    last_request_ = std::move(request);
    return true;
}

}  // namespace tavosim

#include "tavo_wheel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <indicontroller.h>
#include <indidevapi.h>
#include <indilogger.h>

#include "tavo.h"

namespace tavo::indi {

using session::Event;
using session::EventKind;
using session::Milliseconds;
using session::Result;
using session::Session;
using session::Settings;
using session::Snapshot;

namespace {

const char *const wheel_tab = "TAVO";
// The names a client set, in the config only (not a property clients see).
const char *const names_property = "TAVO_NAMES";
const char *const names_element = "NAMES";
// Room for every override, each byte written %XX at worst.
constexpr std::size_t names_text_bytes = NameOverrides::max_entries * 3 * 160;
// An earlier release's names not yet turned into overrides: the serial number and letter
// they were written for, in the config only (beside FILTER_NAME).
const char *const earlier_property = "TAVO_EARLIER_NAMES";
const char *const clears_first = "The next move or home clears the wheel's error first.";

// The slot of "FILTER_SLOT_NAME_<n>"; 0 for anything else.
int slot_of(const char *element) {
    constexpr std::string_view prefix = "FILTER_SLOT_NAME_";
    if (element == nullptr || std::string_view(element).substr(0, prefix.size()) != prefix)
        return 0;
    char *end = nullptr;
    const long slot = std::strtol(element + prefix.size(), &end, 10);
    return *end == '\0' && slot >= 1 && slot <= 255 ? static_cast<int>(slot) : 0;
}

// Slot names are sent as "FILTER_SLOT_NAME_<n>", as every INDI filter wheel does.
std::string slot_name(int slot) {
    return "FILTER_SLOT_NAME_" + std::to_string(slot);
}

std::string byte5_words(unsigned char value) {
    char text[16];
    if (value >= 0x21 && value <= 0x7E)
        std::snprintf(text, sizeof text, "%u (%c)", value, value);
    else
        std::snprintf(text, sizeof text, "%u", value);
    return text;
}

bool same(const char *a, const char *b) {
    return a != nullptr && b != nullptr && !std::strcmp(a, b);
}

// One element of a text in the config file; nullopt when the file has none.
std::optional<std::string> config_text(const char *device, const char *property,
                                       const char *element, std::size_t bytes = 256) {
    std::vector<char> text(bytes + 1, '\0');
    if (IUGetConfigText(device, property, element, text.data(), static_cast<int>(bytes)) != 0)
        return std::nullopt;
    text.back() = '\0';
    return std::string(text.data());
}

// "A".."K" as a letter; anything else ("AUTO") as none.
std::optional<char> letter_of(const std::string &text) {
    if (text.size() == 1 && text[0] >= 'A' && text[0] <= 'K') return text[0];
    return std::nullopt;
}

// A text vector of the config only (no client sees it), written as INDI writes its own.
void save_config_text(FILE *fp, const char *device, const char *property,
                      const std::vector<std::pair<std::string, std::string>> &elements) {
    std::vector<IText> texts(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i)
        IUFillText(&texts[i], elements[i].first.c_str(), "", elements[i].second.c_str());
    ITextVectorProperty vector{};
    IUFillTextVector(&vector, texts.data(), static_cast<int>(texts.size()), device, property, "",
                     wheel_tab, IP_RW, 0, IPS_IDLE);
    IUSaveConfigText(fp, &vector);
    for (IText &text : texts) std::free(text.text);
}

}  // namespace

// ---- The mailbox between the session thread and INDI's event loop -------------------

EventMailbox::EventMailbox() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("indi_tavo_wheel: pipe2");
        std::exit(1);
    }
}

EventMailbox::~EventMailbox() {
    for (int fd : fds_)
        if (fd >= 0) close(fd);
}

void EventMailbox::post(std::uint64_t generation, const Event &event) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(generation, event);
    }
    const char byte = 1;
    // A full pipe already wakes the loop, which then takes every queued event.
    while (write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

std::deque<std::pair<std::uint64_t, Event>> EventMailbox::take() {
    char buffer[256];
    while (read(fds_[0], buffer, sizeof buffer) > 0) {
    }
    std::deque<std::pair<std::uint64_t, Event>> events;
    std::lock_guard lock(mutex_);
    events.swap(queue_);
    return events;
}

// ---- The driver ------------------------------------------------------------------------

TavoWheel::TavoWheel() {
    setVersion(TAVO_VERSION_MAJOR, TAVO_VERSION_MINOR);
    setFilterConnection(CONNECTION_NONE);
}

TavoWheel::~TavoWheel() {
    // indiserver ends a driver with exit(): this runs, Disconnect() does not.
    ++generation_;
    session_.reset();
}

bool TavoWheel::initProperties() {
    FilterWheel::initProperties();

    // Labels fit the columns of a client's control panel: at most 12 characters.
    IUFillText(&SerialT[0], "SERIAL", "Serial", "");
    IUFillTextVector(&SerialTP, SerialT, 1, getDeviceName(), "TAVO_SERIAL", "Serial", wheel_tab,
                     IP_RW, 0, IPS_IDLE);

    IUFillSwitch(&LetterS[0], "AUTO", "Auto", ISS_ON);
    static const char *const letters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"};
    for (int i = 0; i < 11; ++i) IUFillSwitch(&LetterS[i + 1], letters[i], letters[i], ISS_OFF);
    IUFillSwitchVector(&LetterSP, LetterS, 12, getDeviceName(), "TAVO_LETTER", "Letter", wheel_tab,
                       IP_RW, ISR_1OFMANY, 0, IPS_IDLE);

    IUFillNumber(&TimingN[0], "MOTION_TIMEOUT_MS", "Time-out ms", "%.0f", 100, 600000, 100, 30000);
    IUFillNumber(&TimingN[1], "MOVING_POLL_MS", "Moving poll", "%.0f", 10, 5000, 10, 20);
    IUFillNumberVector(&TimingNP, TimingN, 2, getDeviceName(), "TAVO_TIMING", "Timing", wheel_tab,
                       IP_RW, 0, IPS_IDLE);

    IUFillSwitch(&RetryS[0], "INDI_ENABLED", "On", ISS_ON);
    IUFillSwitch(&RetryS[1], "INDI_DISABLED", "Off", ISS_OFF);
    IUFillSwitchVector(&RetrySP, RetryS, 2, getDeviceName(), "TAVO_JAM_RETRY", "Jam retry",
                       wheel_tab, IP_RW, ISR_1OFMANY, 0, IPS_IDLE);

    IUFillSwitch(&HomeS[0], "HOME", "Home", ISS_OFF);
    IUFillSwitchVector(&HomeSP, HomeS, 1, getDeviceName(), "TAVO_HOME", "Home", wheel_tab, IP_RW,
                       ISR_ATMOST1, 0, IPS_IDLE);
    IUFillSwitch(&ClearS[0], "CLEAR", "Clear", ISS_OFF);
    IUFillSwitchVector(&ClearSP, ClearS, 1, getDeviceName(), "TAVO_CLEAR_ERROR", "Clear error",
                       wheel_tab, IP_RW, ISR_ATMOST1, 0, IPS_IDLE);

    IUFillText(&InfoT[0], "SERIAL", "Serial", "");
    IUFillText(&InfoT[1], "VERSION", "Version", "");
    IUFillText(&InfoT[2], "VERSION_NUMBER", "Version no.", "");
    IUFillText(&InfoT[3], "FILTER_COUNT", "Filters", "");
    IUFillText(&InfoT[4], "BYTE5", "Byte 5", "");
    IUFillText(&InfoT[5], "BYTE6", "Byte 6", "");
    IUFillText(&InfoT[6], "LETTER", "Names of", "");
    IUFillTextVector(&InfoTP, InfoT, 7, getDeviceName(), "TAVO_INFO", "Wheel", wheel_tab, IP_RO, 0,
                     IPS_IDLE);

    IUFillNumber(&StatusN[0], "POSITION", "Position", "%.0f", 0, 255, 0, 0);
    IUFillNumber(&StatusN[1], "FLAG_1", "Flag 1", "%.0f", 0, 1, 0, 0);
    IUFillNumber(&StatusN[2], "FLAG_2", "Flag 2", "%.0f", 0, 1, 0, 0);
    IUFillNumber(&StatusN[3], "FLAG_3", "Flag 3", "%.0f", 0, 1, 0, 0);
    IUFillNumber(&StatusN[4], "BYTE5", "Byte 5", "%.0f", 0, 255, 0, 0);
    IUFillNumberVector(&StatusNP, StatusN, 5, getDeviceName(), "TAVO_STATUS", "Status", wheel_tab,
                       IP_RO, 0, IPS_IDLE);

    addDebugControl();
    addPollPeriodControl();
    setDefaultPollingPeriod(1000);
    setDriverInterface(FILTER_INTERFACE);

    // FilterInterface has read FILTER_NAME from the config, as an earlier release saved
    // it (every slot's name), for the serial number and letter saved beside it (or, once
    // this release saved them, those in TAVO_EARLIER_NAMES); the overrides are TAVO_NAMES.
    // Only this read takes them: FILTER_NAME in a config loaded later is left alone.
    earlier_names_.reset();
    if (names_defined()) {
        EarlierNames earlier;
        for (int i = 0; i < name_count(); ++i) earlier.names.push_back(name_text(i));
        const char *const dev = getDeviceName();
        if (const auto kept = config_text(dev, earlier_property, "LETTER")) {
            earlier.serial = config_text(dev, earlier_property, "SERIAL").value_or("");
            earlier.letter = letter_of(*kept);
        } else {
            earlier.serial = config_text(dev, "TAVO_SERIAL", "SERIAL").value_or("");
            char letter[MAXINDINAME] = "";
            if (IUGetConfigOnSwitchName(dev, "TAVO_LETTER", letter, sizeof letter) == 0)
                earlier.letter = letter_of(letter);
        }
        if (std::any_of(earlier.names.begin(), earlier.names.end(),
                        [](const std::string &name) { return !name.empty(); }))
            earlier_names_ = std::move(earlier);
    }
    std::vector<char> saved(names_text_bytes, '\0');
    if (IUGetConfigText(getDeviceName(), names_property, names_element, saved.data(),
                        static_cast<int>(saved.size() - 1)) == 0) {
        saved.back() = '\0';
        names_ = NameOverrides::decode(saved.data());
    }

    if (mailbox_callback_ < 0)
        mailbox_callback_ = IEAddCallback(mailbox_.read_fd(), &TavoWheel::on_mailbox, this);
    return true;
}

void TavoWheel::ISGetProperties(const char *dev) {
    FilterWheel::ISGetProperties(dev);
    if ((dev != nullptr && !is_own(dev)) || settings_defined_) return;
    // Once: the base sends every property defined so far to each later client.
    settings_defined_ = true;
    defineProperty(&SerialTP);
    defineProperty(&LetterSP);
    defineProperty(&TimingNP);
    defineProperty(&RetrySP);
    loadConfig(true, SerialTP.name);
    loadConfig(true, LetterSP.name);
    loadConfig(true, TimingNP.name);
    loadConfig(true, RetrySP.name);
}

bool TavoWheel::updateProperties() {
    if (isConnected()) {
        GetFilterNames();  // the wheel's names (or a client's), before the base defines them
        FilterWheel::updateProperties();
        defineProperty(&HomeSP);
        defineProperty(&ClearSP);
        defineProperty(&InfoTP);
        defineProperty(&StatusNP);
        status_unsent_ = false;  // the definition carries it
    } else {
        FilterWheel::updateProperties();
        deleteProperty(HomeSP.name);
        deleteProperty(ClearSP.name);
        deleteProperty(InfoTP.name);
        deleteProperty(StatusNP.name);
    }
    return true;
}

bool TavoWheel::is_own(const char *dev) const {
    return same(dev, getDeviceName());
}

std::optional<char> TavoWheel::chosen_letter() const {
    const int on = IUFindOnSwitchIndex(&LetterSP);
    if (on <= 0) return std::nullopt;
    return static_cast<char>('A' + on - 1);
}

Settings TavoWheel::settings_from_properties() const {
    Settings settings;
    settings.serial = SerialT[0].text ? SerialT[0].text : "";
    settings.letter = chosen_letter();
    settings.motion_timeout = Milliseconds(static_cast<long>(TimingN[0].value));
    settings.moving_poll = Milliseconds(static_cast<long>(TimingN[1].value));
    settings.idle_poll = Milliseconds(getCurrentPollingPeriod());
    return settings;
}

void TavoWheel::apply_timing() {
    if (!session_) return;
    const Settings settings = settings_from_properties();
    session_->set_timing(settings.moving_poll, settings.idle_poll, settings.motion_timeout);
}

// ---- Connection: the session ---------------------------------------------------------

bool TavoWheel::Connect() {
    const std::uint64_t generation = ++generation_;
    const Settings settings = settings_from_properties();
    auto session = std::make_unique<Session>(
        settings, [this, generation](const Event &event) { mailbox_.post(generation, event); });
    const Result result = session->connect();
    if (!result) {
        LOGF_ERROR("%s", result.message.c_str());
        return false;
    }
    const Snapshot snapshot = session->snapshot();
    if (!snapshot.wheel) {
        LOG_ERROR("The wheel was opened but not described.");
        return false;
    }
    session_ = std::move(session);
    lost_ = false;
    motion_ = Motion::none;
    take_wheel(snapshot);
    session_->start();

    const auto &d = wheel_->description;
    LOGF_INFO("Connected to wheel %s: version %d.%d.%d, %d filters, names of letter %c.",
              wheel_->has_serial ? wheel_->serial.c_str() : "(no serial number)", d.version_major,
              d.version_minor, d.version_revision, wheel_->filter_count(), wheel_->letter);
    return true;
}

// The wheel as the session describes it, before the properties are defined: the slot's
// range is the wheel's filter count (FILTER_SLOT is defined after Connect() returns).
void TavoWheel::take_wheel(const Snapshot &snapshot) {
    wheel_ = snapshot.wheel;
    const int count = wheel_->filter_count();
    set_slot_range(1, count);
    const int position = snapshot.status ? snapshot.status->position : 0;
    CurrentFilter = position >= 1 && position <= count ? position : 1;
    set_slot_value(CurrentFilter);
    set_slot_state(IPS_OK);
    show_wheel(snapshot);
    show_status(snapshot, false);
}

// A wheel that stopped answering shows as disconnected, as at a disconnect, while the
// session goes on looking for it.
// A motion under way is kept: it goes on when the wheel is back (resume_motion()).
void TavoWheel::lose(const Event &event) {
    lost_ = true;
    // The session's words, without its own "looking for it again": said below, once.
    std::string why =
        event.result.message.empty() ? "the wheel stopped answering" : event.result.message;
    constexpr std::string_view looking = "; looking for it again";
    if (why.size() > looking.size() && why.ends_with(looking))
        why.resize(why.size() - looking.size());
    why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
    std::string then;
    if (motion_ == Motion::home) then = ", and then homes it";
    if (motion_ == Motion::move)
        then = ", and then moves it on to slot " + std::to_string(TargetFilter);
    LOGF_ERROR(
        "%s. It was connected; the driver is looking for it, connects by itself when it "
        "answers%s.",
        why.c_str(), then.c_str());
    setConnected(false, IPS_ALERT);
    updateProperties();
}

// Back: connected by itself, the properties defined again with the wheel's current
// filter count and names.
void TavoWheel::come_back(const Event &event) {
    if (!event.snapshot.wheel) return;
    take_wheel(event.snapshot);
    lost_ = false;
    if (motion_ != Motion::none) {  // shown under way until resume_motion() ends it
        set_slot_state(IPS_BUSY);
        if (motion_ == Motion::home) {
            HomeS[0].s = ISS_ON;
            HomeSP.s = IPS_BUSY;
        }
    }
    setConnected(true, IPS_OK);
    updateProperties();
    LOGF_INFO("Wheel %s answers again: connected, %d filters.",
              wheel_->has_serial ? wheel_->serial.c_str() : "(no serial number)",
              wheel_->filter_count());
    resume_motion(event.snapshot);
}

// The motion that the loss interrupted ends now: at once when the wheel stands at the
// target, else after the target is commanded again. Either way with an update of
// FILTER_SLOT (clients such as Ekos finish a filter change only on one).
void TavoWheel::resume_motion(const Snapshot &snapshot) {
    if (motion_ == Motion::none) return;
    const int position = snapshot.status ? snapshot.status->position : 0;
    if (position == TargetFilter && position >= 1) {
        end_motion(true, "");
        return;
    }
    LOGF_INFO("The wheel is at slot %d: %s again.", position,
              motion_ == Motion::home
                  ? "homing it"
                  : ("moving it to slot " + std::to_string(TargetFilter)).c_str());
    const Result result = start_motion();
    if (!result) end_motion(false, result.message + " (after the wheel came back)");
}

// While the wheel is looked for, Connect gets a message (the session is already there)
// and Disconnect stops looking. True when the request was handled here.
bool TavoWheel::refuse_connect_while_looking(ISState *states, char *names[], int n) {
    const char *on = IUFindOnSwitchName(states, names, n);
    if (same(on, "DISCONNECT")) {
        Disconnect();
        setConnected(false, IPS_IDLE);
        LOG_INFO("No longer looking for the wheel.");
        return true;
    }
    if (!same(on, "CONNECT")) return false;
    LOG_WARN(
        "The wheel is not answering; the driver is looking for it and connects by itself "
        "when it answers (Disconnect stops looking).");
    setConnected(false, IPS_ALERT);
    return true;
}

bool TavoWheel::Disconnect() {
    ++generation_;  // events still queued from this session are dropped
    if (session_) {
        session_->disconnect();
        session_.reset();
    }
    motion_ = Motion::none;
    lost_ = false;
    return true;
}

// ---- Motions -----------------------------------------------------------------------------

int TavoWheel::QueryFilter() {
    return CurrentFilter;
}

bool TavoWheel::SelectFilter(int slot) {
    if (!session_) {
        LOG_ERROR("No wheel is connected.");
        return false;
    }
    motion_ = Motion::move;
    TargetFilter = slot;
    retried_ = false;
    const Result result = start_motion();
    if (!result) {
        motion_ = Motion::none;
        LOGF_ERROR("%s.%s%s", result.message.c_str(), clear_first_ ? " " : "",
                   clear_first_ ? clears_first : "");
        return false;
    }
    return true;  // Busy until the session reports arrival or failure
}

bool TavoWheel::retry_on() const {
    return RetryS[0].s == ISS_ON;
}

Result TavoWheel::command_motion() {
    return motion_ == Motion::home ? session_->home() : session_->move(TargetFilter);
}

// Commands motion_ to TargetFilter, clearing the wheel's error first where the last motion
// left one. A wheel that refuses with its own code holds an error: with the retry on, it
// is cleared and the command sent once more.
Result TavoWheel::start_motion() {
    Result result = clear_after_failure();
    if (result) result = command_motion();
    if (result || result.failure != session::Failure::wheel) return result;
    clear_first_ = true;
    if (!retry_on() || retried_) return result;
    retried_ = true;
    first_attempt_ = result.message;
    LOGF_WARN("%s. Clearing the wheel's error and trying once more.", result.message.c_str());
    result = clear_after_failure();
    if (result) result = command_motion();
    if (!result && result.failure == session::Failure::wheel) clear_first_ = true;
    if (!result) result.message = first_attempt_ + "; tried once more: " + result.message;
    return result;
}

// After a failed motion the wheel may hold an error that refuses the next command: it is
// cleared first, so that a client without a Clear button can go on.
Result TavoWheel::clear_after_failure() {
    if (!clear_first_) return {};
    Result result = session_->clear_error();
    if (result) {
        clear_first_ = false;
        LOG_INFO("Cleared the wheel's error left by the failed motion.");
    }
    return result;
}

void TavoWheel::finish_motion(const Event &event) {
    if (motion_ == Motion::none) return;
    if (event.kind == EventKind::arrived) {
        end_motion(true, "");
        return;
    }
    // Lost on the way: the motion goes on when the wheel is back (lose()).
    if (event.result.failure == session::Failure::disconnected) return;
    clear_first_ = true;  // the wheel may hold an error now
    std::string why = event.result.message.empty() ? "The motion failed" : event.result.message;
    const Snapshot &snapshot = event.snapshot;
    if (snapshot.status && snapshot.status->position >= 1 &&
        snapshot.status->position <= slot_max()) {
        CurrentFilter = snapshot.status->position;
        set_slot_value(CurrentFilter);
    }
    if (retry_on() && !retried_) {
        retried_ = true;
        first_attempt_ = why;
        LOGF_WARN("%s. Clearing the wheel's error and trying once more.", why.c_str());
        const Result again = start_motion();
        if (again) return;  // Busy until the second attempt ends
        why = again.message;
    }
    if (retried_) why = first_attempt_ + "; tried once more: " + why;
    end_motion(false, why);
}

// Ends the motion: Ok at the target, or Alert saying why.
void TavoWheel::end_motion(bool arrived, const std::string &why) {
    const Motion motion = std::exchange(motion_, Motion::none);
    if (motion == Motion::home) {
        HomeS[0].s = ISS_OFF;
        HomeSP.s = arrived ? IPS_OK : IPS_ALERT;
        IDSetSwitch(&HomeSP, nullptr);
    }
    if (arrived) {
        CurrentFilter = TargetFilter;
        SelectFilterDone(TargetFilter);
        return;
    }
    LOGF_ERROR("%s.%s%s", why.c_str(), clear_first_ ? " " : "", clear_first_ ? clears_first : "");
    set_slot_state(IPS_ALERT);
    send_slot();
}

// ---- Names: the wheel's, unless a client set its own -----------------------------------

std::string TavoWheel::own_name(int slot) const {
    return wheel_->filter_label(slot);
}

std::string TavoWheel::shown_name(int slot) const {
    return names_.shown(wheel_->serial, wheel_->letter, slot, own_name(slot));
}

// An earlier release's FILTER_NAME (every slot's name) becomes overrides of only the
// slots whose name differs from the wheel's, once: judged against the names of the letter
// it was written for, on the wheel it was written for. Until that wheel shows that letter
// it waits (another wheel or letter shows its own names).
void TavoWheel::adopt_earlier_names() {
    if (!earlier_names_ || !wheel_) return;
    const EarlierNames &earlier = *earlier_names_;
    const char letter = earlier.letter.value_or(session::choose_letter(wheel_->description));
    if ((!earlier.serial.empty() && earlier.serial != wheel_->serial) || wheel_->letter != letter)
        return;
    const int count = std::min<int>(wheel_->filter_count(), static_cast<int>(earlier.names.size()));
    for (int slot = 1; slot <= count; ++slot) {
        const std::string &name = earlier.names[slot - 1];
        const std::string own = own_name(slot);
        if (name.empty() || name == own) continue;
        names_.set(wheel_->serial, letter, slot, name, own);
    }
    earlier_names_.reset();
}

bool TavoWheel::GetFilterNames() {
    if (!wheel_) return false;
    adopt_earlier_names();
    std::vector<NameElement> elements;
    for (int slot = 1; slot <= wheel_->filter_count(); ++slot)
        elements.push_back({slot_name(slot), "Filter #" + std::to_string(slot), shown_name(slot)});
    fill_names(elements);
    return true;
}

void TavoWheel::show_names() {
    if (wheel_) adopt_earlier_names();  // another letter may be the one they were for
    if (!wheel_ || !names_defined() || name_count() != wheel_->filter_count()) return;
    for (int i = 0; i < name_count(); ++i) set_name_text(i, shown_name(i + 1));
    if (isConnected()) send_names();
}

// FILTER_NAME from a client. The library cannot write names to the wheel: a name that
// differs from the wheel's is kept as an override of this wheel's slot under the letter
// in use; an empty name or the wheel's own removes it.
void TavoWheel::rename(char *texts[], char *names[], int n) {
    if (!wheel_ || !isConnected()) {  // FILTER_NAME is defined only while connected
        LOG_WARN("Filter names are kept for a connected wheel: connect it first.");
        return;
    }
    const NameOverrides before = names_;
    bool refused = false;
    for (int i = 0; i < n; ++i) {
        const int slot = slot_of(names[i]);
        if (slot == 0 || slot > wheel_->filter_count()) continue;
        refused |= !names_.set(wheel_->serial, wheel_->letter, slot, texts[i] ? texts[i] : "",
                               own_name(slot));
    }
    if (refused)
        LOGF_ERROR("A filter name is at most %zu bytes, and at most %zu names are kept.",
                   NameOverrides::max_name_bytes, NameOverrides::max_entries);
    set_names_state(refused ? IPS_ALERT : IPS_OK);
    show_names();
    if (!(names_ == before) && !loading_config_) saveConfig(true);
}

bool TavoWheel::SetFilterNames() {
    return saveConfig(true);  // FILTER_NAME is handled in rename()
}

bool TavoWheel::saveConfigItems(FILE *fp) {
    DefaultDevice::saveConfigItems(fp);
    if (controller != nullptr) controller->saveConfigItems(fp);
    IUSaveConfigText(fp, &SerialTP);
    IUSaveConfigSwitch(fp, &LetterSP);
    IUSaveConfigNumber(fp, &TimingNP);
    IUSaveConfigSwitch(fp, &RetrySP);
    // An earlier release's names not yet turned into overrides stay as they were, with
    // the wheel and letter they were written for (the settings above may be others now).
    if (earlier_names_) {
        std::vector<std::pair<std::string, std::string>> names;
        for (std::size_t i = 0; i < earlier_names_->names.size(); ++i)
            names.emplace_back(slot_name(static_cast<int>(i) + 1), earlier_names_->names[i]);
        save_config_text(fp, getDeviceName(), "FILTER_NAME", names);
        const auto letter = earlier_names_->letter;
        save_config_text(fp, getDeviceName(), earlier_property,
                         {{"SERIAL", earlier_names_->serial},
                          {"LETTER", letter ? std::string(1, *letter) : "AUTO"}});
    }
    if (names_.size() > 0)
        save_config_text(fp, getDeviceName(), names_property, {{names_element, names_.encode()}});
    return true;
}

// Loading the config sets properties as a client would; it neither saves the config
// again nor says anything.
bool TavoWheel::loadConfig(bool silent, const char *property) {
    loading_config_ = true;
    const bool loaded = FilterWheel::loadConfig(silent, property);
    loading_config_ = false;
    return loaded;
}

bool TavoWheel::purgeConfig() {
    const bool purged = FilterWheel::purgeConfig();
    names_.clear();
    earlier_names_.reset();
    show_names();
    return purged;
}

// ---- What the wheel says ---------------------------------------------------------------

void TavoWheel::show_wheel(const Snapshot &snapshot) {
    if (!snapshot.wheel) return;
    const auto &wheel = *snapshot.wheel;
    const auto &d = wheel.description;
    char version[48];
    std::snprintf(version, sizeof version, "%d.%d.%d", d.version_major, d.version_minor,
                  d.version_revision);
    IUSaveText(&InfoT[0], wheel.has_serial ? wheel.serial.c_str() : "");
    IUSaveText(&InfoT[1], version);
    IUSaveText(&InfoT[2], std::to_string(wheel.version_number()).c_str());
    IUSaveText(&InfoT[3], std::to_string(wheel.filter_count()).c_str());
    IUSaveText(&InfoT[4], byte5_words(d.byte5_char).c_str());
    IUSaveText(&InfoT[5], std::to_string(d.byte6_value).c_str());
    const char letter[2] = {wheel.letter, 0};
    IUSaveText(&InfoT[6], letter);
    InfoTP.s = IPS_OK;
}

void TavoWheel::show_status(const Snapshot &snapshot, bool send) {
    if (!snapshot.status) return;
    const tavo_status &status = *snapshot.status;
    const double values[5] = {double(status.position), double(status.flag_1), double(status.flag_2),
                              double(status.flag_3), double(status.byte5_value)};
    // Clients hear of a status only when a value changed since they last did.
    status_unsent_ |= StatusNP.s != IPS_OK;
    for (int i = 0; i < 5; ++i) {
        status_unsent_ |= StatusN[i].value != values[i];
        StatusN[i].value = values[i];
    }
    StatusNP.s = IPS_OK;
    if (send && status_unsent_ && isConnected()) {
        IDSetNumber(&StatusNP, nullptr);
        status_unsent_ = false;
    }
}

void TavoWheel::on_mailbox(int, void *self) {
    auto *wheel = static_cast<TavoWheel *>(self);
    for (const auto &[generation, event] : wheel->mailbox_.take())
        if (generation == wheel->generation_ && wheel->session_) wheel->handle(event);
}

void TavoWheel::handle(const Event &event) {
    const Snapshot &snapshot = event.snapshot;
    switch (event.kind) {
        case EventKind::connected:
            if (lost_) {
                come_back(event);
                break;
            }
            if (snapshot.wheel) wheel_ = snapshot.wheel;
            show_wheel(snapshot);
            IDSetText(&InfoTP, nullptr);
            show_status(snapshot, true);
            break;
        case EventKind::disconnected:
            if (!lost_ && isConnected()) lose(event);
            break;
        // While a motion runs FILTER_SLOT is Busy; the status it passes through is sent
        // once the motion ends.
        case EventKind::moving:
            show_status(snapshot, false);
            break;
        case EventKind::arrived:
        case EventKind::failed:
            finish_motion(event);
            show_status(snapshot, motion_ == Motion::none);
            break;
        case EventKind::status:
            show_status(snapshot, motion_ == Motion::none);
            // Idle, a changed position is shown at once (a motion shows it on arrival).
            if (motion_ == Motion::none && slot_state() != IPS_BUSY && snapshot.status &&
                snapshot.status->position >= 1 && snapshot.status->position <= slot_max() &&
                snapshot.status->position != CurrentFilter) {
                CurrentFilter = snapshot.status->position;
                set_slot_value(CurrentFilter);
                send_slot();
            }
            break;
        case EventKind::names:
            if (snapshot.wheel) wheel_ = snapshot.wheel;
            show_wheel(snapshot);
            IDSetText(&InfoTP, nullptr);
            show_names();
            break;
    }
}

// ---- Clients' requests -------------------------------------------------------------------

bool TavoWheel::ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[],
                            int n) {
    if (is_own(dev)) {
        if (lost_ && same(name, "CONNECTION") && refuse_connect_while_looking(states, names, n))
            return true;
        if (same(name, HomeSP.name) || same(name, ClearSP.name)) {
            ISwitchVectorProperty &property = same(name, HomeSP.name) ? HomeSP : ClearSP;
            IUResetSwitch(&property);
            Result result;
            if (!session_) {
                result.failure = session::Failure::not_connected;
                result.message = "No wheel is connected.";
            } else if (&property == &HomeSP) {
                motion_ = Motion::home;
                TargetFilter = 1;
                retried_ = false;
                result = start_motion();
                if (!result) motion_ = Motion::none;
            } else {
                result = session_->clear_error();
                if (result) clear_first_ = false;
            }
            if (!result) {
                const bool hint = clear_first_ && &property == &HomeSP;
                LOGF_ERROR("%s.%s%s", result.message.c_str(), hint ? " " : "",
                           hint ? clears_first : "");
                property.s = IPS_ALERT;
            } else if (&property == &HomeSP) {
                HomeS[0].s = ISS_ON;
                property.s = IPS_BUSY;
                set_slot_state(IPS_BUSY);
                send_slot();
                LOG_INFO("Homing the wheel.");
            } else {
                property.s = IPS_OK;
                LOG_INFO("The wheel's error is cleared.");
            }
            IDSetSwitch(&property, nullptr);
            return true;
        }
        if (same(name, LetterSP.name)) {
            IUUpdateSwitch(&LetterSP, states, names, n);
            LetterSP.s = IPS_OK;
            // A wheel being looked for takes the letter too: it applies when it is back.
            if (session_) {
                const Result result = session_->set_letter(chosen_letter());
                if (!result) {
                    LOGF_ERROR("%s", result.message.c_str());
                    LetterSP.s = IPS_ALERT;
                } else if (isConnected()) {
                    const Snapshot snapshot = session_->snapshot();
                    if (snapshot.wheel) wheel_ = snapshot.wheel;
                    show_wheel(snapshot);
                    IDSetText(&InfoTP, nullptr);
                    show_names();
                }
            }
            IDSetSwitch(&LetterSP, nullptr);
            if (!loading_config_) saveConfig(true);  // a client's choice, kept at once
            return true;
        }
        if (same(name, RetrySP.name)) {
            IUUpdateSwitch(&RetrySP, states, names, n);
            RetrySP.s = IPS_OK;
            IDSetSwitch(&RetrySP, nullptr);
            if (!loading_config_) saveConfig(true);
            return true;
        }
    }
    return FilterWheel::ISNewSwitch(dev, name, states, names, n);
}

bool TavoWheel::ISNewNumber(const char *dev, const char *name, double values[], char *names[],
                            int n) {
    if (is_own(dev) && same(name, TimingNP.name)) {
        IUUpdateNumber(&TimingNP, values, names, n);
        TimingNP.s = IPS_OK;
        apply_timing();
        IDSetNumber(&TimingNP, nullptr);
        return true;
    }
    const bool handled = FilterWheel::ISNewNumber(dev, name, values, names, n);
    if (is_own(dev) && same(name, "POLLING_PERIOD")) apply_timing();
    return handled;
}

bool TavoWheel::ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) {
    if (is_own(dev) && same(name, SerialTP.name)) {
        const std::string before = SerialT[0].text ? SerialT[0].text : "";
        IUUpdateText(&SerialTP, texts, names, n);
        SerialTP.s = IPS_OK;
        if (isConnected() && !loading_config_ && before != (SerialT[0].text ? SerialT[0].text : ""))
            LOG_INFO("The serial number applies from the next connection.");
        IDSetText(&SerialTP, nullptr);
        return true;
    }
    if (is_own(dev) && same(name, names_property)) {  // from the config
        for (int i = 0; i < n; ++i)
            if (same(names[i], names_element))
                names_ = NameOverrides::decode(texts[i] ? texts[i] : "");
        show_names();
        return true;
    }
    if (is_own(dev) && is_names(name)) {
        // In a config, FILTER_NAME is an earlier release's list, taken when the driver
        // started: loading it again changes no override.
        if (!loading_config_) rename(texts, names, n);
        return true;
    }
    return FilterWheel::ISNewText(dev, name, texts, names, n);
}

}  // namespace tavo::indi

// The driver library's main() and IS* entry points dispatch to every device made.
static std::unique_ptr<tavo::indi::TavoWheel> tavo_wheel(new tavo::indi::TavoWheel());

#include "tavo_wheel.hpp"

#include <fcntl.h>
#include <unistd.h>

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

    IUFillText(&SerialT[0], "SERIAL", "Serial number", "");
    IUFillTextVector(&SerialTP, SerialT, 1, getDeviceName(), "TAVO_SERIAL", "Wheel to open",
                     wheel_tab, IP_RW, 0, IPS_IDLE);

    IUFillSwitch(&LetterS[0], "AUTO", "Auto", ISS_ON);
    static const char *const letters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"};
    for (int i = 0; i < 11; ++i) IUFillSwitch(&LetterS[i + 1], letters[i], letters[i], ISS_OFF);
    IUFillSwitchVector(&LetterSP, LetterS, 12, getDeviceName(), "TAVO_LETTER", "Wheel letter",
                       wheel_tab, IP_RW, ISR_1OFMANY, 0, IPS_IDLE);

    IUFillNumber(&TimingN[0], "MOTION_TIMEOUT_MS", "Motion time-out (ms)", "%.0f", 100, 600000, 100,
                 30000);
    IUFillNumber(&TimingN[1], "MOVING_POLL_MS", "Poll while moving (ms)", "%.0f", 10, 5000, 10,
                 100);
    IUFillNumberVector(&TimingNP, TimingN, 2, getDeviceName(), "TAVO_TIMING", "Timing", wheel_tab,
                       IP_RW, 0, IPS_IDLE);

    IUFillSwitch(&HomeS[0], "HOME", "Home", ISS_OFF);
    IUFillSwitchVector(&HomeSP, HomeS, 1, getDeviceName(), "TAVO_HOME", "Home", wheel_tab, IP_RW,
                       ISR_ATMOST1, 0, IPS_IDLE);
    IUFillSwitch(&ClearS[0], "CLEAR", "Clear", ISS_OFF);
    IUFillSwitchVector(&ClearSP, ClearS, 1, getDeviceName(), "TAVO_CLEAR_ERROR", "Clear error",
                       wheel_tab, IP_RW, ISR_ATMOST1, 0, IPS_IDLE);

    IUFillText(&InfoT[0], "SERIAL", "Serial number", "");
    IUFillText(&InfoT[1], "VERSION", "Version", "");
    IUFillText(&InfoT[2], "VERSION_NUMBER", "Version number", "");
    IUFillText(&InfoT[3], "FILTER_COUNT", "Filters", "");
    IUFillText(&InfoT[4], "BYTE5", "Description byte 5", "");
    IUFillText(&InfoT[5], "BYTE6", "Description byte 6", "");
    IUFillText(&InfoT[6], "LETTER", "Names of letter", "");
    IUFillTextVector(&InfoTP, InfoT, 7, getDeviceName(), "TAVO_INFO", "Wheel", wheel_tab, IP_RO, 0,
                     IPS_IDLE);

    IUFillNumber(&StatusN[0], "POSITION", "Position", "%.0f", 0, 255, 0, 0);
    IUFillNumber(&StatusN[1], "FLAG_1", "Flag 1", "%.0f", 0, 1, 0, 0);
    IUFillNumber(&StatusN[2], "FLAG_2", "Flag 2", "%.0f", 0, 1, 0, 0);
    IUFillNumber(&StatusN[3], "FLAG_3", "Flag 3", "%.0f", 0, 1, 0, 0);
    IUFillNumber(&StatusN[4], "BYTE5", "Status byte 5", "%.0f", 0, 255, 0, 0);
    IUFillNumberVector(&StatusNP, StatusN, 5, getDeviceName(), "TAVO_STATUS", "Status", wheel_tab,
                       IP_RO, 0, IPS_IDLE);

    addDebugControl();
    addPollPeriodControl();
    setDefaultPollingPeriod(1000);
    setDriverInterface(FILTER_INTERFACE);

    // FilterInterface has read FILTER_NAME from the config: those are a client's names.
    client_names_.clear();
    if (FilterNameTP != nullptr)
        for (int i = 0; i < FilterNameTP->ntp; ++i)
            client_names_.emplace_back(FilterNameT[i].text ? FilterNameT[i].text : "");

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
    loadConfig(true, SerialTP.name);
    loadConfig(true, LetterSP.name);
    loadConfig(true, TimingNP.name);
}

bool TavoWheel::updateProperties() {
    if (isConnected()) {
        GetFilterNames();  // the wheel's names (or a client's), before the base defines them
        FilterWheel::updateProperties();
        defineProperty(&HomeSP);
        defineProperty(&ClearSP);
        defineProperty(&InfoTP);
        defineProperty(&StatusNP);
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
    wheel_ = snapshot.wheel;
    lost_ = false;
    motion_ = Motion::none;

    const int count = wheel_->filter_count();
    FilterSlotN[0].min = 1;
    FilterSlotN[0].max = count;
    if (snapshot.status && snapshot.status->position >= 1 && snapshot.status->position <= count)
        CurrentFilter = snapshot.status->position;
    else
        CurrentFilter = 1;
    FilterSlotN[0].value = CurrentFilter;
    FilterSlotNP.s = IPS_OK;
    show_wheel(snapshot);
    show_status(snapshot, false);
    session_->start();

    const auto &d = wheel_->description;
    LOGF_INFO("Connected to wheel %s: version %d.%d.%d, %d filters, names of letter %c.",
              wheel_->has_serial ? wheel_->serial.c_str() : "(no serial number)", d.version_major,
              d.version_minor, d.version_revision, count, wheel_->letter);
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
    const Result result = session_->move(slot);
    if (!result) {
        LOGF_ERROR("%s", result.message.c_str());
        return false;
    }
    motion_ = Motion::move;
    TargetFilter = slot;
    return true;  // Busy until the session reports arrival or failure
}

void TavoWheel::finish_motion(const Event &event) {
    if (motion_ == Motion::none) return;
    const Motion motion = std::exchange(motion_, Motion::none);
    const Snapshot &snapshot = event.snapshot;
    if (event.kind == EventKind::arrived) {
        const int slot = snapshot.target > 0 ? snapshot.target : TargetFilter;
        if (motion == Motion::home) {
            HomeS[0].s = ISS_OFF;
            HomeSP.s = IPS_OK;
            IDSetSwitch(&HomeSP, nullptr);
        }
        CurrentFilter = slot;
        SelectFilterDone(slot);
        return;
    }
    LOGF_ERROR("%s",
               event.result.message.empty() ? "The motion failed." : event.result.message.c_str());
    if (snapshot.status && snapshot.status->position >= 1 &&
        snapshot.status->position <= FilterSlotN[0].max) {
        CurrentFilter = snapshot.status->position;
        FilterSlotN[0].value = CurrentFilter;
    }
    FilterSlotNP.s = IPS_ALERT;
    IDSetNumber(&FilterSlotNP, nullptr);
    if (motion == Motion::home) {
        HomeS[0].s = ISS_OFF;
        HomeSP.s = IPS_ALERT;
        IDSetSwitch(&HomeSP, nullptr);
    }
}

// ---- Names: the wheel's, unless a client set its own -----------------------------------

bool TavoWheel::GetFilterNames() {
    if (!wheel_) return false;
    const int count = wheel_->filter_count();
    if (FilterNameT != nullptr && FilterNameTP != nullptr)
        for (int i = 0; i < FilterNameTP->ntp; ++i) std::free(FilterNameT[i].text);
    delete[] FilterNameT;
    FilterNameT = new IText[count]();
    for (int i = 0; i < count; ++i) {
        const bool own = i < static_cast<int>(client_names_.size()) && !client_names_[i].empty();
        const std::string label = "Filter #" + std::to_string(i + 1);
        IUFillText(&FilterNameT[i], slot_name(i + 1).c_str(), label.c_str(),
                   own ? client_names_[i].c_str() : wheel_->filter_label(i + 1).c_str());
    }
    IUFillTextVector(FilterNameTP, FilterNameT, count, getDeviceName(), "FILTER_NAME", "Filter",
                     FilterSlotNP.group, IP_RW, 0, IPS_IDLE);
    return true;
}

// A wheel that came back with another number of filters: the slot's range and the
// names are defined anew.
void TavoWheel::show_filter_count() {
    const int count = wheel_->filter_count();
    FilterSlotN[0].max = count;
    if (CurrentFilter > count) CurrentFilter = 1;
    FilterSlotN[0].value = CurrentFilter;
    IUUpdateMinMax(&FilterSlotNP);
    deleteProperty(FilterNameTP->name);
    GetFilterNames();
    defineProperty(FilterNameTP);
    LOGF_INFO("The wheel now has %d filters.", count);
}

void TavoWheel::show_names() {
    if (!wheel_ || FilterNameTP == nullptr || FilterNameTP->ntp != wheel_->filter_count()) return;
    for (int i = 0; i < FilterNameTP->ntp; ++i) {
        const bool own = i < static_cast<int>(client_names_.size()) && !client_names_[i].empty();
        IUSaveText(&FilterNameT[i],
                   own ? client_names_[i].c_str() : wheel_->filter_label(i + 1).c_str());
    }
    if (isConnected()) IDSetText(FilterNameTP, nullptr);
}

bool TavoWheel::SetFilterNames() {
    // The library cannot write names to the wheel: a client's names live in the config.
    client_names_.clear();
    for (int i = 0; i < FilterNameTP->ntp; ++i)
        client_names_.emplace_back(FilterNameT[i].text ? FilterNameT[i].text : "");
    return saveConfig(true);
}

bool TavoWheel::saveConfigItems(FILE *fp) {
    DefaultDevice::saveConfigItems(fp);
    if (!client_names_.empty()) IUSaveConfigText(fp, FilterNameTP);
    if (controller != nullptr) controller->saveConfigItems(fp);
    IUSaveConfigText(fp, &SerialTP);
    IUSaveConfigSwitch(fp, &LetterSP);
    IUSaveConfigNumber(fp, &TimingNP);
    return true;
}

bool TavoWheel::purgeConfig() {
    const bool purged = FilterWheel::purgeConfig();
    client_names_.clear();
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
    StatusN[0].value = status.position;
    StatusN[1].value = status.flag_1;
    StatusN[2].value = status.flag_2;
    StatusN[3].value = status.flag_3;
    StatusN[4].value = status.byte5_value;
    StatusNP.s = IPS_OK;
    if (send) IDSetNumber(&StatusNP, nullptr);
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
            if (snapshot.wheel) {
                const bool recounted =
                    !wheel_ || wheel_->filter_count() != snapshot.wheel->filter_count();
                wheel_ = snapshot.wheel;
                if (recounted) show_filter_count();
            }
            show_wheel(snapshot);
            IDSetText(&InfoTP, nullptr);
            show_status(snapshot, true);
            if (lost_) {
                lost_ = false;
                LOGF_INFO("Wheel %s answers again.", wheel_ ? wheel_->serial.c_str() : "");
                setConnected(true, IPS_OK);
            }
            break;
        case EventKind::disconnected:
            if (!isConnected()) break;
            if (motion_ != Motion::none) finish_motion(event);
            lost_ = true;
            LOGF_ERROR("%s", event.result.message.empty() ? "The wheel stopped answering."
                                                          : event.result.message.c_str());
            setConnected(true, IPS_ALERT);
            break;
        case EventKind::moving:
            show_status(snapshot, true);
            break;
        case EventKind::arrived:
        case EventKind::failed:
            show_status(snapshot, true);
            finish_motion(event);
            break;
        case EventKind::status:
            show_status(snapshot, true);
            // Idle, a changed position is shown at once (a motion shows it on arrival).
            if (motion_ == Motion::none && FilterSlotNP.s != IPS_BUSY && snapshot.status &&
                snapshot.status->position >= 1 && snapshot.status->position <= FilterSlotN[0].max &&
                snapshot.status->position != CurrentFilter) {
                CurrentFilter = snapshot.status->position;
                FilterSlotN[0].value = CurrentFilter;
                IDSetNumber(&FilterSlotNP, nullptr);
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
        if (same(name, HomeSP.name) || same(name, ClearSP.name)) {
            ISwitchVectorProperty &property = same(name, HomeSP.name) ? HomeSP : ClearSP;
            IUResetSwitch(&property);
            Result result;
            if (!session_) {
                result.failure = session::Failure::not_connected;
                result.message = "No wheel is connected.";
            } else if (&property == &HomeSP) {
                result = session_->home();
            } else {
                result = session_->clear_error();
            }
            if (!result) {
                LOGF_ERROR("%s", result.message.c_str());
                property.s = IPS_ALERT;
            } else if (&property == &HomeSP) {
                motion_ = Motion::home;
                TargetFilter = 1;
                HomeS[0].s = ISS_ON;
                property.s = IPS_BUSY;
                FilterSlotNP.s = IPS_BUSY;
                IDSetNumber(&FilterSlotNP, nullptr);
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
            if (session_ && isConnected()) {
                const Result result = session_->set_letter(chosen_letter());
                if (!result) {
                    LOGF_ERROR("%s", result.message.c_str());
                    LetterSP.s = IPS_ALERT;
                } else {
                    const Snapshot snapshot = session_->snapshot();
                    if (snapshot.wheel) wheel_ = snapshot.wheel;
                    show_wheel(snapshot);
                    IDSetText(&InfoTP, nullptr);
                    show_names();
                }
            }
            IDSetSwitch(&LetterSP, nullptr);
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
        IUUpdateText(&SerialTP, texts, names, n);
        SerialTP.s = IPS_OK;
        if (isConnected()) LOG_INFO("The serial number applies from the next connection.");
        IDSetText(&SerialTP, nullptr);
        return true;
    }
    return FilterWheel::ISNewText(dev, name, texts, names, n);
}

}  // namespace tavo::indi

// The driver library's main() and IS* entry points dispatch to every device made.
static std::unique_ptr<tavo::indi::TavoWheel> tavo_wheel(new tavo::indi::TavoWheel());

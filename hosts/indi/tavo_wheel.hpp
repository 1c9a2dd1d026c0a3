// indi_tavo_wheel: an INDI filter-wheel driver for one TAVO wheel, standing on the wheel
// session. The session is the connection (no serial or TCP plugin); its events arrive on
// the session's own thread and are handed to INDI's single-threaded event loop through a
// pipe, so that properties are only ever touched on INDI's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "indi_compat.hpp"
#include "names.hpp"
#include "tavo/session.hpp"

namespace tavo::indi {

// Events from the session thread, queued under a mutex and signalled through a pipe
// whose read end INDI's event loop watches.
class EventMailbox {
  public:
    EventMailbox();
    ~EventMailbox();
    EventMailbox(const EventMailbox &) = delete;
    EventMailbox &operator=(const EventMailbox &) = delete;

    int read_fd() const { return fds_[0]; }
    // Any thread: queues the event of session generation `generation`.
    void post(std::uint64_t generation, const session::Event &event);
    // INDI's thread: empties the pipe and takes every queued event.
    std::deque<std::pair<std::uint64_t, session::Event>> take();

  private:
    int fds_[2] = {-1, -1};
    std::mutex mutex_;
    std::deque<std::pair<std::uint64_t, session::Event>> queue_;
};

class TavoWheel : public FilterWheelBase {
  public:
    TavoWheel();
    ~TavoWheel() override;

    const char *getDefaultName() override { return "TAVO Wheel"; }
    bool initProperties() override;
    bool updateProperties() override;
    void ISGetProperties(const char *dev) override;
    bool ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[],
                     int n) override;
    bool ISNewNumber(const char *dev, const char *name, double values[], char *names[],
                     int n) override;
    bool ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) override;

  protected:
    bool Connect() override;
    bool Disconnect() override;
    int QueryFilter() override;
    bool SelectFilter(int slot) override;
    bool GetFilterNames() override;
    bool SetFilterNames() override;
    bool saveConfigItems(FILE *fp) override;
    bool loadConfig(bool silent = false, const char *property = nullptr) override;
    bool purgeConfig() override;

  private:
    enum class Motion { none, move, home };

    static void on_mailbox(int fd, void *self);
    void handle(const session::Event &event);
    void show_wheel(const session::Snapshot &snapshot);
    void show_status(const session::Snapshot &snapshot, bool send);
    void show_names();
    void take_wheel(const session::Snapshot &snapshot);
    void lose(const session::Event &event);
    void come_back(const session::Event &event);
    bool refuse_connect_while_looking(ISState *states, char *names[], int n);
    void finish_motion(const session::Event &event);
    session::Result command_motion();
    session::Result start_motion();
    void resume_motion(const session::Snapshot &snapshot);
    void end_motion(bool arrived, const std::string &why);
    bool retry_on() const;
    session::Result clear_after_failure();
    std::string own_name(int slot) const;
    std::string shown_name(int slot) const;
    void rename(char *texts[], char *names[], int n);
    void adopt_earlier_names();
    session::Settings settings_from_properties() const;
    std::optional<char> chosen_letter() const;
    void apply_timing();
    bool is_own(const char *dev) const;

    EventMailbox mailbox_;
    int mailbox_callback_ = -1;
    std::uint64_t generation_ = 0;  // bumped on every connect and disconnect
    std::unique_ptr<session::Session> session_;
    std::optional<session::WheelFacts> wheel_;
    Motion motion_ = Motion::none;
    bool lost_ = false;  // the wheel stopped answering: shown disconnected, looked for
    bool settings_defined_ = false;
    bool loading_config_ = false;
    bool clear_first_ = false;  // the last motion failed: clear the wheel's error first
    // The motion running (motion_, to TargetFilter) was tried once more after a failure;
    // first_attempt_ says how the first attempt failed.
    bool retried_ = false;
    bool status_unsent_ = false;  // TAVO_STATUS changed since clients last got it
    std::string first_attempt_;
    // Names a client set, per serial number, letter and slot (TAVO_NAMES in the config).
    NameOverrides names_;
    // FILTER_NAME from a config of an earlier release (every slot's name), read when the
    // driver starts, with the wheel and letter that config chose. Turned into overrides
    // of the slots that differ from the wheel's names once that wheel shows that letter;
    // kept in the config as it was until then.
    struct EarlierNames {
        std::vector<std::string> names;
        std::string serial;          // empty: whichever wheel connects
        std::optional<char> letter;  // unset: the letter chosen from the description
    };
    std::optional<EarlierNames> earlier_names_;

    // Settings, defined whether connected or not.
    ITextVectorProperty SerialTP{};
    IText SerialT[1]{};
    ISwitchVectorProperty LetterSP{};
    ISwitch LetterS[12]{};  // AUTO, then A..K
    INumberVectorProperty TimingNP{};
    INumber TimingN[2]{};  // motion time-out, moving poll period
    ISwitchVectorProperty RetrySP{};
    ISwitch RetryS[2]{};  // a failed motion is tried once more: on, off

    // Defined while connected.
    ISwitchVectorProperty HomeSP{};
    ISwitch HomeS[1]{};
    ISwitchVectorProperty ClearSP{};
    ISwitch ClearS[1]{};
    ITextVectorProperty InfoTP{};
    IText InfoT[7]{};
    INumberVectorProperty StatusNP{};
    INumber StatusN[5]{};
};

}  // namespace tavo::indi

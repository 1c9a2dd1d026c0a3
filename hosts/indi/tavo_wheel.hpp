// indi_tavo_wheel: an INDI filter-wheel driver for one TAVO wheel, standing on the wheel
// session. The session is the connection (no serial or TCP plugin); its events arrive on
// the session's own thread and are handed to INDI's single-threaded event loop through a
// pipe, so that properties are only ever touched on INDI's thread.
#pragma once

#include <indifilterwheel.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

class TavoWheel : public INDI::FilterWheel {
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
    bool purgeConfig() override;

  private:
    enum class Motion { none, move, home };

    static void on_mailbox(int fd, void *self);
    void handle(const session::Event &event);
    void show_wheel(const session::Snapshot &snapshot);
    void show_status(const session::Snapshot &snapshot, bool send);
    void show_names();
    void show_filter_count();
    void finish_motion(const session::Event &event);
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
    bool lost_ = false;
    bool settings_defined_ = false;
    // Names a client set, kept in the config; shown instead of the wheel's.
    std::vector<std::string> client_names_;

    // Settings, defined whether connected or not.
    ITextVectorProperty SerialTP{};
    IText SerialT[1]{};
    ISwitchVectorProperty LetterSP{};
    ISwitch LetterS[12]{};  // AUTO, then A..K
    INumberVectorProperty TimingNP{};
    INumber TimingN[2]{};  // motion time-out, moving poll period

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

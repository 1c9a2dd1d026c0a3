// The server's log without floods: a line that repeats the one before it is counted,
// not written, and the count is written as one line when another line comes or a
// minute has passed: "... (repeated 57 times in 60 s)".
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tavo::alpaca {

// A request target as the log shows it: without the ClientTransactionID, which changes
// with every request of a client and would keep its repeated requests from folding.
std::string logged_target(std::string_view target);

class FoldedLog {
  public:
    using Clock = std::chrono::steady_clock;
    using Write = std::function<void(const std::string &)>;
    static constexpr std::chrono::seconds window{60};

    explicit FoldedLog(Write write) : write_(std::move(write)) {}
    // Writes the line, or counts it when it repeats the last one written within a window.
    void line(const std::string &text, Clock::time_point now = Clock::now());
    // Writes the count of repeats once the window is over (call it now and then).
    void flush(Clock::time_point now = Clock::now());

  private:
    void write_repeats_locked(Clock::time_point now);
    Write write_;
    std::mutex mutex_;
    std::string last_;
    Clock::time_point since_{};  // when last_ was written or its repeats last counted out
    int repeats_ = 0;
};

}  // namespace tavo::alpaca

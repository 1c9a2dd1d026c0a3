#include "log_fold.hpp"

namespace tavo::alpaca {

void FoldedLog::write_repeats_locked(Clock::time_point now) {
    if (repeats_ == 0) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since_).count();
    write_(last_ + " (repeated " + std::to_string(repeats_) + (repeats_ == 1 ? " time" : " times") +
           " in " + std::to_string(seconds) + " s)");
    repeats_ = 0;
    since_ = now;
}

void FoldedLog::line(const std::string &text, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (text == last_ && now - since_ < window) {
        ++repeats_;
        return;
    }
    if (text == last_ && repeats_ > 0) {  // a window full of repeats, and one more
        ++repeats_;
        write_repeats_locked(now);
        return;
    }
    write_repeats_locked(now);
    write_(text);
    last_ = text;
    since_ = now;
}

void FoldedLog::flush(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now - since_ >= window) write_repeats_locked(now);
}

}  // namespace tavo::alpaca

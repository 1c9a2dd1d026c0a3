/*
 * Shortens the log by dropping a changing ID from request targets and by counting repeated lines.
 * line() compares each text with last_ and either counts or writes it; flush() writes a count
 * whose window has ended without another line coming. Both hold mutex_ while write_ runs, so
 * write_ must not log through the same object.
 */
#include "log_fold.hpp"

#include <cctype>

namespace tavo::alpaca {

std::string logged_target(std::string_view target) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, mark));
    std::string_view query = target.substr(mark + 1);
    char separator = '?';
    // The separator stays '?' until an item is kept: "?ClientTransactionID=7&a=1" becomes "?a=1",
    // and a query of the ID alone vanishes with its mark.
    while (true) {
        const auto amp = query.find('&');
        const auto item = query.substr(0, amp);
        constexpr std::string_view id = "clienttransactionid=";
        bool is_id = item.size() >= id.size();
        for (std::size_t i = 0; is_id && i < id.size(); ++i)
            is_id = std::tolower(static_cast<unsigned char>(item[i])) == id[i];
        if (!is_id) {
            out += separator;
            out += item;
            separator = '&';
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// The caller holds mutex_. last_ is kept, so the same line goes on being counted in the new
// window.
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

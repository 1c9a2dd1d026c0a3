// The library's result codes in words, once for every host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavo::session {

// The library's operations on a wheel, each with its own table of codes.
enum class Call { description, status, home, move, clear_error, wheel_names, filter_names };

// What the call does, as the start of a message: "reading the description".
std::string_view call_words(Call call);
// The step a negative code names: "sending the move request failed". For a code the
// call does not have, "failed with code N".
std::string step_words(Call call, int code);
// Whether a negative code means that a transfer to the wheel failed (as opposed to a
// reply the library refused or an argument it did not accept).
bool is_transfer_failure(Call call, int code);

// Wide strings as HIDAPI gives them, to and from UTF-8 (invalid UTF-8: nullopt).
std::string to_utf8(const wchar_t *text);
std::optional<std::wstring> from_utf8(std::string_view text);

}  // namespace tavo::session

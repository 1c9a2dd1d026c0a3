/*
 * Turns one settings string into wheel configurations, and a serial number into a file name stem.
 * The string comes from the environment, is cut at ';' into wheels and at ',' into settings, and
 * each setting changes a config that starts from defaults. A bad setting yields the end of a
 * sentence, which parse_wheels completes with the wheel number and the setting; the whole parse
 * then gives no wheels. The pieces are views into the string, which must outlive the parse, so
 * what a config keeps is copied.
 */
#include "tavosim/environment.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#ifdef _WIN32
#include <windows.h>
#endif

namespace tavosim {
namespace {

// With n separators there are n + 1 parts, empty ones included: "a,,b" gives "a", "" and "b", and
// an empty text gives one empty part, never none.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Reads the whole of `text` as decimal or 0x-hexadecimal, up to and including `max`: "0x1F" gives
// 31, while "0x" alone is too short for the prefix and fails at the 'x'.
std::optional<unsigned long> number(std::string_view text, unsigned long max) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars() stops at the first character that is no digit, so "12a" is caught by `end`
    // falling short of the text's end.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

// Takes one UTF-8 character off the front of `text`: nothing when the bytes are not
// UTF-8 (truncated or stray sequences, overlong forms, surrogates, past U+10FFFF).
std::optional<char32_t> next_character(std::string_view &text) {
    // The caller must see to it that `text` is not empty.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 1;
    char32_t c = lead;
    char32_t least = 0;
    // The lead byte fixes the length and the smallest value that needs it. Continuation bytes,
    // 0xC0, 0xC1 and 0xF5 upwards match no range here and end in the last branch.
    if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, c = lead & 0x07u, least = 0x10000;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, c = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, c = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0x80) {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto more = static_cast<unsigned char>(text[i]);
        if ((more & 0xC0u) != 0x80u) return std::nullopt;
        // Each further byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
        c = (c << 6) | (more & 0x3Fu);
    }
    // `least` catches overlong forms: E0 80 80 has the shape of three bytes but gives 0, below
    // 0x800. F4 90 80 80 gives 0x110000 and fails the upper limit.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    text.remove_prefix(length);
    return c;
}

// A wide string holds code points where wchar_t is 32 bits, UTF-16 where it is 16
// (Windows): there a character beyond the BMP takes a surrogate pair.
void append_wide(std::wstring &out, char32_t c) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction: the upper ten bits, 0x3D, give 0xD83D
            // and the lower ten, 0x200, give 0xDE00.
            out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FFu)));
            return;
        }
    }
    out.push_back(static_cast<wchar_t>(c));
}

bool is_letter(std::string_view text) {
    return text.size() == 1 && text[0] >= 'A' && text[0] <= 'K';
}

// Applies one setting to `wheel`; returns an explanation when it is bad.
std::optional<std::string> apply(std::string_view setting, WheelConfig &wheel) {
    const std::size_t eq = setting.find('=');
    const std::string_view key = setting.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : setting.substr(eq + 1);
    const bool has_value = eq != std::string_view::npos;
    auto byte = [&](std::uint8_t &out) -> std::optional<std::string> {
        auto n = number(value, 255);
        if (!n) return "expects a number from 0 to 255";
        out = static_cast<std::uint8_t>(*n);
        return std::nullopt;
    };
    auto count = [&](unsigned &out) -> std::optional<std::string> {
        auto n = number(value, 1000000);
        if (!n) return "expects a number from 0 to 1000000";
        out = static_cast<unsigned>(*n);
        return std::nullopt;
    };

    // A flag given a value matches none of these three and falls through to the last return, so
    // "bad-ack=1" is an unknown setting.
    if (key == "no-serial" && !has_value) {
        wheel.serial_number.reset();
        return std::nullopt;
    }
    if (key == "bad-ack" && !has_value) {
        wheel.faults.bad_acknowledge = true;
        return std::nullopt;
    }
    if (key == "refuse-open" && !has_value) {
        wheel.faults.refuse_open = true;
        return std::nullopt;
    }
    // Also reached by an empty setting, as after the trailing comma of "filters=5,".
    if (!has_value) return "is not a known flag (settings are key=value)";
    if (key == "serial") {
        std::wstring serial;
        std::size_t characters = 0;
        for (std::string_view rest = value; !rest.empty(); ++characters) {
            const auto c = next_character(rest);
            if (!c) return "expects UTF-8";
            if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return "expects printable characters";
            append_wide(serial, *c);
        }
        if (characters == 0 || characters > 64) return "expects 1 to 64 characters";
        wheel.serial_number = serial;
        return std::nullopt;
    }
    if (key == "version") {
        const auto parts = split(value, '.');
        if (parts.size() != 3) return "expects MAJOR.MINOR.REVISION";
        std::uint8_t *fields[] = {&wheel.version_major, &wheel.version_minor,
                                  &wheel.version_revision};
        // A field may already be written when a later one turns out bad; parse_wheels then drops
        // the whole config.
        for (std::size_t i = 0; i < 3; ++i) {
            auto n = number(parts[i], 255);
            if (!n) return "expects three numbers from 0 to 255";
            *fields[i] = static_cast<std::uint8_t>(*n);
        }
        return std::nullopt;
    }
    if (key == "filters") return byte(wheel.filter_count);
    if (key == "byte5") return byte(wheel.byte5);
    if (key == "byte6") return byte(wheel.byte6);
    if (key == "vid" || key == "pid") {
        auto n = number(value, 0xFFFF);
        if (!n) return "expects a number from 0 to 0xFFFF";
        (key == "vid" ? wheel.vendor_id : wheel.product_id) = static_cast<std::uint16_t>(*n);
        return std::nullopt;
    }
    if (key == "travel") {
        auto n = number(value, 60000);
        if (!n) return "expects milliseconds from 0 to 60000";
        wheel.slot_time = std::chrono::milliseconds(*n);
        return std::nullopt;
    }
    if (key == "jam") return count(wheel.faults.jam_on_move);
    if (key == "jam-from") return count(wheel.faults.jam_from_move);
    if (key == "silent-after") return count(wheel.faults.silent_after);
    if (key == "absent-while") {
        if (value.empty()) return "expects a file name";
        wheel.faults.absent_while = std::string(value);
        return std::nullopt;
    }
    const std::size_t dot = key.find('.');
    const std::string_view family = key.substr(0, dot);
    const std::string_view letter =
        dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
    if (family == "wheel-name" || family == "filter-names") {
        if (!is_letter(letter)) return "needs a wheel letter A to K after the dot";
        const auto names = split(value, '/');
        if (family == "wheel-name" && names.size() != 1) return "expects one name";
        if (names.size() > 8) return "expects at most 8 names";
        for (auto n : names) {
            if (n.size() > 8) return "has a name longer than 8 bytes";
        }
        if (family == "wheel-name") {
            wheel.wheel_names[letter[0]] = std::string(value);
        } else {
            auto &list = wheel.filter_names[letter[0]];
            list.clear();
            for (auto n : names) list.emplace_back(n);
        }
        return std::nullopt;
    }
    return "is not a known setting";
}

}  // namespace

std::optional<std::vector<WheelConfig>> parse_wheels(std::string_view text, std::string &error) {
    std::vector<WheelConfig> wheels;
    // split() would give one empty part, and so a default wheel, where an empty text stands for
    // none; ";" does give two default wheels.
    if (text.empty()) return wheels;
    const auto wheel_settings = split(text, ';');
    for (std::size_t i = 0; i < wheel_settings.size(); ++i) {
        WheelConfig wheel;
        // Saved next to the wheel's state: a state file with another description is not loaded.
        wheel.description = std::string(wheel_settings[i]);
        // The number is appended, not padded: wheel 10 is SIM-00010.
        wheel.serial_number = L"SIM-000" + std::to_wstring(i + 1);
        wheel.slot_time = std::chrono::milliseconds(150);
        // An empty part keeps the defaults; split() would hand apply() an empty setting, which it
        // refuses.
        if (!wheel_settings[i].empty()) {
            for (auto setting : split(wheel_settings[i], ',')) {
                if (auto why = apply(setting, wheel)) {
                    // Reads as: wheel 2: 'filters=300' expects a number from 0 to 255.
                    error = "wheel " + std::to_string(i + 1) + ": '" + std::string(setting) + "' " +
                            *why;
                    return std::nullopt;
                }
            }
        }
        wheels.push_back(std::move(wheel));
    }
    return wheels;
}

// '%' is itself escaped, so the serial number "%none-1" becomes "%000025none-1" and cannot meet
// the name of a wheel without one.
std::string state_file_stem(const std::optional<std::wstring> &serial, std::size_t index) {
    if (!serial) return "%none-" + std::to_string(index + 1);
    std::string stem;
    for (const wchar_t c : *serial) {
        const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                           (c >= L'0' && c <= L'9') || c == L'-' || c == L'_' || c == L'.';
        if (plain) {
            stem.push_back(static_cast<char>(c));
            continue;
        }
        // '%', six digits and the terminator fill it exactly; the code points next_character()
        // yields, up to 0x10FFFF, need no more than six.
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "%%%06X", static_cast<unsigned>(c));
        stem += escaped;
    }
    return stem;
}

#ifdef _WIN32
std::optional<std::vector<WheelConfig>> wheels_from_environment(std::string &error) {
    // Windows keeps the environment in UTF-16; getenv() would hand it over in the ANSI
    // code page, which cannot hold every serial number. Read it wide, parse it as UTF-8.
    std::wstring name;
    for (const char *c = environment_variable; *c != 0; ++c) name.push_back(wchar_t(*c));
    const wchar_t *wide = _wgetenv(name.c_str());
    if (wide == nullptr) return parse_wheels("filters=5", error);
    std::string text;
    // The length -1 makes the size include the terminator, so 1 means an empty variable and `text`
    // stays empty.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size > 1) {
        text.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
        // Drops the terminator, which would otherwise count as part of the last setting.
        text.resize(static_cast<std::size_t>(size - 1));
    }
    return parse_wheels(text, error);
}
#else
std::optional<std::vector<WheelConfig>> wheels_from_environment(std::string &error) {
    const char *text = std::getenv(environment_variable);
    return parse_wheels(text != nullptr ? text : "filters=5", error);
}
#endif

}  // namespace tavosim

/*
 * Turns the library's result codes into words and converts strings between wchar_t and UTF-8. Each
 * operation has a constant table of its codes; steps() picks the table and find() the entry, which
 * gives step_words() its text and is_transfer_failure() its answer, so both always agree on what a
 * code is. The string conversions exist twice, for 16-bit wchar_t on Windows and for 32-bit
 * wchar_t elsewhere.
 */
#include "tavo/words.hpp"

#include <utf8.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <span>

namespace tavo::session {
namespace {

// The transfer flag is more than wording: the session counts flagged codes in a row to decide that
// a wheel is lost, so a wrong flag changes when it reconnects.
struct Step {
    int code;
    std::string_view words;
    bool transfer;  // a transfer to the wheel failed
};

// Each operation's codes, as the library's header documents them.
constexpr std::array description_steps{
    Step{-1, "the handle is not usable", false},
    Step{-2, "reading the description report failed", true},
    Step{-3, "the wheel sent an invalid description report", false},
};
constexpr std::array status_steps{
    Step{-1, "the handle is not usable", false},
    Step{-2, "reading the status report failed", true},
    Step{-3, "the wheel sent an invalid status report", false},
};
// The same number differs between tables: -1 is a failed transfer here but an unusable handle in
// the others. A code means nothing without its call.
constexpr std::array home_steps{
    Step{-1, "sending the home request failed", true},
    Step{-2, "reading the home acknowledgement failed", true},
    Step{-3, "the wheel answered the home request with another report", false},
    Step{-4, "reading the home result failed", true},
    Step{-5, "the wheel did not acknowledge the home", false},
};
constexpr std::array move_steps{
    Step{-1, "the handle is not usable", false},
    Step{-2, "reading the description before the move failed", true},
    Step{-3, "the position is beyond the wheel's filter count", false},
    Step{-4, "sending the move request failed", true},
    Step{-5, "reading the move acknowledgement failed", true},
    Step{-6, "the wheel answered the move request with another report", false},
    Step{-7, "reading the move result failed", true},
    Step{-8, "the wheel did not acknowledge the move", false},
};
constexpr std::array clear_steps{
    Step{-1, "the handle is not usable", false},
    Step{-2, "writing the clear-error report failed", true},
};
constexpr std::array wheel_name_steps{
    Step{-1, "the handle is not usable", false},
    Step{-2, "reading the description before the names failed", true},
    Step{-3, "reading a wheel name failed", false},
};
// Code -2 covers two causes that cannot be told apart, and no entry here is flagged as a transfer,
// so missing names never count towards losing the wheel.
constexpr std::array filter_name_steps{
    Step{-1, "the handle is not usable", false},
    Step{-2,
         "reading the description failed, or the wheel has no such letter (I to K need a "
         "version number above 100)",
         false},
    Step{-3, "reading a filter name failed", false},
};

// The spans refer to constants that live as long as the program, so they, and the pointers find()
// returns, stay valid.
std::span<const Step> steps(Call call) {
    switch (call) {
        case Call::description:
            return description_steps;
        case Call::status:
            return status_steps;
        case Call::home:
            return home_steps;
        case Call::move:
            return move_steps;
        case Call::clear_error:
            return clear_steps;
        case Call::wheel_names:
            return wheel_name_steps;
        case Call::filter_names:
            return filter_name_steps;
    }
    // Reached only for a value outside the enum; find() then has nothing to search and returns
    // null.
    return {};
}

// The tables hold only negative codes, so 0 and positive codes give null as well.
const Step *find(Call call, int code) {
    for (const Step &step : steps(call)) {
        if (step.code == code) return &step;
    }
    return nullptr;
}

}  // namespace

std::string_view call_words(Call call) {
    switch (call) {
        case Call::description:
            return "reading the description";
        case Call::status:
            return "reading the status";
        case Call::home:
            return "homing";
        case Call::move:
            return "moving";
        case Call::clear_error:
            return "clearing the error";
        case Call::wheel_names:
            return "reading the wheel names";
        case Call::filter_names:
            return "reading the filter names";
    }
    return "calling the library";
}

// For a move, -4 gives "sending the move request failed", while -9 is in no table and gives
// "failed with code -9".
std::string step_words(Call call, int code) {
    if (const Step *step = find(call, code)) return std::string(step->words);
    return "failed with code " + std::to_string(code);
}

// An unknown code counts as no transfer failure, which the session takes as a sign that the wheel
// answered.
bool is_transfer_failure(Call call, int code) {
    const Step *step = find(call, code);
    return step != nullptr && step->transfer;
}

#ifdef _WIN32
std::string to_utf8(const wchar_t *text) {
    // A wide string from HIDAPI is UTF-16 here (wchar_t is 16 bits): characters beyond
    // the BMP come as surrogate pairs. A surrogate without its partner becomes U+FFFD.
    std::u32string points;
    for (; text != nullptr && *text != 0; ++text) {
        const auto unit = static_cast<char32_t>(static_cast<std::uint16_t>(*text));
        // Reading one unit ahead stays inside the string: *text is not the terminator, so text[1]
        // is at worst the terminator, which is no low surrogate.
        const auto next = static_cast<char32_t>(static_cast<std::uint16_t>(text[1]));
        if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            // Each half carries 10 bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            points += 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
            // Steps over the second half, which would otherwise be read again as a stray
            // surrogate.
            ++text;
        } else {
            points += (unit >= 0xD800 && unit <= 0xDFFF) ? U'\uFFFD' : unit;
        }
    }
    std::string out;
    // utf32to8 throws on an invalid code point; the replacements above keep that from happening. A
    // null text arrives here with no points and gives an empty string.
    utf8::utf32to8(points.begin(), points.end(), std::back_inserter(out));
    return out;
}

std::optional<std::wstring> from_utf8(std::string_view text) {
    // Truncated and stray sequences, overlong forms, surrogates and values past
    // U+10FFFF are not UTF-8. Characters beyond the BMP become surrogate pairs.
    if (!utf8::is_valid(text.begin(), text.end())) return std::nullopt;
    std::u16string units;
    utf8::utf8to16(text.begin(), text.end(), std::back_inserter(units));
    // Each 16-bit unit becomes one wchar_t, so a surrogate pair takes two.
    return std::wstring(units.begin(), units.end());
}
#else
std::string to_utf8(const wchar_t *text) {
    // A wide string from HIDAPI holds code points (wchar_t is 32 bits here); what is
    // not a character (a surrogate, a value past U+10FFFF) becomes U+FFFD.
    std::u32string points;
    for (; text != nullptr && *text != 0; ++text) {
        const auto c = static_cast<char32_t>(*text);
        // A negative wchar_t becomes a value far above 0x10FFFF in the cast, so it is replaced
        // too.
        const bool character = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
        points += character ? c : U'\uFFFD';
    }
    std::string out;
    utf8::utf32to8(points.begin(), points.end(), std::back_inserter(out));
    return out;
}

std::optional<std::wstring> from_utf8(std::string_view text) {
    // Truncated and stray sequences, overlong forms, surrogates and values past
    // U+10FFFF are not UTF-8.
    if (!utf8::is_valid(text.begin(), text.end())) return std::nullopt;
    std::u32string points;
    utf8::utf8to32(text.begin(), text.end(), std::back_inserter(points));
    // One wchar_t per code point, with no pairs needed: U+1F600 is a single element here.
    return std::wstring(points.begin(), points.end());
}
#endif

}  // namespace tavo::session

/*
 * Turns the library's negative result codes into words and converts text between wide strings and
 * UTF-8. For codes, the operation picks a constant table and a search by code finds the row, which
 * supplies both the wording and whether a transfer failed. The two text converters treat bad input
 * differently: to_utf8 substitutes a replacement character, while from_utf8 rejects the whole
 * text. Nothing here keeps state, so calls may come in any order.
 */
#include "tavo/words.hpp"

#include <array>
#include <span>

namespace tavo::session {
namespace {

// The words view string literals, which live as long as the program, so rows can be handed out by
// pointer.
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
// For a home, -1 covers a failed send as well as an unusable handle, so unlike -1 in the other
// tables it counts as a transfer failure.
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
// Code -3 also covers a reply that did not match the request, so it does not prove a failed
// transfer and is not marked as one.
constexpr std::array wheel_name_steps{
    Step{-1, "the handle is not usable", false},
    Step{-2, "reading the description before the names failed", true},
    Step{-3, "reading a wheel name failed", false},
};
constexpr std::array filter_name_steps{
    Step{-1, "the handle is not usable", false},
    Step{-2,
         "reading the description failed, or the wheel has no such letter (I to K need a "
         "version number above 100)",
         false},
    Step{-3, "reading a filter name failed", false},
};

// The tables differ in length, so they are returned as spans; they have static storage, which
// keeps the spans valid.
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
    // A value outside the enumerators gets an empty span, so find() returns null for it.
    return {};
}

// Matches on the code, not the row's place, so the order of rows does not matter. Null means the
// code has no row, as with 0 or a positive result byte.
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

// A code without a row still gives a usable text: 3 from a home becomes "failed with code 3".
std::string step_words(Call call, int code) {
    if (const Step *step = find(call, code)) return std::string(step->words);
    return "failed with code " + std::to_string(code);
}

// Codes without a row count as no transfer failure.
bool is_transfer_failure(Call call, int code) {
    const Step *step = find(call, code);
    return step != nullptr && step->transfer;
}

// Null gives an empty string.
std::string to_utf8(const wchar_t *text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        // Where wchar_t is signed, a negative value becomes huge here and so fails the range test
        // below.
        auto c = static_cast<unsigned long>(*text);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;  // not a character
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // The replacement U+FFFD takes this branch and becomes EF BF BD.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// One bad sequence rejects the whole text with nullopt; empty input is valid and gives an empty
// string.
std::optional<std::wstring> from_utf8(std::string_view text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits tell how many bytes follow; a stray continuation byte (0x80 to
        // 0xBF) or 0xF8 and above gives -1.
        const int extra = b < 0x80         ? 0
                          : (b >> 5) == 6  ? 1
                          : (b >> 4) == 14 ? 2
                          : (b >> 3) == 30 ? 3
                                           : -1;
        // The sign test must come first, since -1 cast to size_t would wrap. The second test keeps
        // the loop below inside the text: a lone 0xC3 at the end needs index 1 of 1 and is
        // refused.
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) return std::nullopt;
        // The mask strips the length bits: 0x1F, 0x0F or 0x07 for one, two or three following
        // bytes. For C3 A9, c starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
        unsigned long c = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        constexpr unsigned long least[] = {0, 0x80, 0x800, 0x10000};
        // The table is indexed by the number of following bytes: C1 BF decodes to 0x7F, below the
        // 0x80 that two bytes must reach, so it is refused.
        if (c < least[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out += static_cast<wchar_t>(c);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

}  // namespace tavo::session

// The library's codes in words, and the UTF-8 conversions of serial numbers.
#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <utility>

#include "tavo/words.hpp"

namespace {

using tavo::session::Call;

// Every code each operation documents, and whether it means a failed transfer.
struct Codes {
    // The same number means different things in different operations, so codes are listed for each
    // operation: -1 is a failed transfer for home but not for move.
    Call call;
    // An initializer_list does not own its elements. The pairs live as long as the table
    // initialised from the braces, so a Codes must not outlive that table.
    std::initializer_list<std::pair<int, bool>> codes;
};

TEST(Words, EveryDocumentedCodeHasItsOwnWords) {
    const Codes table[] = {
        {Call::description, {{-1, false}, {-2, true}, {-3, false}}},
        {Call::status, {{-1, false}, {-2, true}, {-3, false}}},
        {Call::home, {{-1, true}, {-2, true}, {-3, false}, {-4, true}, {-5, false}}},
        {Call::move,
         {{-1, false},
          {-2, true},
          {-3, false},
          {-4, true},
          {-5, true},
          {-6, false},
          {-7, true},
          {-8, false}}},
        {Call::clear_error, {{-1, false}, {-2, true}}},
        {Call::wheel_names, {{-1, false}, {-2, true}, {-3, false}}},
        {Call::filter_names, {{-1, false}, {-2, false}, {-3, false}}},
    };
    for (const auto &row : table) {
        // A fresh set for each row: two operations may share a phrase, two codes of one operation
        // may not.
        std::set<std::string> seen;
        for (const auto &[code, transfer] : row.codes) {
            const std::string words = tavo::session::step_words(row.call, code);
            SCOPED_TRACE(std::string(tavo::session::call_words(row.call)) + " " +
                         std::to_string(code) + ": " + words);
            // This phrase is the fallback for an unknown code, so finding it here means a listed
            // code has no words of its own.
            EXPECT_EQ(words.find("failed with code"), std::string::npos);
            EXPECT_TRUE(seen.insert(words).second) << "two codes share their words";
            EXPECT_EQ(tavo::session::is_transfer_failure(row.call, code), transfer);
        }
        // A code the operation does not have is named as a number, not as a step.
        EXPECT_EQ(tavo::session::step_words(row.call, -9), "failed with code -9");
        EXPECT_FALSE(tavo::session::is_transfer_failure(row.call, -9));
    }
}

TEST(Words, Utf8RoundTripsAndRefusesWhatIsNotUtf8) {
    // One character for each UTF-8 length: W and the dash take one byte, U+00E9 two, U+20AC three
    // and U+1F52D four.
    const std::wstring wide = L"W-\u00e9\u20ac\U0001F52D";
    const std::string narrow = tavo::session::to_utf8(wide.c_str());
    EXPECT_EQ(narrow, "W-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\xAD");
    EXPECT_EQ(tavo::session::from_utf8(narrow), wide);
    EXPECT_EQ(tavo::session::to_utf8(nullptr), "");
    // In order: a two-byte and a three-byte sequence cut short, a lone continuation byte, an
    // overlong slash, the surrogate U+D800, a value above U+10FFFF, and a bad byte after good
    // text.
    for (const char *bad :
         {"\xC3", "\xE2\x82", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\xFF"}) {
        EXPECT_FALSE(tavo::session::from_utf8(bad)) << "accepted " << ::testing::PrintToString(bad);
    }
}

#ifdef _WIN32
// wchar_t is UTF-16 on Windows: a character beyond the BMP is a surrogate pair, and a
// surrogate without its partner is not a character.
TEST(Words, Utf16SurrogatesOnWindows) {
    struct Case {
        std::wstring wide;
        std::string narrow;
    };
    // EF BF BD is U+FFFD, which stands in for each lone surrogate while its neighbours are kept.
    // The last case pairs the lowest and the highest surrogates, giving U+10000 and U+10FFFF.
    // Literals are split before B and C because a hex escape would take those letters as further
    // digits.
    const Case cases[] = {
        {std::wstring{wchar_t(0xD83D), wchar_t(0xDD2D)}, "\xF0\x9F\x94\xAD"},
        {std::wstring{L'A', wchar_t(0xD83D)}, "A\xEF\xBF\xBD"},
        {std::wstring{wchar_t(0xDD2D), L'B'},
         "\xEF\xBF\xBD"
         "B"},
        {std::wstring{wchar_t(0xD83D), L'C'},
         "\xEF\xBF\xBD"
         "C"},
        {std::wstring{wchar_t(0xDD2D), wchar_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::wstring{wchar_t(0xD800), wchar_t(0xDC00), wchar_t(0xDBFF), wchar_t(0xDFFF)},
         "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.narrow);
        EXPECT_EQ(tavo::session::to_utf8(c.wide.c_str()), c.narrow);
    }
    EXPECT_EQ(tavo::session::from_utf8("W\xF0\x9F\x94\xAD"),
              (std::wstring{L'W', wchar_t(0xD83D), wchar_t(0xDD2D)}));
}
#endif

}  // namespace

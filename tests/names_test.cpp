// The wheel-name and filter-name tables: ranges by version and letter, the name
// exchange's three transfers and its checks, and the table after every result.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "wheel_fixture.hpp"

namespace tavo_test {
namespace {

using testhid::failing;
using testhid::feature_get;
using testhid::feature_send;

// Byte 1 of a request, which tells a wheel-name exchange from a filter-name one; the reply must
// repeat it.
constexpr unsigned char wheel_cmd = 5;
constexpr unsigned char filter_cmd = 3;

// The name carries its own letter and index, as in "NB2", so a name stored in the wrong slot can't
// match.
std::string name_for(unsigned char letter, unsigned char index) {
    return std::string("N") + char(letter) + std::to_string(index);
}

// A reply: the request echoed one byte later, with `name` in bytes 6..13.
Bytes reply_of(unsigned char cmd, unsigned char letter, unsigned char index,
               const std::string &name, unsigned char byte0 = 22, unsigned char byte5 = 0) {
    // The zero in byte 2 shifts the echo: request 22, 5, 'A', 0 becomes reply 22, 5, 0, 'A', 0, 0,
    // and the name follows.
    Bytes r = ft14({byte0, cmd, 0, letter, index, byte5});
    // Bytes 6 to 13 are the last of the 14, so a full name of eight characters has no terminator
    // in the reply, and the reader must add one.
    std::memcpy(&r[6], name.data(), std::min<std::size_t>(name.size(), 8));
    return r;
}

// How one name exchange goes wrong, if it does.
struct Fault {
    // With the numbers left at 0 the exchange goes well. A row sets either a failing transfer or a
    // spoiled reply with its byte.
    const char *what;
    int failing_transfer = 0;  // 1..3 fails that transfer
    int spoiled_reply = 0;     // 1 or 2: that reply's byte `spoiled_byte` is changed
    int spoiled_byte = 0;
};

// The three rows of one name exchange.
std::vector<Row> name_rows(unsigned char cmd, unsigned char letter, unsigned char index,
                           const Fault &fault = {}) {
    const Bytes request = ft14({22, cmd, letter, index});
    Bytes first = reply_of(cmd, letter, index, "first");
    Bytes second = reply_of(cmd, letter, index, name_for(letter, index));
    // Flipping one bit changes the byte whatever it held: command 5 becomes 69, and the zero in
    // byte 2 becomes 64.
    if (fault.spoiled_reply == 1) first[fault.spoiled_byte] ^= 0x40;
    if (fault.spoiled_reply == 2) second[fault.spoiled_byte] ^= 0x40;
    // The first argument of feature_get is what the buffer holds before the read. One buffer
    // serves the whole exchange: the request goes into the first read, and the first reply into
    // the second.
    std::vector<Row> rows{feature_send(request), feature_get(request, first),
                          feature_get(first, second)};
    // A failed transfer writes nothing, and the exchange still makes all three.
    if (fault.failing_transfer != 0) {
        rows[fault.failing_transfer - 1] = failing(rows[fault.failing_transfer - 1]);
        // With the first read failed, the buffer still holds the request when the second read
        // starts. A failed send needs no such change, since the request is in the buffer either
        // way.
        if (fault.failing_transfer == 2) rows[2] = feature_get(request, second);
    }
    return rows;
}

template <std::size_t N>
std::array<name_slot, N> garbage_table() {
    std::array<name_slot, N> t;
    // Filled with a value that is neither zero nor part of a test name, so a slot the reader
    // leaves untouched can't pass for a cleared or filled one.
    std::memset(t.data(), 0x77, sizeof t);
    return t;
}

// Slots [0, filled) hold their names, the rest are all zero.
template <std::size_t N>
void expect_table(const std::array<name_slot, N> &t, std::size_t filled, unsigned char cmd,
                  unsigned char letter) {
    for (std::size_t k = 0; k < N; ++k) {
        SCOPED_TRACE("slot " + std::to_string(k));
        // The ninth byte ends the name and must be zero in filled slots too, where eight
        // characters may precede it.
        EXPECT_EQ(t[k].name[8], 0);
        if (k < filled) {
            // Wheel names take their letter from the slot and always have index 0, so slot 2 holds
            // "NC0". Filter names keep one letter and count from 1, so slot 2 of 'G' holds "NG3".
            const std::string want =
                cmd == wheel_cmd ? name_for('A' + k, 0) : name_for(letter, k + 1);
            EXPECT_EQ(std::string(t[k].name), want);
        } else {
            // All nine bytes are examined, since an empty first character could hide the rest of
            // an old name.
            EXPECT_TRUE(std::all_of(t[k].name, t[k].name + 9, [](char c) { return c == 0; }));
        }
    }
}

class NamesTest : public WheelTest {
  protected:
    // Scripts up to and including the faulty exchange, so any request after the failure finds no
    // row. The default of 99 lies beyond the last slot and means no fault.
    void script_wheel_names(std::size_t count, std::size_t failing_at = 99, Fault f = {}) {
        for (std::size_t k = 0; k < count && k <= failing_at; ++k) {
            script(name_rows(wheel_cmd, 'A' + k, 0, k == failing_at ? f : Fault{}));
        }
    }
};

TEST_F(NamesTest, WheelNameCountFollowsTheVersionNumber) {
    struct Case {
        unsigned char major, minor, revision;
        std::size_t names;
    };
    // The number is 100 * major + 10 * minor + revision, and more than 100 gives 11 names. 0.10.1
    // is 101 and gets 11 though its major is 0; 0.9.9 is 99 and gets 8. 255.255.255 makes 28305,
    // which would be wrong if held in one byte.
    for (const Case c : {Case{1, 0, 0, 8}, Case{1, 0, 1, 11}, Case{0, 9, 9, 8}, Case{0, 10, 1, 11},
                         Case{0, 0, 0, 8}, Case{255, 255, 255, 11}}) {
        SCOPED_TRACE(::testing::Message()
                     << int(c.major) << "." << int(c.minor) << "." << int(c.revision));
        // Clears the calls of the previous case, so that the count at the end of the loop is this
        // case's alone.
        attached_->clear_calls();
        script({description_row(c.major, c.minor, c.revision, 5)});
        script_wheel_names(c.names);
        auto table = garbage_table<11>();
        EXPECT_EQ(read_wheel_names_tavo(handle_, table.data()), 0);
        expect_table(table, c.names, wheel_cmd, 0);
        expect_chat_done();
        // One description read and three transfers a name: 25 for 8 names, 34 for 11.
        EXPECT_EQ(transfers(), 1 + 3 * c.names);
    }
}

// Every byte value as the letter, on a wheel at version 100 and one at 101.
TEST_F(NamesTest, FilterNameCountFollowsTheLetterAloneOnEveryByteValue) {
    for (unsigned char version_minor : {0, 1}) {  // 1.0.0 is 100, 1.0.1 is 101
        for (int value = 0; value < 256; ++value) {
            const auto letter = static_cast<unsigned char>(value);
            SCOPED_TRACE(::testing::Message()
                         << "letter " << value << " at version 10" << int(version_minor));
            // Stays 0 for a letter that names no wheel, and for 'I' to 'K' at version 100. Then
            // only the description read is scripted, so a name request would fail the test.
            std::size_t names = 0;
            if (letter >= 'A' && letter <= 'E') names = 5;
            if (letter >= 'F' && letter <= 'H') names = 8;
            if (letter >= 'I' && letter <= 'K' && version_minor == 1) names = 7;
            script({description_row(1, 0, version_minor, 5)});  // filter count plays no part
            for (std::size_t k = 0; k < names; ++k) {
                script(name_rows(filter_cmd, letter, static_cast<unsigned char>(k + 1)));
            }
            auto table = garbage_table<8>();
            // Where char is signed, 200 arrives as -56, and it must be refused like any other
            // value outside the letters.
            EXPECT_EQ(read_filter_names_tavo(handle_, static_cast<char>(letter), table.data()),
                      names > 0 ? 0 : -2);
            expect_table(table, names, filter_cmd, letter);
            expect_chat_done();
            // Rows left over from one letter would upset all the following ones, so the first
            // mismatch ends the test.
            if (!chat_->finished()) return;
        }
    }
}

TEST_F(NamesTest, AFailedNameExchangeEndsTheReadWithEarlierSlotsKept) {
    const Fault faults[] = {
        {"send fails (both reads still made)", 1},
        {"first read fails (the second still made)", 2},
        {"second read fails", 3},
        {"first reply byte 1 wrong", 0, 1, 1},
        {"first reply byte 2 wrong", 0, 1, 2},
        {"first reply byte 3 wrong", 0, 1, 3},
        {"first reply byte 4 wrong", 0, 1, 4},
        {"second reply byte 1 wrong", 0, 2, 1},
        {"second reply byte 2 wrong", 0, 2, 2},
        {"second reply byte 3 wrong", 0, 2, 3},
        {"second reply byte 4 wrong", 0, 2, 4},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.what);
        // The third wheel name fails: no request for the fourth follows.
        script({description_row(2, 0, 0)});
        // The fault is at index 2: 'A' and 'B' succeed and keep slots 0 and 1, 'C' fails, and the
        // other slots must be zero.
        script_wheel_names(11, 2, f);
        auto wheels = garbage_table<11>();
        EXPECT_EQ(read_wheel_names_tavo(handle_, wheels.data()), -3);
        expect_table(wheels, 2, wheel_cmd, 0);
        expect_chat_done();

        // The first filter name of 'G' fails.
        script({description_row(2, 0, 0)});
        // A failure at the first name keeps nothing, though the description read before it
        // succeeded.
        script(name_rows(filter_cmd, 'G', 1, f));
        auto filters = garbage_table<8>();
        EXPECT_EQ(read_filter_names_tavo(handle_, 'G', filters.data()), -3);
        expect_table(filters, 0, filter_cmd, 'G');
        expect_chat_done();
    }
}

TEST_F(NamesTest, RepliesBytes0And5AndTheFirstRepliesNameAreNotExamined) {
    script({description_row(1, 0, 0)});
    const Bytes request = ft14({22, filter_cmd, 'B', 1});
    const Bytes first = reply_of(filter_cmd, 'B', 1, "IGNORED!", 0x00, 0xFF);
    const Bytes second = reply_of(filter_cmd, 'B', 1, "Luminanc", 0x99, 0x42);
    script({feature_send(request), feature_get(request, first), feature_get(first, second)});
    // The read returns 0 only after all five names of 'B', so the other four need ordinary
    // exchanges.
    for (unsigned char k = 2; k <= 5; ++k) script(name_rows(filter_cmd, 'B', k));
    auto filters = garbage_table<8>();
    EXPECT_EQ(read_filter_names_tavo(handle_, 'B', filters.data()), 0);
    EXPECT_STREQ(filters[0].name, "Luminanc");  // eight bytes, ended by byte 8
    EXPECT_EQ(filters[0].name[8], 0);
    expect_chat_done();
}

TEST_F(NamesTest, RefusalsLeaveTheTableZero) {
    // A handle whose device is NULL is refused with -1, just like a NULL handle.
    tavo_device no_device{TAVO_VENDOR_ID, TAVO_PRODUCT_ID, nullptr, nullptr};
    auto wheels = garbage_table<11>();
    auto filters = garbage_table<8>();
    EXPECT_EQ(read_wheel_names_tavo(nullptr, wheels.data()), -1);
    expect_table(wheels, 0, wheel_cmd, 0);
    EXPECT_EQ(read_filter_names_tavo(&no_device, 'A', filters.data()), -1);
    expect_table(filters, 0, filter_cmd, 'A');
    EXPECT_EQ(read_wheel_names_tavo(handle_, nullptr), -1);
    EXPECT_EQ(read_filter_names_tavo(handle_, 'A', nullptr), -1);
    // All four refusals above come before the description read, so the wheel sees nothing.
    EXPECT_EQ(transfers(), 0u);

    // A failed description read gives -2 whatever the letter.
    for (char letter : {'A', 'z'}) {
        script({failing(testhid::input(in8({11}), {}))});
        // Filled anew for each letter, because the call before has zeroed the table and would hide
        // one that no longer does.
        filters = garbage_table<8>();
        EXPECT_EQ(read_filter_names_tavo(handle_, letter, filters.data()), -2);
        expect_table(filters, 0, filter_cmd, 'A');
    }
    // Here the transfer itself succeeds and the description is refused for its content, with the
    // same -2 as a failed read.
    script({testhid::input(in8({11}), in8({11, 1, 0, 0, 10}))});
    wheels = garbage_table<11>();
    EXPECT_EQ(read_wheel_names_tavo(handle_, wheels.data()), -2);
    expect_table(wheels, 0, wheel_cmd, 0);
    expect_chat_done();
}

}  // namespace
}  // namespace tavo_test

// The description and status reports: one transfer each, checked and decoded field
// by field, with exactly the fields each failure leaves written.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "common/wire.hpp"
#include "wheel_fixture.hpp"

namespace tavo_test {
namespace {

using testhid::failing;
using testhid::input;

// Copies the record into a tuple so that one EXPECT_EQ compares it field by field and leaves
// padding bytes out. A field missing from this list would escape both the decoded-value checks and
// the poison checks.
auto fields(const tavo_description &d) {
    return std::tuple(d.report_id, d.version_major, d.version_minor, d.version_revision,
                      d.filter_count, d.byte5_char, d.byte6_value);
}
auto fields(const tavo_status &s) {
    return std::tuple(s.report_id, s.flag_1, s.flag_2, s.flag_3, s.position, s.byte5_value);
}

// One row of the table: the scripted reply, the expected return code, and a function that repeats
// on a poisoned record just the writes the call should make. A field that `writes` leaves alone is
// thereby expected to still hold its poison.
struct DescriptionCase {
    const char *what;
    Row reply;
    int result;
    std::function<void(tavo_description &)> writes;  // applied to the poisoned record
};

// Sets the report number together with the versions, because a reply refused for its filter count
// has already had these four fields stored.
void versions(tavo_description &d, int16_t major, int16_t minor, int16_t revision) {
    d.report_id = 11;
    d.version_major = major;
    d.version_minor = minor;
    d.version_revision = revision;
}

class DescriptionTest : public WheelTest {};

TEST_F(DescriptionTest, DecodesOrRefusesEachReport) {
    const Bytes request = in8({11});
    // Expected writes of an accepted report. The lambda captures by value, since the returned
    // function outlives the arguments it was made from.
    auto all = [](int16_t ma, int16_t mi, int16_t re, int16_t count, unsigned char b5,
                  uint16_t b6) {
        return [=](tavo_description &d) {
            versions(d, ma, mi, re);
            d.filter_count = count;
            d.byte5_char = b5;
            d.byte6_value = b6;
        };
    };
    // For replies refused at the filter count: the versions before it are written, while the count
    // itself and the two fields after it keep their poison.
    auto only_versions = [](int16_t ma, int16_t mi, int16_t re) {
        return [=](tavo_description &d) { versions(d, ma, mi, re); };
    };
    // For a wrong report number or a failed transfer: not even report_id may be written.
    auto nothing = [](tavo_description &) {};
    // Filter counts 5, 6, 7 and 9 are accepted; 4, 10 and 0xFF give -3. A reply of four bytes has
    // no count and is refused the same way, whereas one of five bytes is accepted with the missing
    // bytes 5 and 6 read as 0. A version byte of 0xFF must come out as 255, not as -1 through a
    // signed char.
    const DescriptionCase cases[] = {
        {"valid", input(request, in8({11, 1, 2, 3, 5, 'c', 6, 0})), 0, all(1, 2, 3, 5, 'c', 6)},
        {"filter count 9", input(request, in8({11, 0, 0, 0, 9})), 0, all(0, 0, 0, 9, 0, 0)},
        {"0xFF widens to 255", input(request, in8({11, 0xFF, 0xFF, 0xFF, 7, 0xFF, 0xFF, 0xFF})), 0,
         all(255, 255, 255, 7, 0xFF, 255)},
        {"byte 7 has no effect", input(request, in8({11, 1, 2, 3, 5, 'c', 6, 0xAB})), 0,
         all(1, 2, 3, 5, 'c', 6)},
        {"report 10 instead of 11", input(request, in8({10, 1, 2, 3, 5})), -3, nothing},
        {"filter count 4", input(request, in8({11, 1, 2, 3, 4, 'c', 6})), -3,
         only_versions(1, 2, 3)},
        {"filter count 10", input(request, in8({11, 4, 5, 6, 10, 'c', 6})), -3,
         only_versions(4, 5, 6)},
        {"filter count 0xFF", input(request, in8({11, 4, 5, 6, 0xFF})), -3, only_versions(4, 5, 6)},
        {"short reply without byte 4", input(request, {11, 1, 2, 3}), -3, only_versions(1, 2, 3)},
        {"short reply up to byte 4", input(request, {11, 1, 2, 3, 6}), 0, all(1, 2, 3, 6, 0, 0)},
        {"transfer fails", failing(input(request, {})), -2, nothing},
        {"transfer returns 0", failing(input(request, in8({11, 1, 2, 3, 5})), 0), -2, nothing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        script({c.reply});
        auto got = poisoned<tavo_description>();
        // Both records start from the same poison, so an unwritten field compares equal and a
        // write too many shows up as a difference.
        auto want = poisoned<tavo_description>();
        c.writes(want);
        EXPECT_EQ(get_tavo_description(handle_, &got), c.result);
        EXPECT_EQ(fields(got), fields(want));
        expect_chat_done();
    }
    // The count runs over the whole loop: one transfer for each row, refused rows included, so a
    // retry after a failure would be noticed.
    EXPECT_EQ(transfers(), std::size(cases));
}

TEST_F(DescriptionTest, UnusableHandleOrRecordIsRefusedWithoutTransfer) {
    // The handle is not null here but its two pointers are, so this reaches a different check from
    // the null handle.
    tavo_device no_device{TAVO_VENDOR_ID, TAVO_PRODUCT_ID, nullptr, nullptr};
    auto got = poisoned<tavo_description>();
    EXPECT_EQ(get_tavo_description(nullptr, &got), -1);
    EXPECT_EQ(get_tavo_description(&no_device, &got), -1);
    EXPECT_EQ(get_tavo_description(handle_, nullptr), -1);
    // The refused calls were given a valid record and must have left its poison as it was.
    EXPECT_EQ(fields(got), fields(poisoned<tavo_description>()));
    EXPECT_EQ(transfers(), 0u);
}

TEST(VersionNumber, WeighsPartsWithoutReducingThemToDigits) {
    struct Case {
        int16_t major, minor, revision;
        int number;
    };
    // The number is 100 x major + 10 x minor + revision, with no carry or clamping. So 0.10.1
    // gives 0 + 100 + 1 = 101, the same as 1.0.1, and 255.255.255 gives 25500 + 2550 + 255 =
    // 28305.
    for (const Case c : {Case{1, 0, 0, 100}, Case{1, 0, 1, 101}, Case{0, 9, 9, 99},
                         Case{0, 10, 1, 101}, Case{255, 255, 255, 255 * 111}}) {
        tavo_description d{};
        d.version_major = c.major;
        d.version_minor = c.minor;
        d.version_revision = c.revision;
        EXPECT_EQ(tavo::wire::version_number(d), c.number)
            << c.major << "." << c.minor << "." << c.revision;
    }
}

// Works as DescriptionCase does, for the status record.
struct StatusCase {
    const char *what;
    Row reply;
    int result;
    std::function<void(tavo_status &)> writes;
};

class StatusTest : public WheelTest {};

TEST_F(StatusTest, DecodesOrRefusesEachReport) {
    const Bytes request = in8({10});
    // Expected writes of a report refused part way: `n` is how many flags were stored before the
    // refusal. For the bytes FF 01, flags(1, 1) sets flag_1 to 1 and leaves flag_2 and everything
    // after it poisoned.
    auto flags = [](int n, unsigned char f1 = 0, unsigned char f2 = 0, unsigned char f3 = 0) {
        return [=](tavo_status &s) {
            s.report_id = 10;
            if (n > 0) s.flag_1 = f1;
            if (n > 1) s.flag_2 = f2;
            if (n > 2) s.flag_3 = f3;
        };
    };
    auto all = [](unsigned char f1, unsigned char f2, unsigned char f3, uint16_t position,
                  uint16_t b5) {
        // Assigns the members by position, so this list has to follow the order in which
        // tavo_status declares them.
        return [=](tavo_status &s) { s = {10, f1, f2, f3, position, b5}; };
    };
    auto nothing = [](tavo_status &) {};
    // A flag byte of 0x00 decodes to 0 and 0xFF to 1; the other values tried give -3 at that flag.
    // Positions 0 and 10 pass, while 11 is refused after the three flags are stored. A reply of
    // the report number alone is accepted as zeros, unlike a description, where the missing filter
    // count is out of range.
    const StatusCase cases[] = {
        {"flags 00 FF 00", input(request, in8({10, 0x00, 0xFF, 0x00, 3, 0x42})), 0,
         all(0, 1, 0, 3, 0x42)},
        {"all flags set, position 10, byte 5 0xFF",
         input(request, in8({10, 0xFF, 0xFF, 0xFF, 10, 0xFF})), 0, all(1, 1, 1, 10, 255)},
        {"position 0, bytes 6 and 7 ignored", input(request, in8({10, 0, 0, 0, 0, 0, 9, 9})), 0,
         all(0, 0, 0, 0, 0)},
        {"report 11 instead of 10", input(request, in8({11, 0, 0, 0, 1})), -3, nothing},
        {"flag 1 is 0x01", input(request, in8({10, 0x01, 0, 0, 1})), -3, flags(0)},
        {"flag 1 is 0x7F", input(request, in8({10, 0x7F, 0, 0, 1})), -3, flags(0)},
        {"flag 2 is 0x01 after FF", input(request, in8({10, 0xFF, 0x01, 0, 1})), -3, flags(1, 1)},
        {"flag 3 is 0x80", input(request, in8({10, 0xFF, 0x00, 0x80, 1})), -3, flags(2, 1, 0)},
        {"flag 3 is 0xFE", input(request, in8({10, 0x00, 0xFF, 0xFE, 1})), -3, flags(2, 0, 1)},
        {"position 11", input(request, in8({10, 0xFF, 0, 0xFF, 11, 5})), -3, flags(3, 1, 0, 1)},
        {"position 0xFF", input(request, in8({10, 0, 0, 0, 0xFF, 5})), -3, flags(3, 0, 0, 0)},
        {"short reply of report number only", input(request, {10}), 0, all(0, 0, 0, 0, 0)},
        {"transfer fails", failing(input(request, {})), -2, nothing},
        {"transfer returns 0", failing(input(request, in8({10})), 0), -2, nothing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        script({c.reply});
        auto got = poisoned<tavo_status>();
        auto want = poisoned<tavo_status>();
        c.writes(want);
        EXPECT_EQ(get_tavo_status(handle_, &got), c.result);
        EXPECT_EQ(fields(got), fields(want));
        expect_chat_done();
    }
}

TEST_F(StatusTest, UnusableHandleOrRecordIsRefusedWithoutTransfer) {
    tavo_device no_device{TAVO_VENDOR_ID, TAVO_PRODUCT_ID, nullptr, nullptr};
    auto got = poisoned<tavo_status>();
    EXPECT_EQ(get_tavo_status(nullptr, &got), -1);
    EXPECT_EQ(get_tavo_status(&no_device, &got), -1);
    EXPECT_EQ(get_tavo_status(handle_, nullptr), -1);
    EXPECT_EQ(fields(got), fields(poisoned<tavo_status>()));
    EXPECT_EQ(transfers(), 0u);
}

}  // namespace
}  // namespace tavo_test

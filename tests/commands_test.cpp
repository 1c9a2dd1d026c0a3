// Home, move and clear error: the feature exchange step by step, each function's
// own codes, the bound on the move target and the clear-error write.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "wheel_fixture.hpp"

namespace tavo_test {
namespace {

using testhid::failing;
using testhid::feature_get;
using testhid::feature_send;
using testhid::output;

// How the wheel answers one feature exchange. A reply that is nullopt fails.
struct Exchange {
    const char *what;
    int send_result;
    std::optional<Bytes> first;
    std::optional<Bytes> second;
    // Tells the two meanings of a nullopt `second` apart: a read that fails, or one that is never
    // attempted. When true, `first` must hold a value, because exchange_rows dereferences it.
    bool second_read_made;
    int home_code;  // what home_tavo returns
    // Each failure code sits three below home's for the same step, as -1, -2 and -3 already mean
    // an unusable handle, an unreadable description and a position out of range. A failed send is
    // thus -1 from home and -4 from move.
    int move_code;  // what move_tavo returns
};

// The rows of that exchange for `request`: the second read must see the buffer
// exactly as the first reply left it.
std::vector<Row> exchange_rows(const Bytes &request, const Exchange &e) {
    std::vector<Row> rows{feature_send(request, e.send_result)};
    // A send result of 0 counts as failure just like -1, so no read may follow it.
    if (e.send_result <= 0) return rows;
    rows.push_back(e.first ? feature_get(request, *e.first) : failing(feature_get(request, {})));
    if (!e.second_read_made) return rows;
    Bytes after_first = request;
    // Only the bytes the reply brought are overwritten. With request {20, 4, ...} and the short
    // reply {20, 0xFF}, the second read sees 20, 0xFF and then the request's own tail. A reply
    // must not be longer than the request, or the copy runs past the buffer.
    std::copy(e.first->begin(), e.first->end(), after_first.begin());
    rows.push_back(e.second ? feature_get(after_first, *e.second)
                            : failing(feature_get(after_first, {})));
    return rows;
}

// `R` stands for the request's own report number, filled in per function.
constexpr unsigned char R = 0xEE;
// Replaces the marker wherever it occurs, not just in byte 0, so no row can use 0xEE as ordinary
// data.
Bytes with_report(Bytes b, unsigned char report) {
    std::replace(b.begin(), b.end(), R, report);
    return b;
}
std::optional<Bytes> with_report(const std::optional<Bytes> &b, unsigned char report) {
    return b ? std::optional(with_report(*b, report)) : std::nullopt;
}

Exchange for_report(Exchange e, unsigned char report) {
    e.first = with_report(e.first, report);
    e.second = with_report(e.second, report);
    return e;
}

// The first reply must carry the request's report number, checked before the second read. Its byte
// 1 must be 0xFF, but that is judged only after the second read: with both faults home gives -4,
// not -5. Byte 1 of the second reply is the result, so {0x99, 7, 1, 2} yields 7.
const Exchange exchanges[] = {
    {"result byte 0", 14, ft14({R, 0xFF}), ft14({R, 0}), true, 0, 0},
    {"result byte 3", 14, ft14({R, 0xFF}), ft14({R, 3}), true, 3, 3},
    {"result byte 0xFF is 255", 14, ft14({R, 0xFF}), ft14({R, 0xFF}), true, 255, 255},
    {"second reply's byte 0 is not examined", 14, ft14({R, 0xFF}), ft14({0x99, 7, 1, 2}), true, 7,
     7},
    {"short replies are used as they came", 1, Bytes{R, 0xFF}, Bytes{R, 4}, true, 4, 4},
    {"send fails", -1, std::nullopt, std::nullopt, false, -1, -4},
    {"send returns 0", 0, std::nullopt, std::nullopt, false, -1, -4},
    {"first read fails", 14, std::nullopt, std::nullopt, false, -2, -5},
    {"first reply is another report", 14, ft14({0x13, 0xFF}), std::nullopt, false, -3, -6},
    {"first reply is report 0", 14, Bytes{0}, std::nullopt, false, -3, -6},
    {"second read fails", 14, ft14({R, 0xFF}), std::nullopt, true, -4, -7},
    {"second read fails with a bad acknowledge too", 14, ft14({R, 0x00}), std::nullopt, true, -4,
     -7},
    {"acknowledge 0x00", 14, ft14({R, 0x00}), ft14({R, 0}), true, -5, -8},
    {"acknowledge 0xFE", 14, ft14({R, 0xFE}), ft14({R, 0}), true, -5, -8},
};

class CommandTest : public WheelTest {};

TEST_F(CommandTest, HomeRunsTheFeatureExchangeOnReport21) {
    for (const auto &e : exchanges) {
        SCOPED_TRACE(e.what);
        const Exchange mine = for_report(e, 21);
        script(exchange_rows(ft14({21}), mine));
        EXPECT_EQ(home_tavo(handle_), e.home_code);
        expect_chat_done();
    }
}

TEST_F(CommandTest, MoveReadsTheDescriptionThenRunsTheFeatureExchangeOnReport20) {
    for (const auto &e : exchanges) {
        SCOPED_TRACE(e.what);
        const Exchange mine = for_report(e, 20);
        // The filter count of 5 keeps the target 4 used below in range, so every code comes from
        // the exchange itself.
        script({description_row(1, 0, 0, 5)});
        script(exchange_rows(ft14({20, 4}), mine));
        EXPECT_EQ(move_tavo(handle_, 4), e.move_code);
        expect_chat_done();
    }
}

TEST_F(CommandTest, MovePassesPositionsUpToTheFilterCountAsWholeNumbers) {
    const Exchange ok{"", 14, ft14({20, 0xFF}), ft14({20, 0}), true, 0, 0};
    struct Case {
        unsigned char filters;
        uint16_t position;
        int result;
    };
    // The bound is inclusive: 5 of 5 passes and 6 fails. Cut to one byte, 256 and 261 would become
    // 0 and 5 and look valid, so their -3 shows that the full 16-bit value is compared.
    for (const Case c :
         {Case{5, 0, 0}, Case{5, 1, 0}, Case{5, 5, 0}, Case{5, 6, -3}, Case{5, 256, -3},
          Case{5, 261, -3}, Case{5, 65535, -3}, Case{9, 9, 0}, Case{9, 10, -3}, Case{7, 8, -3}}) {
        SCOPED_TRACE(::testing::Message() << "position " << c.position << " of " << int(c.filters));
        script({description_row(1, 0, 0, c.filters)});
        // A refused position gets no exchange rows, since the description read is the only
        // transfer expected.
        if (c.result == 0) {
            const auto p = static_cast<unsigned char>(c.position);
            Exchange sent = ok;
            sent.first = ft14({20, 0xFF});
            script(exchange_rows(ft14({20, p}), sent));
        }
        EXPECT_EQ(move_tavo(handle_, c.position), c.result);
        expect_chat_done();
    }
}

TEST_F(CommandTest, MoveSendsNothingWhenTheDescriptionCannotBeRead) {
    const Row bad_descriptions[] = {
        failing(testhid::input(in8({11}), {})),
        testhid::input(in8({11}), in8({11, 1, 0, 0, 4})),  // filter count 4
        testhid::input(in8({11}), in8({10, 1, 0, 0, 5})),  // the status report instead
    };
    for (const auto &row : bad_descriptions) {
        script({row});
        EXPECT_EQ(move_tavo(handle_, 1), -2);
        expect_chat_done();
    }
    // One transfer per row: the failed description read is neither retried nor followed by a send.
    EXPECT_EQ(transfers(), std::size(bad_descriptions));
}

TEST_F(CommandTest, ClearErrorWritesReport2OnceAndReportsAFailedWrite) {
    struct Case {
        int write_result;
        int code;
    };
    // Any positive write result counts as success, even 1 for the two-byte report; 0 and below
    // give -2.
    for (const Case c : {Case{2, 0}, Case{1, 0}, Case{0, -2}, Case{-1, -2}}) {
        SCOPED_TRACE(c.write_result);
        script({output({2, 0}, c.write_result)});
        EXPECT_EQ(clear_error_tavo(handle_), c.code);
        expect_chat_done();
    }
}

TEST_F(CommandTest, UnusableHandleIsRefusedWithoutTransfer) {
    tavo_device no_device{TAVO_VENDOR_ID, TAVO_PRODUCT_ID, nullptr, nullptr};
    for (const tavo_device *h : {static_cast<const tavo_device *>(nullptr),
                                 static_cast<const tavo_device *>(&no_device)}) {
        EXPECT_EQ(home_tavo(h), -1);
        EXPECT_EQ(move_tavo(h, 1), -1);
        EXPECT_EQ(clear_error_tavo(h), -1);
    }
    // Home also returns -1 for a failed send, so the code alone would not prove the handle was
    // refused first; the zero count does.
    EXPECT_EQ(transfers(), 0u);
}

}  // namespace
}  // namespace tavo_test

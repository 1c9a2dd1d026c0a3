// Discovery, handles and the HID layer's release.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "tavo.h"
#include "testhid/alloc.hpp"
#include "testhid/bus.hpp"
#include "testhid/chat.hpp"

namespace {

using testhid::Bus;
using testhid::Identity;

// The bus is a single object shared by the whole process, so devices left by one test would be
// seen by the next; it is emptied before and after each.
class BusTest : public ::testing::Test {
  protected:
    void SetUp() override { Bus::instance().detach_all(); }
    void TearDown() override {
        // Checked before detaching, while the count still tells of this test's handles. Each test
        // must therefore close what it opens.
        EXPECT_EQ(Bus::instance().open_handles(), 0) << "a device was left open";
        Bus::instance().detach_all();
    }
    // The ChatDevice gets no script, since these tests open and list devices but make no
    // transfers. Fields left out of the Identity take their defaults, which are those of a wheel
    // that can be opened.
    static void attach(Identity id) {
        Bus::instance().attach(std::move(id), std::make_shared<testhid::ChatDevice>());
    }
    // One stranger shares the product id and the other the vendor id, so a filter that compares
    // only one of them lets a stranger through. They stand between the wheels, so the list must
    // also be linked across gaps.
    static void attach_three_wheels_and_a_stranger() {
        attach({.serial_number = L"W-001"});
        attach({.vendor_id = 0x1234, .product_id = 0x82CD, .serial_number = L"OTHER"});
        attach({.serial_number = std::nullopt});
        attach({.vendor_id = 0x10C4, .product_id = 0x0001, .serial_number = L"OTHER2"});
        attach({.serial_number = L"W-003"});
    }
    // A missing serial becomes "(none)", so that its record keeps its place in the comparison. A
    // NULL list gives an empty vector.
    static std::vector<std::wstring> serials(const wheel_info *list) {
        std::vector<std::wstring> out;
        for (; list != nullptr; list = list->next) {
            out.push_back(list->serial_number ? list->serial_number : L"(none)");
        }
        return out;
    }
};

TEST_F(BusTest, NoWheelGivesNullAndStillFreesHidapisNullListOnce) {
    attach({.vendor_id = 0x1234, .product_id = 0x5678, .serial_number = L"X"});
    EXPECT_EQ(enumerate_wheels(), nullptr);
    EXPECT_EQ(Bus::instance().enumerate_calls(), 1);
    // Even a NULL list from HIDAPI is handed back to it, once, so the freeing doesn't depend on
    // what was found.
    EXPECT_EQ(Bus::instance().free_enumeration_calls(), 1);
    EXPECT_TRUE(Bus::instance().last_freed_list_was_null());
}

TEST_F(BusTest, ListsWheelsInHidapisOrderWithOwnCopiesOfTheirSerials) {
    attach_three_wheels_and_a_stranger();
    wheel_info *list = enumerate_wheels();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(serials(list), (std::vector<std::wstring>{L"W-001", L"(none)", L"W-003"}));
    for (const wheel_info *w = list; w != nullptr; w = w->next) {
        EXPECT_EQ(w->vendor_id, 0x10C4);
        EXPECT_EQ(w->product_id, 0x82CD);
    }
    // The second wheel has no serial, and its record says so with NULL rather than an empty
    // string.
    EXPECT_EQ(list->next->serial_number, nullptr);
    EXPECT_EQ(list->next->next->next, nullptr);
    // HIDAPI's list is gone (scribbled over and freed), and no serial points into it.
    EXPECT_EQ(Bus::instance().free_enumeration_calls(), 1);
    EXPECT_FALSE(Bus::instance().last_freed_list_was_null());
    const auto theirs = Bus::instance().last_enumerated_serials();
    for (const wheel_info *w = list; w != nullptr; w = w->next) {
        if (w->serial_number != nullptr) {
            // The serials are compared by address, not by text: the texts are equal, and only the
            // pointers tell a copy from a borrowed string.
            EXPECT_EQ(std::find(theirs.begin(), theirs.end(), w->serial_number), theirs.end());
        }
    }
    wheels_free_enumeration(list);
}

TEST_F(BusTest, ListSurvivesExitAndOpeningTheWheelItNames) {
    attach({.serial_number = L"W-001"});
    wheel_info *list = enumerate_wheels();
    ASSERT_NE(list, nullptr);
    tavo_device *h = open_tavo(list->vendor_id, list->product_id, list->serial_number);
    ASSERT_NE(h, nullptr);
    close_tavo(h);
    // Exit comes after the close and before the list is read again, which shows that the records
    // don't depend on the HID layer's lifetime.
    EXPECT_EQ(exit_tavo(), 0);
    EXPECT_EQ(serials(list), std::vector<std::wstring>{L"W-001"});
    wheels_free_enumeration(list);
}

TEST_F(BusTest, TwoEnumerationsAreIndependentLists) {
    attach({.serial_number = L"W-001"});
    wheel_info *a = enumerate_wheels();
    wheel_info *b = enumerate_wheels();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a->serial_number, b->serial_number);
    wheels_free_enumeration(a);
    // Read after the first list is freed: a record or serial shared by both lists would be gone by
    // now.
    EXPECT_EQ(serials(b), std::vector<std::wstring>{L"W-001"});
    wheels_free_enumeration(b);
    wheels_free_enumeration(nullptr);
}

// Three records and two serial copies: five allocations, each failed in turn.
TEST_F(BusTest, EveryFailedAllocationOfEnumerationGivesNullAndLeaksNothing) {
    attach_three_wheels_and_a_stranger();
    int allocations = 0;
    {
        // The nth allocation to fail counts from 1, so 0 fails none and only counts. The block
        // ends the counting before the loop makes its own FailAllocation objects.
        testhid::FailAllocation count_only(0);
        wheel_info *list = enumerate_wheels();
        allocations = count_only.allocations();
        wheels_free_enumeration(list);
    }
    // The loop covers every failure point only if this count is right: 3 records + 2 serials, as
    // the wheel without a serial needs no copy.
    ASSERT_EQ(allocations, 5);
    for (int nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE("failing allocation " + std::to_string(nth));
        // The counting run has already freed a list, so the loop compares with the count at its
        // own start.
        const int frees_before = Bus::instance().free_enumeration_calls();
        testhid::FailAllocation fail(nth);
        EXPECT_EQ(enumerate_wheels(), nullptr);
        // Without this, a NULL for some other reason would pass as a handled allocation failure.
        EXPECT_TRUE(fail.failed());
        EXPECT_EQ(Bus::instance().free_enumeration_calls(), frees_before + 1);
    }
}

TEST_F(BusTest, OpenFindsNoDeviceAndAllocatesNothing) {
    attach({.serial_number = L"W-001"});
    // This device is present but can't be opened, a different path from the serial W-404, which
    // isn't there at all.
    attach({.serial_number = L"LOCKED", .openable = false});
    testhid::FailAllocation count_only(0);
    EXPECT_EQ(open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"W-404"), nullptr);
    EXPECT_EQ(open_tavo(0x1234, TAVO_PRODUCT_ID, L"W-001"), nullptr);
    EXPECT_EQ(open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"LOCKED"), nullptr);
    // No allocation on these paths means that the device is opened first and memory for the handle
    // is taken only afterwards.
    EXPECT_EQ(count_only.allocations(), 0);
}

TEST_F(BusTest, OpenCopiesTheCallersSerialAndIds) {
    // Opening accepts ids other than a wheel's, while enumeration lists only the wheel's own.
    attach({.vendor_id = 0x1234, .product_id = 0x5678, .serial_number = L"ANY-1"});
    wchar_t mine[] = L"ANY-1";
    tavo_device *h = open_tavo(0x1234, 0x5678, mine);
    ASSERT_NE(h, nullptr);
    std::wmemset(mine, L'?', 5);
    EXPECT_NE(h->serial_number, mine);
    EXPECT_STREQ(h->serial_number, L"ANY-1");
    EXPECT_EQ(h->vendor_id, 0x1234);
    EXPECT_EQ(h->product_id, 0x5678);
    EXPECT_NE(h->device, nullptr);
    close_tavo(h);
}

TEST_F(BusTest, OpenWithoutSerialTakesTheFirstWheelAndKeepsSerialNull) {
    attach({.serial_number = L"W-001"});
    attach({.serial_number = L"W-002"});
    tavo_device *h = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, nullptr);
    ASSERT_NE(h, nullptr);
    // The handle records what the caller passed, not the serial of the device found, which here is
    // W-001.
    EXPECT_EQ(h->serial_number, nullptr);
    EXPECT_EQ(h->vendor_id, TAVO_VENDOR_ID);
    EXPECT_EQ(Bus::instance().open_handles(), 1);
    close_tavo(h);
    // Closing NULL does nothing, so the result of a failed open can be passed on without a test.
    close_tavo(nullptr);
    EXPECT_EQ(Bus::instance().open_handles(), 0);
}

TEST_F(BusTest, TwoOpensGiveIndependentHandles) {
    attach({.serial_number = L"W-001"});
    tavo_device *a = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"W-001");
    tavo_device *b = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"W-001");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->device, b->device);
    EXPECT_NE(a->serial_number, b->serial_number);
    close_tavo(a);
    // Read after the first handle is closed, so a serial shared by the two would show.
    EXPECT_STREQ(b->serial_number, L"W-001");
    close_tavo(b);
}

// One allocation, with or without a serial: the handle's block holds its serial copy.
TEST_F(BusTest, EveryFailedAllocationOfOpenClosesTheDeviceAndGivesNull) {
    attach({.serial_number = L"W-001"});
    struct Case {
        const wchar_t *serial;
        int allocations;
    };
    for (const Case c : {Case{L"W-001", 1}, Case{nullptr, 1}}) {
        {
            testhid::FailAllocation count_only(0);
            // Opened and closed within the count, so the figure covers both calls.
            close_tavo(open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, c.serial));
            ASSERT_EQ(count_only.allocations(), c.allocations);
        }
        for (int nth = 1; nth <= c.allocations; ++nth) {
            SCOPED_TRACE("failing allocation " + std::to_string(nth));
            testhid::FailAllocation fail(nth);
            EXPECT_EQ(open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, c.serial), nullptr);
            EXPECT_TRUE(fail.failed());
            // The device is already open when the allocation fails, so open_tavo must close it
            // before it returns NULL; otherwise the count would stay at 1.
            EXPECT_EQ(Bus::instance().open_handles(), 0);
        }
    }
}

TEST_F(BusTest, ExitPassesHidExitsResultOn) {
    for (int result : {0, -1}) {
        Bus::instance().set_exit_result(result);
        EXPECT_EQ(exit_tavo(), result);
    }
    EXPECT_EQ(Bus::instance().exit_calls(), 2);
    // Exit passes the result on without listing devices first.
    EXPECT_EQ(Bus::instance().enumerate_calls(), 0);
}

}  // namespace

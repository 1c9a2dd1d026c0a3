// A wheel on the test bus, scripted as a chat table, with an open handle to it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tavo.h"
#include "testhid/bus.hpp"
#include "testhid/chat.hpp"

namespace tavo_test {

using testhid::Bytes;
using testhid::Row;

// Buffers the library sends, with zeros after the leading bytes.
inline Bytes in8(std::initializer_list<unsigned char> b) {
    return testhid::report(8, b);
}
inline Bytes ft14(std::initializer_list<unsigned char> b) {
    return testhid::report(14, b);
}

// The description read every move and name read starts with.
inline Row description_row(unsigned char major, unsigned char minor, unsigned char revision,
                           unsigned char filters = 5) {
    return testhid::input(in8({11}), in8({11, major, minor, revision, filters, 'x', 7}));
}

// A byte pattern a record is filled with first, to see which fields a call wrote.
template <class T>
T poisoned() {
    T record;
    std::memset(&record, 0x5A, sizeof record);
    return record;
}

class WheelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testhid::Bus::instance().detach_all();
        chat_ = std::make_shared<testhid::ChatDevice>();
        attached_ = testhid::Bus::instance().attach({.serial_number = L"W1"}, chat_);
        handle_ = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"W1");
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        close_tavo(handle_);
        EXPECT_EQ(testhid::Bus::instance().open_handles(), 0);
        testhid::Bus::instance().detach_all();
    }

    void script(std::vector<Row> rows) { chat_->append(std::move(rows)); }
    // Every scripted row used, in order, with the exact bytes, and nothing more.
    void expect_chat_done() { EXPECT_TRUE(chat_->finished()) << chat_->problems(); }
    std::size_t transfers() const { return attached_->calls().size(); }

    std::shared_ptr<testhid::ChatDevice> chat_;
    std::shared_ptr<testhid::Attached> attached_;
    tavo_device *handle_ = nullptr;
};

}  // namespace tavo_test

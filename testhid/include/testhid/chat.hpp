// A scripted device: a chat table whose rows are, in order, the transfer the library
// must make (operation and every byte of the buffer as sent, which gives its length)
// and what the device does in return (the reply bytes and the value to return).
//
// A call that does not match its row, or comes after the last row, is recorded as
// a mismatch and fails with -1. A test ends by checking `finished()`.
#pragma once

#include <string>
#include <vector>

#include "testhid/bus.hpp"

namespace testhid {

struct Row {
    Op op;
    Bytes expect;               // the whole buffer as the library must send it
    Bytes reply;                // reads: bytes written into the buffer (may be short)
    std::optional<int> result;  // default: reads return reply.size(), sends the length
};

// Row builders, so that a table reads as an exchange.
Row input(Bytes expect, Bytes reply);
Row feature_send(Bytes expect, std::optional<int> result = std::nullopt);
Row feature_get(Bytes expect, Bytes reply);
Row output(Bytes expect, std::optional<int> result = std::nullopt);
Row failing(Row row, int result = -1);  // the transfer returns `result`, writes nothing

// A buffer of `length` bytes with the given leading bytes and zeros after.
Bytes report(std::size_t length, std::initializer_list<unsigned char> leading);

class ChatDevice : public Device {
  public:
    explicit ChatDevice(std::vector<Row> rows = {}) : rows_(std::move(rows)) {}
    void append(std::vector<Row> rows);
    int transfer(Op op, std::span<unsigned char> buffer) override;

    // Every row used and no mismatch; otherwise a description of what went wrong.
    bool finished() const { return mismatches_.empty() && next_ == rows_.size(); }
    std::string problems() const;
    std::size_t rows_used() const { return next_; }

  private:
    std::vector<Row> rows_;
    std::size_t next_ = 0;
    std::vector<std::string> mismatches_;
};

}  // namespace testhid

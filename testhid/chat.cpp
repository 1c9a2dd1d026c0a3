/*
 * Plays a device from a script of expected transfers. The row builders describe each transfer and
 * its answer, ChatDevice::transfer() uses the rows up strictly in order, and problems() afterwards
 * tells what differed or was left over. A mismatch is noted and answered with -1, so the code
 * under test runs on through its failure path.
 */
#include "testhid/chat.hpp"

#include <algorithm>
#include <sstream>

namespace testhid {
namespace {

std::string hex(std::span<const unsigned char> bytes) {
    std::ostringstream out;
    out << '[' << std::hex;
    // The int conversion prints a number instead of a character; there is no padding, so byte 10
    // shows as "a".
    for (std::size_t i = 0; i < bytes.size(); ++i) out << (i ? " " : "") << int(bytes[i]);
    out << ']';
    return out.str();
}

}  // namespace

Row input(Bytes expect, Bytes reply) {
    return {Op::get_input_report, std::move(expect), std::move(reply), std::nullopt};
}
Row feature_send(Bytes expect, std::optional<int> result) {
    return {Op::send_feature_report, std::move(expect), {}, result};
}
Row feature_get(Bytes expect, Bytes reply) {
    return {Op::get_feature_report, std::move(expect), std::move(reply), std::nullopt};
}
Row output(Bytes expect, std::optional<int> result) {
    return {Op::write, std::move(expect), {}, result};
}
// With the reply cleared, a failing read leaves the caller's buffer as it was.
Row failing(Row row, int result) {
    row.reply.clear();
    row.result = result;
    return row;
}

// report(14, {21}) is 21 followed by 13 zeros, the request that home_tavo() sends.
Bytes report(std::size_t length, std::initializer_list<unsigned char> leading) {
    Bytes bytes(leading);
    bytes.resize(length, 0);
    return bytes;
}

void ChatDevice::append(std::vector<Row> rows) {
    rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()),
                 std::make_move_iterator(rows.end()));
}

int ChatDevice::transfer(Op op, std::span<unsigned char> buffer) {
    if (next_ == rows_.size()) {
        mismatches_.push_back(std::string("unexpected ") + op_name(op) + " " + hex(buffer));
        return -1;
    }
    const Row &row = rows_[next_];
    // The row is used up even when it does not match, so the next transfer meets the next row.
    const std::size_t number = next_++;
    // For a read, `expect` is the buffer before the reply. wire::exchange() does not clear it, so
    // the second read's row must expect what the first reply left there.
    if (row.op != op || !std::ranges::equal(row.expect, buffer)) {
        mismatches_.push_back("row " + std::to_string(number) + ": expected " + op_name(row.op) +
                              " " + hex(row.expect) + ", got " + op_name(op) + " " + hex(buffer));
        return -1;
    }
    const bool reads = op == Op::get_input_report || op == Op::get_feature_report;
    if (reads) {
        std::copy_n(row.reply.begin(), std::min(row.reply.size(), buffer.size()), buffer.begin());
    }
    if (row.result) return *row.result;
    // Without a set result, an empty reply makes a read return 0, which wire::transferred() counts
    // as failure.
    return reads ? static_cast<int>(row.reply.size()) : static_cast<int>(buffer.size());
}

// Empty only when every transfer matched and every row was reached.
std::string ChatDevice::problems() const {
    std::string text;
    for (const auto &m : mismatches_) text += m + "\n";
    if (next_ < rows_.size()) {
        text += std::to_string(rows_.size() - next_) +
                " row(s) never reached, first: " + op_name(rows_[next_].op) + " " +
                hex(rows_[next_].expect) + "\n";
    }
    return text;
}

}  // namespace testhid

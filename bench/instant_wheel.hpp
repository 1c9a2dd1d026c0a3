// A wheel that answers at once, allocates nothing and counts its transfers: input
// reports 10 and 11 from fixed bytes, home and move acknowledged with 0xFF and
// completed with 0, every name request echoed with an eight-byte name.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "testhid/bus.hpp"

namespace tavo_bench {

class InstantWheel : public testhid::Device {
  public:
    explicit InstantWheel(std::uint8_t version_minor) : version_minor_(version_minor) {}

    int transfer(testhid::Op op, std::span<unsigned char> b) override {
        ++transfers;
        switch (op) {
            case testhid::Op::get_input_report:
                if (b[0] == 11) return fill(b, {11, 1, version_minor_, 1, 5, 'S', 0, 0});
                return fill(b, {10, 0x00, 0x00, 0xFF, 3, 3, 0, 0});
            case testhid::Op::send_feature_report:
                std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 4), request_.begin());
                reads_ = 0;
                return static_cast<int>(b.size());
            case testhid::Op::get_feature_report:
                ++reads_;
                if (b[0] == 22) {
                    fill(b, {22, request_[1], 0, request_[2], request_[3], 0});
                    std::copy_n("Filter00", 8, b.begin() + 6);
                    return 14;
                }
                return fill(b, {b[0], static_cast<unsigned char>(reads_ == 1 ? 0xFF : 0)}), 14;
            case testhid::Op::write:
                return static_cast<int>(b.size());
        }
        return -1;
    }

    std::uint64_t transfers = 0;

  private:
    static int fill(std::span<unsigned char> b, std::initializer_list<unsigned char> bytes) {
        std::copy_n(bytes.begin(), std::min(b.size(), bytes.size()), b.begin());
        return static_cast<int>(bytes.size());
    }
    std::uint8_t version_minor_;
    std::array<unsigned char, 4> request_{};
    unsigned reads_ = 0;
};

}  // namespace tavo_bench

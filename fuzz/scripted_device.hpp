// A device whose every answer comes from fuzz input. For each transfer it reads a
// control byte: with the top bit set the transfer fails (returning 0 or a negative
// value); otherwise its low four bits are the reply length L, the next L bytes are
// the reply, and the byte after them the count to return (0 meaning L). Once the
// input runs out every transfer fails. Every transfer is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "testhid/bus.hpp"

namespace tavo_fuzz {

class Input {
  public:
    explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
    bool empty() const { return at_ >= data_.size(); }
    std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
    std::span<const std::uint8_t> bytes(std::size_t n) {
        n = std::min(n, data_.size() - std::min(at_, data_.size()));
        auto out = data_.subspan(at_, n);
        at_ += n;
        return out;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

struct Transfer {
    testhid::Op op;
    std::size_t length;
    int result;
};

class ScriptedDevice : public testhid::Device {
  public:
    explicit ScriptedDevice(Input &input) : input_(input) {}
    int transfer(testhid::Op op, std::span<unsigned char> buffer) override;
    const std::vector<Transfer> &log() const { return log_; }

  private:
    int answer(testhid::Op op, std::span<unsigned char> buffer);
    Input &input_;
    std::vector<Transfer> log_;
};

}  // namespace tavo_fuzz

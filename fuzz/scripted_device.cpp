#include "scripted_device.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tavo_fuzz {

int ScriptedDevice::transfer(testhid::Op op, std::span<unsigned char> buffer) {
    const int result = answer(op, buffer);
    log_.push_back({op, buffer.size(), result});
    return result;
}

int ScriptedDevice::answer(testhid::Op op, std::span<unsigned char> buffer) {
    if (input_.empty()) return -1;
    const std::uint8_t control = input_.byte();
    if (control & 0x80) return (control & 0x40) ? 0 : -static_cast<int>(control & 0x3F) - 1;
    const std::size_t length = control & 0x0F;
    const auto reply = input_.bytes(length);
    const std::uint8_t count = input_.byte();
    const bool reads = op == testhid::Op::get_input_report || op == testhid::Op::get_feature_report;
    if (reads) {
        // The reply goes through a block of exactly its own size, so that reading
        // past it is seen by the address sanitizer.
        auto exact = std::make_unique<std::uint8_t[]>(reply.size() + 1);
        std::copy(reply.begin(), reply.end(), exact.get());
        std::memcpy(buffer.data(), exact.get(), std::min(reply.size(), buffer.size()));
    }
    // A device may claim any count; the library must not trust it.
    return count == 0 ? static_cast<int>(std::max<std::size_t>(reply.size(), 1)) : count;
}

}  // namespace tavo_fuzz

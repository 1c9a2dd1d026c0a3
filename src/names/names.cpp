// Name tables: the wheel names (one per wheel letter) and the filter names of one
// letter, each name fetched by its own request on feature report 22.
#include <algorithm>
#include <cstring>
#include <span>

#include "common/exchange.hpp"
#include "common/wire.hpp"

namespace tavo::names {
namespace {

inline constexpr wire::byte wheel_name_command = 5;
inline constexpr wire::byte filter_name_command = 3;
inline constexpr int newer_wheel_version = 100;  // above this, letters 'I'..'K' exist

// What a name request asks for: reply bytes 1..4 must say the same.
struct NameRequest {
    wire::byte command;
    wire::byte letter;
    wire::byte index;  // filter index, 0 for a wheel name

    wire::FeatureReport request() const {
        auto buffer = wire::request<wire::feature_length>(wire::name_report);
        buffer[1] = command;
        buffer[2] = letter;
        buffer[3] = index;
        return buffer;
    }
    // In a reply the letter and index sit one byte later than in the request.
    bool answered_by(const wire::FeatureReport &reply) const {
        return reply[1] == command && reply[2] == 0 && reply[3] == letter && reply[4] == index;
    }
};

// One name into one slot. All three transfers are made, whatever each returns, before
// anything is judged; the name comes from the second reply only. A failure leaves the
// slot zero.
bool read_name(hid_device *device, const NameRequest &what, name_slot &slot) {
    auto buffer = what.request();
    bool first_ok = false;
    const auto e = wire::exchange(device, buffer, wire::OnFailure::carry_on,
                                  [&](const wire::FeatureReport &first) {
                                      first_ok = what.answered_by(first);
                                      return true;
                                  });
    if (!e.sent || !e.first_read || !e.second_read || !first_ok || !what.answered_by(buffer)) {
        return false;
    }
    std::memcpy(slot.name, &buffer[6], 8);
    slot.name[8] = 0;
    return true;
}

// Reads names for indices 0..count-1 of `table`; 0, or -3 at the first failure.
template <class RequestFor>
int read_names(hid_device *device, std::span<name_slot> table, RequestFor request_for) {
    for (std::size_t k = 0; k < table.size(); ++k) {
        if (!read_name(device, request_for(k), table[k])) return -3;
    }
    return 0;
}

// The description's version decides the ranges; -2 when it cannot be read.
bool read_version(const tavo_device *handle, int &version) {
    tavo_description description;
    if (get_tavo_description(handle, &description) != 0) return false;
    version = wire::version_number(description);
    return true;
}

// Filter names per letter: 'A'..'E' 5, 'F'..'H' 8, 'I'..'K' 7; 0 for any other byte.
constexpr std::size_t filter_names_of(unsigned char letter) {
    if (letter >= 'A' && letter <= 'E') return 5;
    if (letter >= 'F' && letter <= 'H') return 8;
    if (letter >= 'I' && letter <= 'K') return 7;
    return 0;
}

// What both reads do first: zero the whole table, test the handle, read the
// wheel's version. 0 to go on, or the result code to return.
int start(const tavo_device *handle, std::span<name_slot> table, int &version) {
    std::fill(table.begin(), table.end(), name_slot{});
    if (wire::usable(handle) == nullptr) return -1;
    return read_version(handle, version) ? 0 : -2;
}

}  // namespace
}  // namespace tavo::names

extern "C" {

int read_wheel_names_tavo(const tavo_device *handle, name_slot *table) {
    using namespace tavo;
    if (table == nullptr) return -1;
    const std::span<name_slot> slots(table, TAVO_WHEEL_NAME_SLOTS);
    int version = 0;
    if (const int refused = names::start(handle, slots, version)) return refused;
    const std::size_t count = version > names::newer_wheel_version ? 11 : 8;
    return names::read_names(handle->device, slots.first(count), [](std::size_t k) {
        return names::NameRequest{names::wheel_name_command, static_cast<wire::byte>('A' + k), 0};
    });
}

int read_filter_names_tavo(const tavo_device *handle, char wheel_letter, name_slot *table) {
    using namespace tavo;
    if (table == nullptr) return -1;
    const std::span<name_slot> slots(table, TAVO_FILTER_NAME_SLOTS);
    int version = 0;
    if (const int refused = names::start(handle, slots, version)) return refused;
    const auto letter = static_cast<unsigned char>(wheel_letter);
    const std::size_t count = names::filter_names_of(letter);
    if (count == 0) return -2;
    if (letter >= 'I' && version <= names::newer_wheel_version) return -2;
    return names::read_names(handle->device, slots.first(count), [letter](std::size_t k) {
        return names::NameRequest{names::filter_name_command, letter,
                                  static_cast<wire::byte>(k + 1)};
    });
}

}  // extern "C"

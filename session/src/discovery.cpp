// Listing wheels and choosing the wheel letter: what a host needs before a session.
#include <algorithm>
#include <array>

#include "tavo/session.hpp"
#include "tavo/words.hpp"

namespace tavo::session {
namespace {

// How many filter names each wheel letter has.
constexpr std::array<int, 11> names_per_letter{5, 5, 5, 5, 5, 8, 8, 8, 7, 7, 7};

int name_count(char letter) {
    return letter >= 'A' && letter <= 'K' ? names_per_letter[static_cast<std::size_t>(letter - 'A')]
                                          : 0;
}

}  // namespace

std::vector<ListedWheel> list_wheels() {
    std::vector<ListedWheel> wheels;
    wheel_info *list = enumerate_wheels();
    for (const wheel_info *w = list; w != nullptr; w = w->next) {
        ListedWheel wheel{to_utf8(w->serial_number), w->serial_number != nullptr, w->vendor_id,
                          w->product_id};
        // HIDAPI lists a device once per top-level collection: one wheel, one entry.
        const bool seen =
            wheel.has_serial && std::any_of(wheels.begin(), wheels.end(), [&](auto &o) {
                return o.has_serial && o.serial == wheel.serial;
            });
        if (!seen) wheels.push_back(std::move(wheel));
    }
    wheels_free_enumeration(list);
    return wheels;
}

char choose_letter(const tavo_description &description) {
    const int count = description.filter_count;
    const bool extended = 100 * description.version_major + 10 * description.version_minor +
                              description.version_revision >
                          100;
    auto fits = [&](char letter) {
        return name_count(letter) == count && (letter < 'I' || extended);
    };
    const auto byte5 = static_cast<char>(description.byte5_char);
    if (fits(byte5)) return byte5;
    for (char letter = 'A'; letter <= 'K'; ++letter) {
        if (fits(letter)) return letter;
    }
    return 'A';
}

}  // namespace tavo::session

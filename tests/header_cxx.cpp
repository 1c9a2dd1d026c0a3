// The public header as C++: same layouts, C linkage.
#include "tavo.h"

#include <type_traits>

static_assert(sizeof(name_slot) == 9);
static_assert(std::is_standard_layout_v<tavo_description>);
static_assert(std::is_same_v<decltype(&move_tavo), int (*)(const tavo_device *, uint16_t)>);

extern "C" int tavo_header_cxx_table_slots() {
    name_slot table[TAVO_WHEEL_NAME_SLOTS] = {};
    return static_cast<int>(sizeof table / sizeof table[0]);
}

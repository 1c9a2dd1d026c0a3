// A C++ host: with no wheel attached the list is empty and the HID layer releases.
#include <tavo.h>

#include <cstdio>

int main() {
    wheel_info *list = enumerate_wheels();
    const bool none = list == nullptr;
    wheels_free_enumeration(list);
    const int exit_result = exit_tavo();
    std::printf("C++ consumer: tavo %d.%d.%d, no wheel: %d, exit_tavo: %d\n", TAVO_VERSION_MAJOR,
                TAVO_VERSION_MINOR, TAVO_VERSION_PATCH, none, exit_result);
    return none && exit_result == 0 ? 0 : 1;
}

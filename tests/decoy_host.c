/* A host that carries its own copy of HIDAPI's functions, as some driver hosts do.
 * They are exported from the executable, so the dynamic linker finds them before
 * any shared library's. Argument "private": libtavo.so must never reach them.
 * Argument "shared": libtavo.so links HIDAPI dynamically and must reach them. */
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "tavo.h"

struct hid_device_info;
static int decoy_calls;

__attribute__((visibility("default"))) int hid_init(void) {
    return ++decoy_calls, 0;
}
__attribute__((visibility("default"))) int hid_exit(void) {
    return ++decoy_calls, 0;
}
__attribute__((visibility("default"))) struct hid_device_info *hid_enumerate(
    unsigned short vendor_id, unsigned short product_id) {
    (void)vendor_id;
    (void)product_id;
    ++decoy_calls;
    return NULL;
}
__attribute__((visibility("default"))) void hid_free_enumeration(struct hid_device_info *d) {
    (void)d;
    ++decoy_calls;
}
__attribute__((visibility("default"))) struct hid_device_ *hid_open(unsigned short v,
                                                                    unsigned short p,
                                                                    const wchar_t *s) {
    (void)v;
    (void)p;
    (void)s;
    ++decoy_calls;
    return NULL;
}

int main(int argc, char **argv) {
    const int expect_private = argc > 1 && strcmp(argv[1], "private") == 0;
    wheel_info *list = enumerate_wheels();
    wheels_free_enumeration(list);
    tavo_device *h = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"no-such-wheel");
    close_tavo(h);
    (void)exit_tavo();
    printf("decoy hid_* functions called %d time(s)\n", decoy_calls);
    if (expect_private) return decoy_calls == 0 ? 0 : 1;
    return decoy_calls > 0 ? 0 : 1;
}

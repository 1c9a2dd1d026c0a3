/* Preloaded into tavo-alpaca by the benchmark: counts the HID transfers the server's
 * library calls make (by each call's documented transfer count) and keeps the running
 * total, as decimal text, in the file named by TAVO_TRANSFER_COUNT_FILE. Calls the
 * library makes to itself are not counted twice. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "tavo.h"

static atomic_long transfers;
static _Thread_local int depth;

static void add(long n) {
    static int fd = -2;
    const long total = atomic_fetch_add(&transfers, n) + n;
    if (fd == -2) {
        const char *path = getenv("TAVO_TRANSFER_COUNT_FILE");
        fd = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    }
    if (fd >= 0) {
        char text[32];
        const int size = snprintf(text, sizeof text, "%20ld\n", total);
        if (pwrite(fd, text, (size_t)size, 0) < 0) fd = -1;
    }
}

static long names_of_letter(char letter) {
    return letter <= 'E' ? 5 : letter <= 'H' ? 8 : 7;
}

#define FORWARD(result, name, params, args, count)              \
    __attribute__((visibility("default"))) result name params { \
        static result(*real) params;                            \
        if (!real) *(void **)&real = dlsym(RTLD_NEXT, #name);   \
        if (depth++ == 0) add(count);                           \
        const result r = real args;                             \
        --depth;                                                \
        return r;                                               \
    }

FORWARD(int, get_tavo_description, (const tavo_device *h, tavo_description *d), (h, d), 1)
FORWARD(int, get_tavo_status, (const tavo_device *h, tavo_status *s), (h, s), 1)
FORWARD(int, home_tavo, (const tavo_device *h), (h), 3)
FORWARD(int, move_tavo, (const tavo_device *h, uint16_t p), (h, p), 4)
FORWARD(int, clear_error_tavo, (const tavo_device *h), (h), 1)
FORWARD(int, read_wheel_names_tavo, (const tavo_device *h, name_slot *t), (h, t), 1 + 3 * 8)
FORWARD(int, read_filter_names_tavo, (const tavo_device *h, char l, name_slot *t), (h, l, t),
        1 + 3 * names_of_letter(l))

/* A host program on the real stack: libtavo.so with its private HIDAPI, the kernel's
 * hidraw, and the virtual wheels of tavo-vwheel. It checks every function, two
 * wheels at once and the injected faults, measures round trips, and prints
 * "host: checks=N failed=M".
 *
 *   tavo_e2e_host --time COMMAND...  runs COMMAND (its output passed through), then prints
 *                                    "time_us N ended_us E", its wall time and its end on
 *                                    CLOCK_MONOTONIC, and exits with its status: a clock
 *                                    for the guest, whose busybox counts 10 ms. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "tavo.h"

/* Shared by every check in main: the summary line prints both, and failed alone decides the exit
   status of a full run. */
static int checks, failed;

/* Prints only on failure and never stops the run, so one fault doesn't hide the results after it. */
static void check(int ok, const char *what) {
    ++checks;
    if (!ok) {
        ++failed;
        printf("host: FAILED %s\n", what);
    }
}
/* Copies both arguments into locals first, because got is often a call that moves or queries a
   wheel and must run only once. */
#define CHECK_EQ(got, want, what)                                        \
    do {                                                                 \
        long g_ = (long)(got), w_ = (long)(want);                        \
        check(g_ == w_, what);                                           \
        if (g_ != w_) printf("host:   got %ld, expected %ld\n", g_, w_); \
    } while (0)

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}
/* Comparing instead of subtracting keeps fractions: 1.2 against 1.5 gives 0 - 1 = -1, where a
   difference cast to int would give 0 and read as equal. */
static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}
/* Median time of `calls` calls of `op` on `h`, in microseconds. */
static double median_us(int (*op)(const tavo_device *), const tavo_device *h, int calls) {
    double *t = malloc(sizeof(double) * (size_t)calls);
    double m;
    int i;
    for (i = 0; i < calls; ++i) {
        double start = now_us();
        op(h);
        t[i] = now_us() - start;
    }
    qsort(t, (size_t)calls, sizeof *t, by_value);
    /* calls must be at least 1. For an even count this is the upper of the two middle samples:
       index 500 of 1000. */
    m = t[calls / 2];
    free(t);
    return m;
}
/* Fits get_tavo_status to the one-argument signature median_us takes; the status read is thrown
   away. */
static int status_once(const tavo_device *h) {
    tavo_status s;
    return get_tavo_status(h, &s);
}

/* The measured time includes fork and exec. 127 stands for a failed fork, exec or wait, so a
   command that itself exits with 127 looks the same. */
static int time_command(char **argv) {
    double start = now_us(), end;
    int status;
    pid_t child = fork();
    if (child < 0) return 127;
    if (child == 0) {
        execvp(argv[0], argv);
        /* _exit, not exit, so the child doesn't flush stdio buffers copied from the parent or run
           its exit handlers. */
        _exit(127);
    }
    if (waitpid(child, &status, 0) != child) return 127;
    end = now_us();
    printf("time_us %.0f ended_us %.0f\n", end - start, end);
    /* A command ended by a signal gives a plain 128, without the signal number. */
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int main(int argc, char **argv) {
    wheel_info *list, *w;
    int count = 0, seen = 0;
    tavo_device *w1, *w2, *w3, *w4;
    tavo_description d;
    tavo_status s;
    name_slot wheels[TAVO_WHEEL_NAME_SLOTS], filters[TAVO_FILTER_NAME_SLOTS];
    double status_us, home_us;

    /* argv + 2 keeps the closing null pointer that execvp needs. With no command after --time,
       argc is 2 and the normal checks run. */
    if (argc > 2 && !strcmp(argv[1], "--time")) return time_command(argv + 2);
    list = enumerate_wheels();
    for (w = list; w != NULL; w = w->next, ++count) {
        check(w->vendor_id == 0x10C4 && w->product_id == 0x82CD, "listed ids");
        /* seen is a bit mask: W1 sets 1 and W2 sets 2, so 3 means both were listed, in whatever
           order. */
        if (w->serial_number && !wcscmp(w->serial_number, L"W1")) seen |= 1;
        if (w->serial_number && !wcscmp(w->serial_number, L"W2")) seen |= 2;
    }
    CHECK_EQ(count, 4, "four wheels listed");
    CHECK_EQ(seen, 3, "W1 and W2 listed");
    wheels_free_enumeration(list);

    w1 = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"W1");
    w2 = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"W2");
    w3 = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"W3");
    w4 = open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"W4");
    check(w1 && w2 && w3 && w4, "open four wheels by serial");
    check(open_tavo(TAVO_VENDOR_ID, TAVO_PRODUCT_ID, L"W9") == NULL, "no wheel W9");
    /* The checks below dereference w1 and use all four handles, so a missing wheel ends the run
       here. */
    if (!(w1 && w2 && w3 && w4)) {
        printf("host: checks=%d failed=%d\n", checks, failed);
        return 1;
    }
    check(!wcscmp(w1->serial_number, L"W1"), "handle keeps the serial");

    CHECK_EQ(get_tavo_description(w1, &d), 0, "W1 description");
    /* Packs the three parts into one number: 1, 0 and 1 give 100 + 0 + 1 = 101. */
    CHECK_EQ(d.version_major * 100 + d.version_minor * 10 + d.version_revision, 101, "W1 version");
    CHECK_EQ(d.filter_count, 5, "W1 filter count");
    CHECK_EQ(get_tavo_description(w2, &d), 0, "W2 description");
    CHECK_EQ(d.filter_count, 7, "W2 filter count");
    CHECK_EQ(home_tavo(w1), 0, "W1 home");
    CHECK_EQ(get_tavo_status(w1, &s), 0, "W1 status");
    CHECK_EQ(s.position, 1, "W1 homed to slot 1");
    CHECK_EQ(s.flag_3, 1, "W1 homed flag");
    CHECK_EQ(move_tavo(w1, 3), 0, "W1 move 3");
    CHECK_EQ(move_tavo(w2, 7), 0, "W2 move 7 while W1 is open");
    /* W1 is read only after W2 has moved, so a mix-up between the two handles would show as a
       wrong position. */
    CHECK_EQ(get_tavo_status(w1, &s), 0, "W1 status after move");
    CHECK_EQ(s.position, 3, "W1 at 3");
    CHECK_EQ(get_tavo_status(w2, &s), 0, "W2 status after move");
    CHECK_EQ(s.position, 7, "W2 at 7");
    CHECK_EQ(move_tavo(w1, 6), -3, "W1 move 6 beyond 5 filters");
    CHECK_EQ(move_tavo(w1, 256), -3, "W1 move 256");
    /* Slot 0 yields a positive code, unlike the -3 for slots above the filter count, and the error
       is cleared before W1 is used again. */
    CHECK_EQ(move_tavo(w1, 0), 2, "W1 move 0: the wheel's own code");
    CHECK_EQ(clear_error_tavo(w1), 0, "W1 clear error");

    CHECK_EQ(read_wheel_names_tavo(w1, wheels), 0, "W1 names");
    check(!strcmp(wheels[1].name, "Narrow") && !strcmp(wheels[10].name, "Wheel K"),
          "W1 names above version 100: 11, B named");
    CHECK_EQ(read_wheel_names_tavo(w2, wheels), 0, "W2 names");
    /* Names count from index 0, so index 7 is the eighth and last name and index 8 must be empty. */
    check(!strcmp(wheels[7].name, "Wheel H") && wheels[8].name[0] == 0, "W2 names at 100: 8");
    CHECK_EQ(read_filter_names_tavo(w1, 'A', filters), 0, "W1 filters A");
    check(!strcmp(filters[0].name, "Red") && !strcmp(filters[4].name, "Ha") && !filters[5].name[0],
          "W1 filter names of A");
    CHECK_EQ(read_filter_names_tavo(w1, 'I', filters), 0, "W1 filters I");
    check(!strcmp(filters[6].name, "FilterI7"), "eight-character filter name");
    CHECK_EQ(read_filter_names_tavo(w2, 'I', filters), -2, "W2 refuses I at version 100");
    CHECK_EQ(read_filter_names_tavo(w1, 'Z', filters), -2, "Z is no wheel letter");

    CHECK_EQ(home_tavo(w3), -5, "W3 bad acknowledge: home -5");
    CHECK_EQ(move_tavo(w3, 2), -8, "W3 bad acknowledge: move -8");
    /* The number of W4 calls matters: three succeed and the fourth must fail, so an extra transfer
       on W4 before this point would shift the result. */
    CHECK_EQ(get_tavo_status(w4, &s), 0, "W4 status 1");
    CHECK_EQ(get_tavo_status(w4, &s), 0, "W4 status 2");
    CHECK_EQ(get_tavo_status(w4, &s), 0, "W4 status 3");
    CHECK_EQ(get_tavo_status(w4, &s), -2, "W4 silent after 3 transfers: -2");
    CHECK_EQ(home_tavo(w4), -1, "W4 silent: home's send fails");

    /* Timed on W1, since W3 and W4 carry injected faults. */
    status_us = median_us(status_once, w1, 1000);
    /* The report divides this by 3, counting one home as three feature transfers: 900 us would
       print as 300 us each. */
    home_us = median_us(home_tavo, w1, 300);
    printf(
        "host: round trip through the real stack: input report %.0f us (median of 1000), "
        "home %.0f us = %.0f us per feature transfer (median of 300)\n",
        status_us, home_us, home_us / 3);

    close_tavo(w1);
    close_tavo(w2);
    close_tavo(w3);
    close_tavo(w4);
    /* Runs after the last handle is closed and before the summary, so its result is counted too. */
    CHECK_EQ(exit_tavo(), 0, "exit_tavo");
    printf("host: checks=%d failed=%d\n", checks, failed);
    /* Reduced to 0 or 1 because an exit status keeps only the low eight bits: 256 failures would
       otherwise read as success. */
    return failed != 0;
}

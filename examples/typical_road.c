#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdio.h>
#include <tavo.h>
#include <time.h>

int main(void) {
    wheel_info *list = enumerate_wheels(); /* list the wheels, take the first */
    tavo_device *wheel =
        list ? open_tavo(list->vendor_id, list->product_id, list->serial_number) : NULL;
    wheels_free_enumeration(list); /* open_tavo copied the serial number */
    if (wheel == NULL) return puts("no wheel"), exit_tavo();
    /* 0: the wheel accepted the move; < 0: a failed step; > 0: the wheel's own code */
    int result = move_tavo(wheel, 3);
    tavo_status status = {0};
    int seen = 0; /* arrived once the status shows slot 3 on two polls in a row */
    for (int poll = 0; result == 0 && seen < 2 && poll < 300; ++poll) { /* 30 s at most */
        nanosleep(&(struct timespec){.tv_nsec = 100000000}, NULL);      /* poll every 100 ms */
        result = get_tavo_status(wheel, &status);
        seen = result == 0 && status.position == 3 ? seen + 1 : 0;
    }
    if (seen == 2)
        printf("at %u\n", status.position);
    else if (result == 0)
        printf("still at %u after 30 s\n", status.position);
    else
        printf("move failed: %d\n", result);
    close_tavo(wheel);
    return exit_tavo();
}

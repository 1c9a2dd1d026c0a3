#include <stdio.h>
#include <tavo.h>

int main(void) {
    wheel_info *list = enumerate_wheels(); /* list the wheels, take the first */
    tavo_device *wheel =
        list ? open_tavo(list->vendor_id, list->product_id, list->serial_number) : NULL;
    wheels_free_enumeration(list); /* open_tavo copied the serial number */
    if (wheel == NULL) return puts("no wheel"), exit_tavo();
    int result = move_tavo(wheel, 3); /* 0: done; < 0: failed step; > 0: wheel's code */
    tavo_status status;
    if (result == 0 && get_tavo_status(wheel, &status) == 0)
        printf("at %u\n", status.position);
    else
        printf("move failed: %d\n", result);
    close_tavo(wheel);
    return exit_tavo();
}

/* A C host built with pkg-config: with no wheel attached the list is empty and the
 * HID layer releases. */
#include <stdio.h>
#include <tavo.h>

int main(void) {
    wheel_info *list = enumerate_wheels();
    int none = list == NULL;
    int exit_result;
    wheels_free_enumeration(list);
    exit_result = exit_tavo();
    printf("C consumer: no wheel: %d, exit_tavo: %d\n", none, exit_result);
    return none && exit_result == 0 ? 0 : 1;
}

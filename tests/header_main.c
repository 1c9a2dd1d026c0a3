/*
 * Runs the C and C++ header checks in one program and fails unless all 7 null-handle calls were
 * refused and the table has 11 slots.
 */
#include <stdio.h>

int tavo_header_c_null_handle_results(void);
int tavo_header_cxx_table_slots(void);

int main(void) {
    int refused = tavo_header_c_null_handle_results();
    int slots = tavo_header_cxx_table_slots();
    if (refused != 7 || slots != 11) {
        fprintf(stderr, "refused %d of 7 null-handle calls, %d slots\n", refused, slots);
        return 1;
    }
    return 0;
}

/* The public header as strict C99: it must compile alone, keep its layouts, and be
 * callable with the types it declares. */
#include "tavo.h"

/* C99 has no static assertion; a negative array size stops the build instead. */
#define TAVO_CHECK(name, cond) typedef char tavo_check_##name[(cond) ? 1 : -1]
TAVO_CHECK(name_slot_is_9_bytes, sizeof(name_slot) == 9);
TAVO_CHECK(table_of_11_is_99_bytes, sizeof(name_slot[11]) == 99);
TAVO_CHECK(table_of_8_is_72_bytes, sizeof(name_slot[8]) == 72);
TAVO_CHECK(description_report_id_16_bit, sizeof(((tavo_description *)0)->report_id) == 2);
TAVO_CHECK(status_flag_one_byte, sizeof(((tavo_status *)0)->flag_1) == 1);

/* Every operation on a NULL handle is refused with -1 before any transfer. */
int tavo_header_c_null_handle_results(void);
int tavo_header_c_null_handle_results(void) {
    name_slot wheels[11];
    name_slot filters[8];
    tavo_description d;
    tavo_status s;
    tavo_device *h = NULL;
    int refused = 0;
    refused += get_tavo_description(h, &d) == -1;
    refused += get_tavo_status(h, &s) == -1;
    refused += home_tavo(h) == -1;
    refused += move_tavo(h, 3) == -1;
    refused += clear_error_tavo(h) == -1;
    refused += read_wheel_names_tavo(h, wheels) == -1;
    refused += read_filter_names_tavo(h, 'A', filters) == -1;
    close_tavo(h);
    wheels_free_enumeration(NULL);
    return refused;
}

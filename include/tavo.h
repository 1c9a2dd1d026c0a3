/*
 * tavo.h - discover, open, query and command motorised filter wheels over USB HID.
 *
 * Every wheel is a USB HID device with vendor id 0x10C4 and product id 0x82CD. The
 * library builds HID reports, hands them to HIDAPI, and checks and decodes what comes
 * back. It never touches USB itself.
 *
 * Rules that hold for every function below
 * ----------------------------------------
 * Result codes
 *   Operations on a wheel return an int. 0 is success; a negative value names the step
 *   that failed, each function having its own table (documented at the function).
 *   home_tavo() and move_tavo() return 0..255 on completion: the wheel's own result
 *   byte, handed on unchanged, 0 meaning success. enumerate_wheels() and open_tavo()
 *   report failure by returning NULL. Nothing is logged, retried or timed out by the
 *   library itself, and there is no stored error.
 *
 * What move and home mean
 *   move_tavo() and home_tavo() return once the wheel has accepted (or refused) the
 *   command, before it has travelled: 0 means that the wheel took the command, not
 *   that it is there. Arrival is seen by polling get_tavo_status() until `position`
 *   shows the target; the tool and the hosts take the target on two polls in a row
 *   as arrival, and give up after a time-out. ("Completed" below means that the
 *   exchange with the wheel completed.)
 *
 * Usable handle
 *   A handle is usable when it is non-NULL and its `device` is non-NULL. Every
 *   operation on a wheel returns -1 at once, with no transfer, when it is not. Of the
 *   handle, operations read `device` only.
 *
 * Null pointers
 *   A NULL handle is accepted everywhere (close_tavo() ignores it, operations return
 *   -1). A NULL output record or name table is accepted too: the call returns -1 and
 *   makes no transfer. A NULL serial number means "none".
 *
 * Ownership
 *   The library allocates the wheel_info records of a discovery list and the
 *   tavo_device of each handle, with their serial-number copies, and frees them only
 *   in wheels_free_enumeration() and close_tavo(); the caller frees nothing itself
 *   and may read every field. Description and status records and name tables belong
 *   to the caller and are written in place. The library keeps no pointer to memory it
 *   does not own: serial numbers passed in are copied.
 *
 * Partial writes
 *   Report decoders write each field as soon as its byte has passed its check, so a
 *   failed read can leave the leading fields of a record written; each function says
 *   which. Read a record only after a result of 0.
 *
 * Threading
 *   The library has no global state, starts no threads, takes no locks and runs no
 *   code when loaded. Calls on different handles are independent and may run on
 *   different threads at once. Calls on one handle must not overlap: serialise them,
 *   close_tavo() included. exit_tavo() must not overlap any other call.
 *
 * Lifetime of the HID layer
 *   HIDAPI starts itself inside the first enumerate_wheels() or open_tavo(). Call
 *   exit_tavo() once after the last close_tavo(); the library counts no handles.
 *
 * This header is C99 and C++; it does not include HIDAPI's header.
 */
#ifndef TAVO_H
#define TAVO_H

#include <stddef.h>
#include <stdint.h>

/* The single source of the library's version: the build reads these three lines. */
#define TAVO_VERSION_MAJOR 1
#define TAVO_VERSION_MINOR 0
#define TAVO_VERSION_PATCH 0

#define TAVO_VERSION_NUMBER \
    (TAVO_VERSION_MAJOR * 10000 + TAVO_VERSION_MINOR * 100 + TAVO_VERSION_PATCH)

#if defined(_WIN32)
#define TAVO_API
#elif defined(__GNUC__) || defined(__clang__)
#define TAVO_API __attribute__((visibility("default")))
#else
#define TAVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* HIDAPI's device type, declared with HIDAPI's own tag so that callers need not
 * include hidapi.h. It is the same type as HIDAPI's hid_device. */
struct hid_device_;

/* The vendor and product id that every wheel carries. */
#define TAVO_VENDOR_ID 0x10C4
#define TAVO_PRODUCT_ID 0x82CD

/* One attached wheel, as listed by enumerate_wheels(). */
typedef struct wheel_info {
    uint16_t vendor_id;      /* as HIDAPI reported it (0x10C4) */
    uint16_t product_id;     /* as HIDAPI reported it (0x82CD) */
    wchar_t *serial_number;  /* library-owned copy; NULL when the wheel reports none */
    struct wheel_info *next; /* following entry; NULL in the last one */
} wheel_info;

/* The handle of an open wheel, made by open_tavo() and freed by close_tavo(). */
typedef struct tavo_device {
    uint16_t vendor_id;         /* the vendor id passed to open_tavo() */
    uint16_t product_id;        /* the product id passed to open_tavo() */
    wchar_t *serial_number;     /* library-owned copy of the argument; NULL if none */
    struct hid_device_ *device; /* HIDAPI's device; never NULL in a handle from open_tavo() */
} tavo_device;

/* The decoded description report (input report 11). */
typedef struct tavo_description {
    uint16_t report_id;       /* 11 once written */
    int16_t version_major;    /* report byte 1, 0..255 */
    int16_t version_minor;    /* report byte 2, 0..255 */
    int16_t version_revision; /* report byte 3, 0..255 */
    int16_t filter_count;     /* report byte 4, 5..9 */
    unsigned char byte5_char; /* report byte 5, unchanged; not interpreted by the library */
    uint16_t byte6_value;     /* report byte 6, 0..255; not interpreted by the library */
} tavo_description;

/* The decoded status report (input report 10). */
typedef struct tavo_status {
    uint16_t report_id;   /* 10 once written */
    unsigned char flag_1; /* 1 when report byte 1 is 0xFF, 0 when it is 0x00 */
    unsigned char flag_2; /* likewise from report byte 2 */
    unsigned char flag_3; /* likewise from report byte 3 */
    uint16_t position;    /* report byte 4, 0..10 */
    uint16_t byte5_value; /* report byte 5, 0..255; not interpreted by the library */
} tavo_status;

/* One name: up to eight bytes as the wheel sent them, then a terminating 0, so a
 * slot always reads as a string. An unfilled slot is all zero (an empty string). */
typedef struct name_slot {
    char name[9];
} name_slot;

/* Slots in a wheel-name table (letters 'A'..'K') and a filter-name table. */
#define TAVO_WHEEL_NAME_SLOTS 11
#define TAVO_FILTER_NAME_SLOTS 8

/* ---- Discovery ------------------------------------------------------------------ */

/* Lists every HID device with the wheel ids 0x10C4:0x82CD, in HIDAPI's order (a
 * device HIDAPI lists twice appears twice). Each entry carries the vendor id, the
 * product id and a copy of the serial number (NULL when the wheel reports none).
 *
 * Returns the head of a new list, owned by the caller until it is passed to
 * wheels_free_enumeration(); NULL when no wheel is attached, when HIDAPI's
 * enumeration fails, or when memory for any entry cannot be allocated (a partial
 * list would silently drop a wheel, so none is returned). The list holds no pointer
 * into HIDAPI's memory: it stays valid after exit_tavo() and while handles are
 * opened and closed. */
TAVO_API wheel_info *enumerate_wheels(void);

/* Frees `list` and every entry reached from it through `next`, with their serial
 * numbers. Pass the head to free a whole list. NULL is ignored. */
TAVO_API void wheels_free_enumeration(wheel_info *list);

/* ---- Handles -------------------------------------------------------------------- */

/* Opens the first HID device with `vendor_id` and `product_id` and, unless
 * `serial_number` is NULL, that serial number. The ids are not checked against the
 * wheel ids. `serial_number` is only read and is copied into the handle; the caller
 * may free or reuse it once the call returns.
 *
 * Returns a new handle, owned by the caller until close_tavo(), or NULL when no
 * device was opened: no matching device, HIDAPI could not open it, or memory for
 * the handle could not be allocated (the device is then closed again and nothing
 * is leaked). The handle and its serial-number copy are one block of memory. */
TAVO_API tavo_device *open_tavo(uint16_t vendor_id, uint16_t product_id,
                                const wchar_t *serial_number);

/* Closes the handle's device and frees the handle with its serial-number copy. The
 * pointer is dead afterwards. NULL is ignored. */
TAVO_API void close_tavo(tavo_device *handle);

/* Releases the HID layer. Call once, after the last close_tavo(); handles still
 * open are neither closed nor looked at. Returns HIDAPI's result: 0 on success,
 * -1 on failure. */
TAVO_API int exit_tavo(void);

/* ---- Device reports ------------------------------------------------------------- */

/* Reads input report 11 (one transfer) and decodes it into `*description`.
 *
 *   0   the report is valid; all seven fields are written
 *  -1   the handle is not usable, or `description` is NULL; no transfer, nothing written
 *  -2   the transfer failed; nothing written
 *  -3   report byte 0 is not 11 (nothing written), or the filter count (byte 4) is
 *       outside 5..9 (only report_id and the three version fields are written)
 *
 * A short reply is decoded all the same: bytes it did not fill read as 0. */
TAVO_API int get_tavo_description(const tavo_device *handle, tavo_description *description);

/* Reads input report 10 (one transfer) and decodes it into `*status`.
 *
 *   0   the report is valid; all six fields are written
 *  -1   the handle is not usable, or `status` is NULL; no transfer, nothing written
 *  -2   the transfer failed; nothing written
 *  -3   the report is invalid. Report byte 0 not 10: nothing written. A flag byte
 *       (1, 2 or 3) neither 0x00 nor 0xFF: report_id and the flags before the bad one
 *       are written. Position (byte 4) above 10: report_id and all three flags are
 *       written, position and byte5_value are not.
 *
 * A short reply is decoded all the same: bytes it did not fill read as 0. */
TAVO_API int get_tavo_status(const tavo_device *handle, tavo_status *status);

/* ---- Wheel commands ------------------------------------------------------------- */

/* Homes the wheel: sends feature report 21, then reads it back twice. The first
 * reply must echo report number 21 and carry the acknowledge byte 0xFF; the second
 * carries the wheel's result byte.
 *
 *   0..255  completed: the wheel's result byte, unchanged (0 means success)
 *  -1   the handle is not usable (no transfer), or sending the request failed
 *  -2   the first read failed
 *  -3   the first reply is not report 21 (no second read is made)
 *  -4   the second read failed (takes precedence over a bad acknowledge)
 *  -5   the acknowledge byte was not 0xFF
 *
 * Once the request is sent, a negative code does not mean the wheel ignored it. */
TAVO_API int home_tavo(const tavo_device *handle);

/* Moves the wheel to filter `position`. First reads the description (input report
 * 11) to learn the filter count; positions 0 to filter_count inclusive pass. Then
 * sends feature report 20 carrying the position and reads it back twice, as
 * home_tavo() does.
 *
 *   0..255  completed: the wheel's result byte, unchanged (0 means success)
 *  -1   the handle is not usable; no transfer
 *  -2   reading the description failed; nothing is sent
 *  -3   `position` is greater than the filter count; nothing is sent
 *  -4   sending the request failed
 *  -5   the first read failed
 *  -6   the first reply is not report 20 (no second read is made)
 *  -7   the second read failed (takes precedence over a bad acknowledge)
 *  -8   the acknowledge byte was not 0xFF */
TAVO_API int move_tavo(const tavo_device *handle, uint16_t position);

/* Clears the wheel's error: writes output report 2 (the two bytes 2, 0) once.
 *
 *   0   the report was written
 *  -1   the handle is not usable; no transfer
 *  -2   writing the report failed */
TAVO_API int clear_error_tavo(const tavo_device *handle);

/* ---- Name tables ---------------------------------------------------------------- */

/* Reads the wheel names into `table`, which must hold TAVO_WHEEL_NAME_SLOTS (11)
 * slots: slot k receives the name of wheel letter 'A' + k. Every slot is zeroed
 * first. The description is read to learn the wheel's version number (100 x major +
 * 10 x minor + revision): up to 100, 8 names ('A'..'H') are read; above 100, 11.
 * Each name costs one request (feature report 22) and two reads.
 *
 *   0   all names read; slots past the last name stay zero
 *  -1   the handle is not usable, or `table` is NULL; no transfer
 *  -2   reading the description failed; the table is all zero
 *  -3   reading a name failed (a transfer failed or a reply did not match the
 *       request; the name's request and both reads are made in any case, and judged
 *       after the third); earlier slots hold their names, that slot and the rest are
 *       zero, and no further name is requested */
TAVO_API int read_wheel_names_tavo(const tavo_device *handle, name_slot *table);

/* Reads the filter names of `wheel_letter` into `table`, which must hold
 * TAVO_FILTER_NAME_SLOTS (8) slots: slot k receives the name of filter k + 1. Every
 * slot is zeroed first. The number of names follows the letter alone: 5 for 'A'..'E',
 * 8 for 'F'..'H', 7 for 'I'..'K'; 'I'..'K' need a version number above 100.
 *
 *   0   all names of the letter read; slots past the last name stay zero
 *  -1   the handle is not usable, or `table` is NULL; no transfer
 *  -2   reading the description failed, `wheel_letter` is not 'A'..'K', or it is
 *       'I'..'K' on a wheel whose version number is 100 or less; the table is all
 *       zero (the letter is checked only after the description is read)
 *  -3   reading a name failed; as for read_wheel_names_tavo() */
TAVO_API int read_filter_names_tavo(const tavo_device *handle, char wheel_letter, name_slot *table);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TAVO_H */

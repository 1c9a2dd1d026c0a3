// The status report (input report 10): three flags, the position, one byte passed on.
#include "common/wire.hpp"
#include "reports/decode.hpp"

namespace tavo::reports {
namespace {

// A flag byte is strictly 0x00 or 0xFF; anything else spoils the report.
bool decode_flag(wire::byte value, unsigned char &flag) {
    if (value != 0x00 && value != 0xFF) return false;
    flag = value == 0xFF ? 1 : 0;
    return true;
}

}  // namespace

int decode_status(const wire::InputReport &report, tavo_status &out) {
    if (report[0] != wire::status_report) return -3;
    out.report_id = wire::status_report;
    if (!decode_flag(report[1], out.flag_1)) return -3;
    if (!decode_flag(report[2], out.flag_2)) return -3;
    if (!decode_flag(report[3], out.flag_3)) return -3;
    if (report[4] > 10) return -3;
    out.position = wire::widen(report[4]);
    out.byte5_value = wire::widen(report[5]);
    return 0;
}

}  // namespace tavo::reports

extern "C" int get_tavo_status(const tavo_device *handle, tavo_status *status) {
    return tavo::reports::read_report(handle, status, tavo::wire::status_report,
                                      tavo::reports::decode_status);
}

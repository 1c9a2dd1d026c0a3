// The description report (input report 11): version, filter count, two bytes passed on.
#include "common/wire.hpp"
#include "reports/decode.hpp"

namespace tavo::reports {

// A rejected report can leave `out` partly written: with 4 in byte 4 the result is -3, yet
// report_id and the version fields are already set and the last three fields are untouched. Use
// the record only after 0.
int decode_description(const wire::InputReport &report, tavo_description &out) {
    if (report[0] != wire::description_report) return -3;
    out.report_id = wire::description_report;
    out.version_major = wire::widen_signed(report[1]);
    out.version_minor = wire::widen_signed(report[2]);
    out.version_revision = wire::widen_signed(report[3]);
    if (report[4] < 5 || report[4] > 9) return -3;
    out.byte5_char = report[5];
    out.byte6_value = wire::widen(report[6]);
    out.filter_count = wire::widen_signed(report[4]);
    return 0;
}

}  // namespace tavo::reports

// Nothing is cached: move_tavo() and the name reads cost one such transfer per call.
extern "C" int get_tavo_description(const tavo_device *handle, tavo_description *description) {
    return tavo::reports::read_report(handle, description, tavo::wire::description_report,
                                      tavo::reports::decode_description);
}

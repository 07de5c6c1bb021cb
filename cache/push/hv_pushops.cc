// The journal's cloud-log worker pushes each transaction through its table
// hv_clog_push_ops (hv_logrt.h). This object goes into every program and test
// that links the engine (hvengine), whatever the order of the static
// libraries on the link line, so the table is in force from the program's
// start.
#include "hv_logrt.h"
#include "hv_push.h"

namespace {
const hv_clog_push_ops_t push_ops = {hv_clog_do_process};
[[maybe_unused]] const bool push_ops_installed = (hv_clog_push_ops = &push_ops, true);
}  // namespace

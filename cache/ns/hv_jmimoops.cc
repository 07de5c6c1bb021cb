// The journal frees change records, takes them off their folders' lists and
// marks a pushed folder creation's records through its table hv_jmimo_ops
// (hv_logrt.h). This object goes into every program and test that links the
// engine (hvengine), whatever the order of the static libraries on the link
// line, so the table is in force from the program's start.
#include "hv_logrt.h"
#include "hv_mimo.h"

namespace {
const hv_jmimo_ops_t jmimo_ops = {
    hv_mimo_put,         hv_mimo_take_txn_mimos,        hv_mimo_remove_mvout,
    hv_mimo_remove_mvin, hv_mimo_find_prev_mvin_byname, hv_mimo_mark_push_dir,
    hv_purge_mimo_txid,
};
[[maybe_unused]] const bool jmimo_ops_installed = (hv_jmimo_ops = &jmimo_ops, true);
}  // namespace

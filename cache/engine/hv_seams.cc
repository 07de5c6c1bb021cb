// The tables through which a room reaches a higher one at run time, filled
// with the higher rooms' functions as the program loads, before any thread
// runs. This object goes into every program and test that links the engine
// (hvengine), whatever else it starts, so no table is found empty where the
// room that fills it is linked. Health fills its own (hv_health.cc).
#include "hv_cffl_sync.h"
#include "hv_gfl.h"
#include "hv_jwrite.h"
#include "hv_lkrec.h"
#include "hv_mimo.h"
#include "hv_mjournal.h"
#include "hv_upkeep.h"

namespace {

const hv_gfl_taskops_t gfl_taskops = {hv_gfl_pref_assign_task};

[[maybe_unused]] const bool tables_filled =
    (hv_mjournal_ops = &hv_journal_mjournal_ops, hv_upkeep_listops = &hv_cffl_upkeep_ops,
     hv_gfl_taskops = &gfl_taskops, hv_meta_mimo_ops = &hv_ns_meta_mimo_ops, true);

}  // namespace

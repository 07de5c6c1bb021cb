// The two lock records every file buffer carries: the cloud file lock
// (hv_gfl_t) and the record of the alternative lock manager (hv_xlm_t), both
// kept by the lock managers in cache/posix/.
#pragma once

#include "hv_gfl.h"
#include "hv_xlm.h"

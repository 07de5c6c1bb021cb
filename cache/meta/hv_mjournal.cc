// The table through which the metadata cache reads the journals (hv_mjournal.h).
#include "hv_mjournal.h"

#include "ov_logging_common.h"

const hv_mjournal_ops_t *hv_mjournal_ops = nullptr;

const hv_mjournal_ops_t &hv_mjournal(void)
{
    OV_ASSERT(hv_mjournal_ops != nullptr);
    return *hv_mjournal_ops;
}

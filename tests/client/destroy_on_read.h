// A fault-seam callback that destroys a worker pool from inside a streaming
// job, at the job's second read: the pool goes away mid-transfer.
#pragma once

#include <atomic>

#include "ov_fault.h"
#include "tpool/tpool.h"

namespace clienttest {

struct DestroyOnRead {
    tpool::ORVANEThreadPool *pool;
    std::atomic<int> reads{0};
};

inline int destroy_on_second_read(const ov_fault_call_t *call, void *arg)
{
    auto *d = static_cast<DestroyOnRead *>(arg);
    if (call->kind == OV_FAULT_READ && !call->after && ++d->reads == 2)
        d->pool->OVDestroyThreadPool(tpool::OV_ABORT_TPOOL);
    return 0;
}

}  // namespace clienttest

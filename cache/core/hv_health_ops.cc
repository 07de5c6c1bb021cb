// The status and mode changes the rooms below the engine call, forwarded to
// health through its table (hv_health_ops.h).
#include "hv_health_ops.h"

#include "hv_ctx.h"

const hv_health_ops_t *hv_health_ops = nullptr;

int hv_set_status_offline(ov_s32 actor)
{
    return hv_health_ops ? hv_health_ops->ho_set_status_offline(actor) : 0;
}

int hv_set_status_online(ov_s32 actor, int log_failure)
{
    return hv_health_ops ? hv_health_ops->ho_set_status_online(actor, log_failure) : 0;
}

void hv_set_opmode_rdonly(ov_s32 actor)
{
    if (hv_health_ops)
        hv_health_ops->ho_set_opmode_rdonly(actor);
}

int hv_is_push_offline(void) { return hv_health_ops ? hv_health_ops->ho_is_push_offline() : 0; }

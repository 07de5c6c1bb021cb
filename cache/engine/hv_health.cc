// Engine status (online/offline) and operating mode (ready, de-initialising,
// read-only), each held down by a set of actor bits. Every change happens
// under hvt_lock, side effects included, so two changes never interleave.
#include <cstring>

#include "hv_alerts.h"
#include "hv_ctx.h"
#include "hv_dan.h"
#include "hv_health_ops.h"
#include "hv_pin.h"
#include "hv_pools.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

// Keeps two independent gates, a status and an operating mode, and carries out what a status
// change brings with it. An actor that takes the engine offline or read-only leaves its bit
// behind, and the gate opens again when the last bit is gone or when the user API overrides them
// all. A status change also pauses or resumes pools and pinning, tells the notification server and
// raises alerts. Other code asks through the query functions at the end or through the ops table
// installed there.
const char *const hv_sa_names[6] = {"heartbeat_monitor", "authtoken_handler", "clog_error",
                                    "push_error",        "postpush_error",    "user_api"};
// In both tables entry i names bit 1 << i, so a new actor needs its name at its bit's position and
// a higher count wherever 6 or 5 is passed or looped over.
const char *const hv_opa_names[5] = {"init_deinit_routine", "ulog_error", "user_api",
                                     "postpush_error", "memalloc_error"};

namespace {

// Each call passes exactly one actor bit; its name is entry log2(actor).
const char *actor_name(const char *const *names, int n, ov_s32 actor)
{
    // A power of two shares no bit with the number below it: 4 & 3 is 0 and passes, while 6 & 5 is
    // 4 and yields "unknown". Actor 4 then gives index 2, "clog_error" in the status table.
    if (actor <= 0 || (actor & (actor - 1)) != 0)
        return "unknown";
    int i = ov_log2((ov_u64)actor);
    return i < n ? names[i] : "unknown";
}

void device_id(ov_u8 out[16])
{
    memset(out, 0, 16);
    // A failed parse may leave part of the id written, so the buffer is cleared again.
    if (hv_gctx->hvt_hvdevid && ov_uuid_parse(hv_gctx->hvt_hvdevid, out) != 0)
        memset(out, 0, 16);
}

void pause_push_work(bool pause)
{
    for (ov_tpool_t *tp : {hv_clog_tpool, hv_cffl_tpool}) {
        // A handle is null when its pool was never made or shut-down has already destroyed it.
        if (!tp)
            continue;
        if (pause)
            ov_tpool_pause(tp);
        else
            ov_tpool_resume(tp);
    }
    if (pause)
        hv_pin_pause_session(hv_gctx->hvt_pctx);
    else
        hv_pin_resume_session(hv_gctx->hvt_pctx);
}

}  // namespace

// The action travels with the offline notice, which goes out on a real change to offline, so the
// actor that took the engine down decides it and later ones do not. Heartbeat and token actors
// fall to the default.
int hv_get_da_offline_action(ov_s32 actor)
{
    switch (actor) {
    case HV_SA_CLOG_ERROR:
    case HV_SA_PUSH_ERROR:
    case HV_SA_USER_API: return HV_DA_ACTION_STOP;
    case HV_SA_POSTPUSH_ERROR: return HV_DA_ACTION_RESTART;
    default: return HV_DA_ACTION_NONE;
    }
}

void hv_log_online_fail_msg(ov_s32 actor_map, ov_s32 cur_actor)
{
    char list[512] = "";
    size_t len = 0;
    for (int i = 0; i < 6; i++) {
        if (!(actor_map & (1 << i)))
            continue;
        int n = snprintf(list + len, sizeof(list) - len, "%s, ", hv_sa_names[i]);
        // snprintf returns the length it wanted to write, so a value at or above the space left
        // means the name was cut; len is set back to what the buffer really holds.
        if (n < 0 || (size_t)n >= sizeof(list) - len) {
            len = strlen(list);
            break;
        }
        len += (size_t)n;
    }
    if (len >= 2 && strcmp(list + len - 2, ", ") == 0)
        list[len - 2] = '\0';
    OV_ERROR(EBUSY, "Actor %s could not bring hovrel online as actors %s are still pending",
             actor_name(hv_sa_names, 6, cur_actor), list);
}

int hv_set_status(ov_s32 new_status, ov_s32 actor, int log_online_failure)
{
    hv_ctx_t *c = hv_gctx;
    int result = 0;
    ov_lock(&c->hvt_lock);
    hv_health_t *h = &c->hvt_health;
    // Must be taken before the branches below overwrite the status.
    bool changed = h->hvh_status != new_status;
    ov_u8 devid[16];
    device_id(devid);

    if (new_status == HV_STATUS_ONLINE) {
        if (actor == HV_SA_USER_API)
            h->hvh_sa = 0;
        else
            h->hvh_sa &= ~actor;
        // With the heartbeat and push bits both set, a heartbeat recovery clears its own bit,
        // finds the push bit left and returns 1; the status stays offline until the push actor
        // reports too.
        if (h->hvh_sa) {
            if (log_online_failure)
                hv_log_online_fail_msg(h->hvh_sa, actor);
            result = 1;
        } else {
            h->hvh_status = HV_STATUS_ONLINE;
            // Runs even if the status was already online; the notice below depends on a change.
            pause_push_work(false);
            if (changed)
                hv_dan_hv_status(devid, HV_DA_NOTIFY_ONLINE, HV_DA_NOTIFY_HV_NONE);
        }
    } else if (new_status == HV_STATUS_OFFLINE) {
        h->hvh_status = HV_STATUS_OFFLINE;
        h->hvh_sa |= actor;
        pause_push_work(true);
        if (changed)
            hv_dan_hv_status(devid, HV_DA_NOTIFY_OFFLINE, hv_get_da_offline_action(actor));
        // Alerts are raised on each offline call, repeated ones included, except for the user API,
        // whose level 0 suppresses them.
        ov_alert_t alert{"HOVREL_OFFLINE", 2, false};
        if (actor == HV_SA_USER_API)
            alert.al_level = 0;
        else if (actor == HV_SA_HEARTBEAT || actor == HV_SA_AUTHTOKEN)
            alert = {"HOVREL_OFFLINE", 3, true};
        if (alert.al_level != 0) {
            const char *name = actor_name(hv_sa_names, 6, actor);
            OV_ALERT(&alert, "Hovrel Status is set to OFFLINE by actor %s", name);
            hv_post_alerts("HOVREL_OFFLINE", 0, "ALERT", __LINE__, __FILE_NAME__,
                           "Hovrel Status is set to OFFLINE by actor %s", name);
        }
    } else {
        OV_WARN("Attempt to set invalid status %d", new_status);
        result = 1;
    }
    ov_unlock(&c->hvt_lock);
    return result;
}

static int set_status_offline(ov_s32 actor) { return hv_set_status(HV_STATUS_OFFLINE, actor, 0); }

static int set_status_online(ov_s32 actor, int log_failure)
{
    return hv_set_status(HV_STATUS_ONLINE, actor, log_failure);
}

void hv_set_opmode(ov_s32 value, ov_s32 actor)
{
    hv_ctx_t *c = hv_gctx;
    ov_lock(&c->hvt_lock);
    hv_health_t *h = &c->hvt_health;
    // The user's value replaces the mode and drops every actor's hold, without an alert.
    if (actor == HV_OPA_USER_API) {
        h->hvh_opmode = value;
        h->hvh_opa = 0;
    } else {
        switch (value) {
        case HV_OPMODE_READY:
            h->hvh_opa &= ~actor;
            // While another actor still holds a bit, the mode stays as it was last set.
            if (!h->hvh_opa)
                h->hvh_opmode = HV_OPMODE_READY;
            break;
        case HV_OPMODE_DEINITING:
            h->hvh_opa |= actor;
            // hv_do_deinit reads this mode back under the lock and passes the result to
            // hv_bmap_deinit, so it has to be set before that call.
            h->hvh_opmode = HV_OPMODE_DEINITING;
            break;
        case HV_OPMODE_RDONLY:
            h->hvh_opa |= actor;
            h->hvh_opmode = HV_OPMODE_RDONLY;
            if (actor != HV_OPA_INIT_DEINIT) {
                const char *name = actor_name(hv_opa_names, 5, actor);
                ov_alert_t alert{"HOVREL_READONLY", 2, true};
                OV_ALERT(&alert, "Hovrel is set to READONLY by actor %s", name);
                hv_post_alerts("HOVREL_READONLY", 0, "ALERT", __LINE__, __FILE_NAME__,
                               "Hovrel is set to READONLY by actor %s", name);
            }
            break;
        default: OV_WARN("Attempt to set invalid status %d", value); break;
        }
    }
    ov_unlock(&c->hvt_lock);
}

void hv_set_opmode_ready(ov_s32 actor) { hv_set_opmode(HV_OPMODE_READY, actor); }
static void set_opmode_rdonly(ov_s32 actor) { hv_set_opmode(HV_OPMODE_RDONLY, actor); }
void hv_set_opmode_deiniting(ov_s32 actor)
{
    if (hv_gctx)
        hv_set_opmode(HV_OPMODE_DEINITING, actor);
}

int hv_is_ready_for_requests(void)
{
    const hv_health_t *h = &hv_gctx->hvt_health;
    // The token check comes last because it takes hvt_lock; a failed status or mode test skips it.
    return h->hvh_status == HV_STATUS_ONLINE && h->hvh_opmode == HV_OPMODE_READY &&
           !hv_is_token_expired();
}

static int is_push_offline(void)
{
    ov_lock(&hv_gctx->hvt_lock);
    const hv_health_t *h = &hv_gctx->hvt_health;
    // Equality, not a bit test: if another actor also holds the engine offline, the answer is 0.
    int r = h->hvh_status == HV_STATUS_OFFLINE && h->hvh_sa == HV_SA_PUSH_ERROR;
    ov_unlock(&hv_gctx->hvt_lock);
    return r;
}

int hv_is_token_expired(void)
{
    ov_lock(&hv_gctx->hvt_lock);
    int r = (hv_gctx->hvt_health.hvh_sa & HV_SA_AUTHTOKEN) != 0;
    ov_unlock(&hv_gctx->hvt_lock);
    return r;
}

namespace {
// The rooms below reach health through this table (hv_health_ops.h). It is in
// force from the program's start: the engine room's objects go into every
// program and test that links the engine.
const hv_health_ops_t health_ops = {set_status_offline, set_status_online, set_opmode_rdonly,
                                    is_push_offline};
// The comma expression stores the table's address as a side effect of initialising this otherwise
// unread flag.
[[maybe_unused]] const bool health_ops_installed = (hv_health_ops = &health_ops, true);
}  // namespace

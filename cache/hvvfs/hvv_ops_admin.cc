// The administrative handlers (working folder, version, shut-down, token
// update) and the engine's requests to its host that they make.
#include <cstring>

#include "hv_ctx.h"
#include "hv_host.h"
#include "hv_jwrite.h"
#include "hv_posix_path.h"
#include "hvv_handlers.h"
#include "ov_logging_common.h"

// Carries administrative requests from a connection to the host through the hv_host function table
// and sends back the outcome. The handlers share one pattern: clear the operation part of the
// reply, let hvv_init_resp fill in the status, send, and log a failed send. Only chdir goes
// through hvv_reply, which stamps the engine's health on the header; the others here call
// hvv_send_response directly. An unforced shutdown must pass three tests, on the journals, the L+F
// tree and the open write references, before the host is told to stop.
hv_health_t hv_get_health(void) { return hvv_get_health(); }

int hv_client_update_token(const char *token)
{
    OV_INFO("Client update token reqeust");
    return hv_host.HvUpdateToken_C(token);
}

void hv_client_get_version(ov_get_version_t *gv)
{
    OV_INFO("Client request for get_version");
    hv_host.HvServerGetVersion_C(gv);
    // Set after the host's call, which is handed the whole structure and could otherwise overwrite
    // it.
    gv->gv_hv_health = hv_get_health();
}

void hv_client_shutdown(void)
{
    OV_INFO("Client request to shutdown server");
    hv_host.HvServerShutdown_C();
}

bool hv_check_file_exist_in_lf(void)
{
    OV_INFO("Check if file exist in the L+F tree");
    // Only the lowest bit of the host's answer counts: 3 means yes, 2 means no.
    return (hv_host.HvFileExistInLF_C() & 1) != 0;
}

namespace {

// Directories and references with a write count of zero do not count as open for writing. The rest
// of the function only logs the reference it found.
bool write_open(const hvv_fsoref_t *f)
{
    if (f->fsr_isdir || f->fsr_wref == 0)
        return false;
    // One buffer for each id, because all four texts are arguments of the same log call and a
    // shared buffer would show one id four times.
    char id[37], eid[37], pveid[37], pfid[37];
    OV_DEBUG(0,
             "fso with write fd exist for id: %s, eid: %s, pveid: %s, pfid: %s, wrcnt: %d, "
             "hvflags: %d",
             hv_cfs_id_tostr(&f->fsr_handle, id), hv_cfs_id_tostr(&f->fsr_version, eid),
             hv_cfs_id_tostr(&f->fsr_pversion, pveid), hv_cfs_id_tostr(&f->fsr_phandle, pfid),
             (int)f->fsr_wref, (int)f->fsr_hvflags);
    return true;
}

}  // namespace

// Searches two places, the context's hash buckets and the connection's own list, and stops at the
// first hit. The buckets are shared, so entries are matched on fsr_vh and writers on other
// connections are not counted. Each lock is released before the next is taken, so the answer is no
// snapshot of all lists at one moment.
bool hvv_check_open_write_fd_win(hvv_cinfo_t *ci)
{
    hvv_ctx_t *ctx = ci->cl_vfsctx;
    for (int b = 0; ctx->vfs_ofsr && b < HVV_OFSR_BUCKETS; b++) {
        hvv_ofsr_t *o = &ctx->vfs_ofsr[b];
        ov::LockGuard g(&o->ofsr_lock);
        // The list is circular and its head is no real entry: it is cast only to reach the links.
        // An empty list points back to its head, so the loop body does not run.
        hvv_fsoref_t *head = (hvv_fsoref_t *)&o->ofsr_fsohd;
        for (hvv_fsoref_t *f = head->fsr_next; f != head; f = f->fsr_next)
            if (f->fsr_vh == &ci->cl_vh && write_open(f))
                return true;
    }
    ov::LockGuard g(&ci->cl_fsolk);
    hvv_fsoref_t *head = (hvv_fsoref_t *)&ci->cl_fsohd;
    for (hvv_fsoref_t *f = head->fsr_next; f != head; f = f->fsr_next)
        if (write_open(f))
            return true;
    return false;
}

// Expects a header already prepared by hvv_init_resp; the health is filled in last, just before
// sending.
int hvv_reply(hvv_cinfo_t *ci, const hvv_msg_t *msg, hvv_resp_t *resp, const void *payload,
              ov_size psize)
{
    resp->resp_hdr.rhdr_health = hv_get_health();
    return hvv_send_response(&ci->cl_vh, ci->cl_vh.vfs_fd, msg, resp, payload, psize);
}

// Replies first and changes the folder afterwards. A refused path leaves both folders as they
// were, while a reply that cannot be sent is only logged and the change still takes place.
int hvv_op_chdir(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    vfs_handle_t *vh = &ci->cl_vh;
    const char *path = msg->msg_payload;
    // The working folder is a client path like any other: it must fit its
    // field and stay inside the share; whether it exists is not asked.
    int err = hv_posix_check_path(vh->vfs_share_path, path);
    if (err)
        OV_ERROR(err, "Refusing the working folder %.64s", path);
    hvv_resp_t resp;
    memset(&resp.resp_op, 0, sizeof(resp.resp_op));
    hvv_init_resp(&resp, msg, (ov_u32)err);
    int rc = hvv_reply(ci, msg, &resp, nullptr, 0);
    if (rc)
        OV_ERROR(rc, "Could not send chdir response");
    if (err)
        return err;
    // Both copies happen under one write lock, and the old folder must be saved first. From
    // "/s/a", a change to "/s/b" leaves "/s/a" as the previous folder and "/s/b" as the current
    // one.
    ov::WriteGuard g(&vh->vfs_status_lock);
    memcpy(vh->vfs_prev_cwd, vh->vfs_cwd, HVV_PATH_MAX);
    // The check above bounds the path by the field.
    memcpy(vh->vfs_cwd, path, strlen(path) + 1);
    return 0;
}

int hvv_op_get_version(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    hvv_resp_t resp;
    memset(&resp.resp_op, 0, sizeof(resp.resp_op));
    hv_client_get_version(&resp.resp_op.get_version);
    hvv_init_resp(&resp, msg, 0);
    int rc = hvv_send_response(&ci->cl_vh, ci->cl_vh.vfs_fd, msg, &resp, nullptr, 0);
    if (rc)
        OV_ERROR(rc, "Could not send get_version response");
    return rc;
}

// A non-zero force skips all three tests. Otherwise the first one that fails answers EBUSY, and
// the server keeps running.
int hvv_op_shutdown(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    int err = 0;
    if (!msg->msg_op.shutdown.force) {
        // Both stay 0 when either journal is absent, so the comparison below then finds nothing
        // pending.
        ov_u64 pushed = 0, youngest = 0;
        if (hv_gctx && hv_gctx->hvt_logs[0] && hv_gctx->hvt_logs[1]) {
            // The pushed id is read before the youngest one. A transaction that arrives between
            // the two reads can only raise youngest, so the result errs towards busy. With 40
            // pushed and 42 youngest the shutdown is refused; with 42 and 42 the next test
            // decides.
            pushed = hv_journal_get_oycid(hv_gctx->hvt_logs[1]);
            youngest = hv_journal_get_yutxoid(hv_gctx->hvt_logs[0]);
        }
        if (pushed < youngest) {
            err = EBUSY;
            OV_ERROR(err,
                     "There are un-pushed transactions. The last pushed transaction id is %llu, "
                     "while the most recent transaction id is %llu",
                     (unsigned long long)pushed, (unsigned long long)youngest);
        } else if (hv_check_file_exist_in_lf()) {
            err = EBUSY;
            OV_ERROR(err, "During shutdown found few files in L+F");
        } else if (hvv_check_open_write_fd_win(ci)) {
            err = EBUSY;
            OV_ERROR(err, "Some write fd's are still open");
        }
    }
    hvv_resp_t resp;
    memset(&resp.resp_op, 0, sizeof(resp.resp_op));
    hvv_init_resp(&resp, msg, (ov_u32)err);
    int rc = hvv_send_response(&ci->cl_vh, ci->cl_vh.vfs_fd, msg, &resp, nullptr, 0);
    if (rc)
        OV_ERROR(rc, "Could not send shutdown response");
    // Comes after the reply so that the client can hear the outcome while the server is still up.
    // A failed send does not cancel the shutdown.
    if (err == 0)
        hv_client_shutdown();
    return err;
}

int hvv_op_update_token(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    // The host's result is used unchanged as both the reply's status and the return value.
    int err = hv_client_update_token(msg->msg_payload);
    hvv_resp_t resp;
    memset(&resp.resp_op, 0, sizeof(resp.resp_op));
    hvv_init_resp(&resp, msg, (ov_u32)err);
    // Must follow hvv_init_resp, so that the zero length stands whatever that call put in the
    // header.
    resp.resp_hdr.rhdr_len = 0;
    int rc = hvv_send_response(&ci->cl_vh, ci->cl_vh.vfs_fd, msg, &resp, nullptr, 0);
    if (rc)
        OV_ERROR(rc, "Could not send update token response");
    return err;
}

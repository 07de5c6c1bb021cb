// The handlers of open objects: close and the lock requests, and the
// accounting of a connection's opens on its ring.
//
// A request that names an open object is served only when the connection
// holds that object open itself. Another client's handle, a handle already
// closed or one never opened is answered EBADF, and nothing is counted: the
// POSIX layer's counts of a file are the sum of its clients' records, and a
// close that no record stands for would take one from another client's open.
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "hv_posix_close.h"
#include "hv_posix_lk.h"
#include "hvv_handlers.h"
#include "ov_logging_common.h"

bool hvv_holds(hvv_cinfo_t *ci, const cfs_id_t *id, ov_u64 seqno, bool *isdir)
{
    ov::LockGuard g(&ci->cl_fsolk);
    hvv_fsoref_t *f = hvv_find_fsoref(ci, id, seqno);
    if (f && isdir)
        *isdir = f->fsr_isdir != 0;
    return f != nullptr;
}

namespace {

ov_u64 utxid() { return hv_api_gctx ? hv_api_gctx->ctx_hovrel.hv_utxid : 0; }

// The count a close of an open with these flags gives back.
ov_u32 *count_of(hvv_fsoref_t *f, ov_u32 flags)
{
    if (flags & HV_O_PSDO)
        return &f->fsr_psdoref;
    if (flags & HV_O_PREF)
        return &f->fsr_pref;
    if (flags & O_ACCMODE)
        return &f->fsr_wref;
    return &f->fsr_roref;
}

// Drops a record whose counts are all 0 and that no request is using.
void drop_if_unused(hvv_fsoref_t *f)
{
    if (hvv_fsoref_opens(f) || f->fsr_busy)
        return;
    char id[37];
    OV_DEBUG(1, "Removing fsoref %s", hv_cfs_id_tostr(&f->fsr_handle, id));
    hvv_fsoref_unlink(f);
    ov_free(f);
}

int lock_reply(hvv_cinfo_t *ci, hvv_msg_t *msg, int err, const cfs_id_t *id)
{
    hvv_resp_t resp;
    memset(&resp.resp_op, 0, sizeof(resp.resp_op));
    hvv_init_resp(&resp, msg, (ov_u32)err);
    int rc = hvv_reply(ci, msg, &resp, nullptr, 0);
    if (rc) {
        char s[37];
        OV_ERROR(rc, "Could not send oplock response for gid: %s", hv_cfs_id_tostr(id, s));
    }
    return err;
}

}  // namespace

int hvv_op_close(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    const hvv_close_msg_t &m = msg->msg_op.close;
    const hvvfso_t &fso = m.close_msg_fso;
    char id[37], omsgid[37];
    hv_cfs_id_tostr(&fso.fso_handle, id);
    ov_uuid_unparse(m.close_omsgid.id, omsgid);
    // The open is taken off the record before the engine closes it, so that
    // two closes of one open cannot both pass; a failed close puts it back.
    hvv_fsoref_t *f = nullptr;
    ov_u32 *count = nullptr;
    int err = 0;
    {
        ov::LockGuard g(&ci->cl_fsolk);
        f = hvv_find_fsoref(ci, &fso.fso_handle, fso.fso_seqno);
        count = f ? count_of(f, m.close_msg_flags) : nullptr;
        if (!count || *count == 0) {
            err = EBADF;
        } else {
            (*count)--;
            f->fsr_busy++;
        }
    }
    if (err) {
        OV_ERROR(err, "Close of %s seqno %llu, which this connection does not hold open", id,
                 (unsigned long long)fso.fso_seqno);
    } else {
        err = hv_posix_close(&ci->cl_vh, &fso.fso_handle, &fso.fso_version, &fso.fso_pversion,
                             &fso.fso_phandle, f->fsr_isdir != 0, fso.fso_state, fso.fso_pstate,
                             fso.fso_seqno, m.close_msg_flags, m.close_msg_hvflags,
                             &msg->msg_hdr.hdr_drvid, msg->msg_hdr.hdr_procname, omsgid);
        ov::LockGuard g(&ci->cl_fsolk);
        if (err)
            (*count)++;
        f->fsr_busy--;
        drop_if_unused(f);
    }
    hvv_resp_t resp;
    memset(&resp.resp_op, 0, sizeof(resp.resp_op));
    hvv_init_resp(&resp, msg, (ov_u32)err);
    resp.resp_hdr.rhdr_utxid = utxid();
    if (int rc = hvv_reply(ci, msg, &resp, nullptr, 0))
        OV_ERROR(rc, "Could not send close/closedir response for fid: %s", id);
    return err;
}

int hvv_op_setlease(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    const hvv_slease_msg_t &m = msg->msg_op.slease;
    int err = hvv_holds(ci, &m.slease_msg_id, m.slease_fso.fso_seqno) ? 0 : EBADF;
    if (!err)
        err = hv_posix_lease(&ci->cl_vh, &m.slease_msg_id, m.slease_fd, m.slease_type,
                             m.slease_fso.fso_seqno);
    return lock_reply(ci, msg, err, &m.slease_msg_id);
}

int hvv_op_brl(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    const hvv_brl_msg_t &m = msg->msg_op.brl;
    char id[37];
    OV_DEBUG(1, "BRL request on %s type %d off: %llu len: %llu",
             hv_cfs_id_tostr(&m.brl_msg_id, id), m.brl_type, (unsigned long long)m.brl_off,
             (unsigned long long)m.brl_len);
    int err = hvv_holds(ci, &m.brl_msg_id, m.brl_fso.fso_seqno) ? 0 : EBADF;
    if (!err)
        err = hv_posix_lock(&ci->cl_vh, &m.brl_msg_id, m.brl_fd, m.brl_type, m.brl_off, m.brl_len,
                            m.brl_fso.fso_seqno);
    return lock_reply(ci, msg, err, &m.brl_msg_id);
}

int hvv_op_flock(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    const hvv_flock_msg_t &m = msg->msg_op.flock;
    char id[37];
    OV_DEBUG(1, "FLock request on %s fd %d shmode: 0x%x accmode: 0x%x",
             hv_cfs_id_tostr(&m.flock_msg_id, id), m.flock_fd, m.flock_shmode, m.flock_accmode);
    int err = hvv_holds(ci, &m.flock_msg_id, m.flock_fso.fso_seqno) ? 0 : EBADF;
    if (!err)
        err = hv_posix_flock(&ci->cl_vh, &m.flock_msg_id, m.flock_fd, m.flock_shmode,
                             m.flock_accmode, m.flock_fso.fso_seqno);
    return lock_reply(ci, msg, err, &m.flock_msg_id);
}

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

#include "hv_bcache.h"
#include "hv_gidmap.h"
#include "hv_posix.h"
#include "hv_posix_close.h"
#include "hvv_conv.h"
#include "hvv_log.h"
#include "hv_posix_lk.h"
#include "hvv_handlers.h"
#include "ov_logging_common.h"

// Carries out client requests on files and folders: a handler reads its fields from msg, calls the
// matching hv_posix function and sends one reply that carries the errno. Openat puts a record with
// four open counts on the connection's ring, close takes a count back, and the lease and lock
// handlers look the record up through hvv_holds first. Requests of one connection can run at the
// same time on the processor pool, so the ring is read and changed under cl_fsolk, and fsr_busy
// keeps a record alive while a handler works with the lock released.
bool hvv_holds(hvv_cinfo_t *ci, const cfs_id_t *id, ov_u64 seqno, bool *isdir)
{
    ov::LockGuard g(&ci->cl_fsolk);
    hvv_fsoref_t *f = hvv_find_fsoref(ci, id, seqno);
    // isdir is written only on a hit, so a caller that passes it must not read it after a false.
    if (f && isdir)
        *isdir = f->fsr_isdir != 0;
    return f != nullptr;
}

namespace {

ov_u64 utxid() { return hv_api_gctx ? hv_api_gctx->ctx_hovrel.hv_utxid : 0; }

// The count a close of an open with these flags gives back.
ov_u32 *count_of(hvv_fsoref_t *f, ov_u32 flags)
{
    // The order of the tests matters: HV_O_PSDO and HV_O_PREF win over the access mode, so a
    // pseudo open with O_RDWR still counts in fsr_psdoref. O_WRONLY and O_RDWR share fsr_wref.
    // hvv_op_openat must choose in the same order, or a close would lower a count that its open
    // never raised.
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
    // fsr_busy stands for a handler that released cl_fsolk but still points at the record. Each
    // such handler calls here again after lowering fsr_busy, so the last one frees it. The caller
    // holds cl_fsolk.
    if (hvv_fsoref_opens(f) || f->fsr_busy)
        return;
    char id[37];
    OV_DEBUG(1, "Removing fsoref %s", hv_cfs_id_tostr(&f->fsr_handle, id));
    hvv_fsoref_unlink(f);
    ov_free(f);
}

// Returns err and not the result of the send: a lock that was granted stays granted when its reply
// is lost.
int lock_reply(hvv_cinfo_t *ci, hvv_msg_t *msg, int err, const cfs_id_t *id)
{
    hvv_resp_t resp;
    // hvv_init_resp clears the header alone, so without this the op part could carry stack bytes
    // to the client.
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

// Lowers the count under the lock, closes with the lock released, then settles the count by the
// result. Example: with fsr_roref at 1, two O_RDONLY closes arrive together; the first makes it 0,
// the second finds 0 and gets EBADF without reaching the engine.
int hvv_op_close(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    const hvv_close_msg_t &m = msg->msg_op.close;
    const hvvfso_t &fso = m.close_msg_fso;
    char id[37], omsgid[37];
    hv_cfs_id_tostr(&fso.fso_handle, id);
    ov_uuid_unparse(m.close_omsgid.id, omsgid);
    // The open is taken off the record before the engine closes it, so that
    // two closes of one open cannot both pass; a close that found nothing to
    // close (EBADF) puts it back. Any other error comes after the engine
    // counted the open down, and a second close would count another's.
    hvv_fsoref_t *f = nullptr;
    ov_u32 *count = nullptr;
    bool isdir = false;
    int err = 0;
    {
        ov::LockGuard g(&ci->cl_fsolk);
        f = hvv_find_fsoref(ci, &fso.fso_handle, fso.fso_seqno);
        count = f ? count_of(f, m.close_msg_flags) : nullptr;
        if (!count || *count == 0) {
            err = EBADF;
        } else {
            (*count)--;
            // Pins the record: f and count are used again after hv_posix_close, and a parallel
            // close of the last other open could otherwise free them.
            f->fsr_busy++;
            // Taken from the record made at open time, not from the client's message.
            isdir = f->fsr_isdir != 0;
        }
    }
    if (err) {
        OV_ERROR(err, "Close of %s seqno %llu, which this connection does not hold open", id,
                 (unsigned long long)fso.fso_seqno);
    } else {
        err = hv_posix_close(&ci->cl_vh, &fso.fso_handle, &fso.fso_version, &fso.fso_pversion,
                             &fso.fso_phandle, isdir, fso.fso_state, fso.fso_pstate, fso.fso_seqno,
                             m.close_msg_flags, m.close_msg_hvflags, &msg->msg_hdr.hdr_drvid,
                             msg->msg_hdr.hdr_procname, omsgid);
        ov::LockGuard g(&ci->cl_fsolk);
        if (err == EBADF)
            (*count)++;
        // The pin comes off first, because drop_if_unused keeps a record that is still busy.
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
    OV_DEBUG(1, "BRL request on %s type %d off: %llu len: %llu", hv_cfs_id_tostr(&m.brl_msg_id, id),
             m.brl_type, (unsigned long long)m.brl_off, (unsigned long long)m.brl_len);
    // The seqno is part of the key: the same handle under another seqno does not match and is
    // answered EBADF.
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

namespace {

// Replies to requests whose whole result is an errno. what is the log text for a failed send; err
// is returned either way, so a lost reply does not turn a finished rename or unlink into a
// failure.
int plain_reply(hvv_cinfo_t *ci, hvv_msg_t *msg, int err, bool with_utxid, const char *what)
{
    hvv_resp_t resp;
    memset(&resp.resp_op, 0, sizeof(resp.resp_op));
    hvv_init_resp(&resp, msg, (ov_u32)err);
    if (with_utxid)
        resp.resp_hdr.rhdr_utxid = utxid();
    if (int rc = hvv_reply(ci, msg, &resp, nullptr, 0))
        OV_ERROR(rc, "%s", what);
    return err;
}

// Whether the file's buffer keeps fd as its shared descriptor: then it is
// not ours to close.
bool buffer_keeps(const hvvfso_t &fso, int fd)
{
    hv_gbpfb_lock_t lk{};
    // With no buffer found nothing keeps fd, so the caller closes it. A successful get must be
    // paired with hv_putgbpfb, as gb_dfd is read in between.
    if (!hv_getgbpfb_bygid(&lk, &fso.fso_handle, fso.fso_seqno, 0, 0, __FILE_NAME__, __LINE__))
        return false;
    bool kept = lk.gbp_gb->gb_dfd == fd;
    hv_putgbpfb(&lk);
    return kept;
}

// Takes back what the POSIX open counted in the file's buffer.
void undo_open(const hvvfso_t &fso, int flags)
{
    hv_gbpfb_lock_t lk{};
    if (!hv_getgbpfb_bygid(&lk, &fso.fso_handle, fso.fso_seqno, 0, 0, __FILE_NAME__, __LINE__))
        return;
    hv_gbuf_t *gb = lk.gbp_gb;
    bool ro = (flags & O_ACCMODE) == O_RDONLY;
    // A conversion moved one count from pseudo to reader or writer, so it is moved back: pseudo 0
    // and readers 1 become 1 and 0. The gmap reference is dropped only in the other branch, where
    // the whole open goes away.
    if (flags & HV_O_PSDO2IO) {
        gb->gb_smbpsdocnt++;
        (ro ? gb->gb_smbreaders : gb->gb_smbwriters)--;
    } else {
        if (flags & HV_O_PSDO)
            gb->gb_smbpsdocnt--;
        else if (flags & HV_O_PREF)
            gb->gb_smbprefcnt--;
        else
            (ro ? gb->gb_smbreaders : gb->gb_smbwriters)--;
        hv_dec_gmap_refcnt(&gb->gb_gid, fso.fso_seqno, __FILE_NAME__, __LINE__);
    }
    hv_putgbpfb(&lk);
}

}  // namespace

// Opens an object and records the open in steps: take a pseudo open off the record when
// converting, allocate a record, open in the engine, fetch the maps, reply, then update the ring.
// There is no early return, so the clean-up at the end sees each outcome.
int hvv_op_openat(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    const hvv_open_msg_t &o = msg->msg_op.open;
    const int flags = o.open_msg_flags;
    const bool psdo2io = flags & HV_O_PSDO2IO;
    const bool atnull = hv_cfs_id_is_null(&o.open_msg_atfid);
    hvv_resp_t resp;
    memset(&resp.resp_op, 0, sizeof(resp.resp_op));
    hvv_open_resp_t &r = resp.resp_op.open;
    hv_bcache_t bc{};
    int fd = -1;
    bool is_psdo = false;
    int err = 0;
    hvv_fsoref_t *conv = nullptr;  // the record of the pseudo open being converted
    hvv_fsoref_t *fsr = nullptr;
    if (!atnull && o.open_msg_atfid_fsostate == (ov_s32)HVV_FSO_UNKNOWN) {
        err = EINVAL;
        OV_ERROR(err, "Open of %.64s under a folder of unknown state", msg->msg_payload);
    } else if (psdo2io) {
        // Only this connection's own pseudo open may turn into a data open;
        // it is taken off the record until the open is through.
        ov::LockGuard g(&ci->cl_fsolk);
        conv = hvv_find_fsoref(ci, &o.open_msg_pfso.fso_handle, o.open_msg_pfso.fso_seqno);
        if (!conv || conv->fsr_psdoref == 0 || conv->fsr_isdir) {
            conv = nullptr;
            err = EBADF;
        } else {
            // Lowered under the lock, so two conversions of one pseudo open cannot both start; the
            // end of the method gives it back if the open fails.
            conv->fsr_psdoref--;
            conv->fsr_busy++;
        }
    }
    if (!err) {
        // Allocated before the engine opens anything, so a lack of memory fails the request while
        // there is no open to undo.
        fsr = (hvv_fsoref_t *)ov_calloc(1, sizeof(*fsr));
        if (!fsr) {
            err = ENOMEM;
            OV_ERROR(err, "Insufficient memory to open filesystem object");
        } else {
            // Teardown closes have no request of their own and quote this id, the one of the open
            // that created the record.
            fsr->fsr_omsgid = msg->msg_hdr.hdr_id;
        }
    }
    bool opened = false;
    if (!err) {
        // The engine may report a pseudo open through is_psdo even when the flags did not ask for
        // one; the count raised below follows is_psdo.
        err = hv_posix_openat(&ci->cl_vh, &r.open_resp_fso, msg->msg_payload, &r.open_resp_stat,
                              &fd, atnull ? nullptr : &o.open_msg_atfid,
                              (ov_u32)o.open_msg_atfid_fsostate, flags, &o.open_msg_pfso, &is_psdo,
                              &msg->msg_hdr.hdr_drvid, msg->msg_hdr.hdr_procname);
        opened = err == 0;
    }
    // An open without a descriptor has no maps to fetch and nothing to cache, and goes straight to
    // the reply.
    if (opened && fd >= 0) {
        ov_statx_t st{};
        if (ov_fstatx(fd, &st) != 0) {
            err = errno;
        } else if ((err = hv_fcopy_maps(&r.open_resp_fso, &bc)) == 0) {
            r.open_resp_fsinode = st.st_ino;
            r.open_resp_region_shift = bc.hvb_rshift;
            // The map buffer is announced as two halves of equal size: with hvb_size 8192 each map
            // is 4096 bytes, and all 8192 go out as the payload.
            r.open_resp_rmap_size = r.open_resp_dmap_size = (ov_u64)bc.hvb_size / 2;
            if (bc.hvb_partial)
                r.open_resp_hvflags |= HVV_FSR_PARTIAL;
            if (bc.hvb_maps && bc.hvb_size > 0)
                r.open_resp_hvflags |= HVV_FSR_BMAPS;
            err = hv_gb_cache_dfd(&r.open_resp_fso.fso_handle, r.open_resp_fso.fso_seqno, fd);
        }
        // The engine's open succeeded but a later step failed, so the descriptor and the buffer
        // counts are taken back, and opened turns false to keep the open off the ring.
        if (err) {
            if (!buffer_keeps(r.open_resp_fso, fd))
                ov_close(fd);
            fd = -1;
            if (!r.open_resp_fso.fso_isdir)
                undo_open(r.open_resp_fso, is_psdo ? HV_O_PSDO : flags);
            opened = false;
        }
    }
    // This rewrites the header and leaves the op fields filled above alone. It also sets
    // rhdr_fd2xfer to -1, so the descriptor must be stored after it.
    hvv_init_resp(&resp, msg, (ov_u32)err);
    resp.resp_hdr.rhdr_fd2xfer = fd;
    resp.resp_hdr.rhdr_utxid = utxid();
    ov_size psize = bc.hvb_maps ? (ov_size)bc.hvb_size : 0;
    // Locked before the reply leaves: the client may send a close as soon as it reads the reply,
    // and that close must wait until the open is on the ring or it would get EBADF. The lock is
    // held to the end and covers conv too.
    ov::LockGuard g(&ci->cl_fsolk);
    int rc = hvv_reply(ci, msg, &resp, bc.hvb_maps, psize);
    if (rc) {
        char id[37], eid[37];
        OV_ERROR(rc, "Could not send openat response for %s.%s, rmap/dmap size %d",
                 hv_cfs_id_tostr(&r.open_resp_fso.fso_handle, id),
                 hv_cfs_id_tostr(&r.open_resp_fso.fso_version, eid), (int)bc.hvb_size);
    }
    if (opened) {
        // The open stands whether or not its reply reached the client: it
        // goes on the ring so that a later close or the teardown closes it.
        hv_fso2fsr(fsr, &r.open_resp_fso);
        memcpy(fsr->fsr_procname, msg->msg_hdr.hdr_procname, sizeof(fsr->fsr_procname));
        char id[37], eid[37];
        hv_cfs_id_tostr(&fsr->fsr_handle, id);
        hv_cfs_id_tostr(&fsr->fsr_version, eid);
        hvv_fsoref_t *f = nullptr;
        if (!psdo2io) {
            // A repeated open of the same handle and seqno joins the existing record, and the
            // spare fsr is freed at the end. A new record belongs to the ring once appended, so
            // fsr is set to null to skip that free.
            f = hvv_find_fsoref(ci, &fsr->fsr_handle, fsr->fsr_seqno);
            if (!f) {
                OV_DEBUG(1, "Adding %s:%s to fsoref", id, eid);
                hvv_fsoref_append(ci, fsr);
                f = fsr;
                fsr = nullptr;
            } else {
                OV_DEBUG(1, "Inc %s:%s to %d", id, eid, (int)hvv_fsoref_opens(f) + 1);
            }
        } else {
            // conv never left the ring, and the pin kept it alive. hv_fso2fsr rewrites its ids and
            // seqno but not its counts or links.
            f = conv;
            hv_fso2fsr(f, &r.open_resp_fso);
            OV_DEBUG(0, "Updated fsoref %s:%s", id, eid);
        }
        if (bc.hvb_partial)
            f->fsr_hvflags |= HVV_FSR_PARTIAL;
        if (bc.hvb_maps && bc.hvb_size > 0)
            f->fsr_hvflags |= HVV_FSR_BMAPS;
        // The pseudo count went down before the open, so only the data count rises now: pseudo 1
        // and reader 0 end as 0 and 1.
        if (psdo2io) {
            ((flags & O_ACCMODE) == O_RDONLY ? f->fsr_roref : f->fsr_wref)++;
        } else if (is_psdo || (flags & HV_O_PSDO)) {
            f->fsr_psdoref++;
        } else if (flags & HV_O_PREF) {
            f->fsr_pref++;
        } else {
            ((flags & O_ACCMODE) == O_RDONLY ? f->fsr_roref : f->fsr_wref)++;
        }
        OV_DEBUG(1,
                 "fsr recnt for path:%s pathref:%d pseudo:%d reader:%d writer:%d hvflags:%d, "
                 "fsr:%p",
                 msg->msg_payload, (int)f->fsr_pref, (int)f->fsr_psdoref, (int)f->fsr_roref,
                 (int)f->fsr_wref, (int)f->fsr_hvflags, (void *)f);
    }
    if (conv) {
        if (!opened)
            conv->fsr_psdoref++;
        conv->fsr_busy--;
        drop_if_unused(conv);
    }
    ov_free_safe(fsr);
    ov_free_safe(bc.hvb_maps);
    // Unlike in the other handlers a failed send wins over err here, although the open stays
    // recorded.
    return rc ? rc : err;
}

int hvv_op_stat(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    hvv_resp_t resp;
    memset(&resp.resp_op, 0, sizeof(resp.resp_op));
    int err = hv_posix_stat(&ci->cl_vh, msg->msg_payload, &resp.resp_op.stat.stat_stat);
    hvv_init_resp(&resp, msg, (ov_u32)err);
    if (int rc = hvv_reply(ci, msg, &resp, nullptr, 0))
        OV_ERROR(rc, "Could not send stat response");
    return err;
}

int hvv_op_fdopendir(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    const hvv_fdopendir_msg_t &m = msg->msg_op.fdopendir;
    hvv_resp_t resp;
    memset(&resp.resp_op, 0, sizeof(resp.resp_op));
    cfs_cffl_t *cf = nullptr;
    int err = hv_posix_fdopendir(&ci->cl_vh, &m.fdopendir_msg_fid, &cf, m.fdopendir_msg_fsostate);
    ov_size size = 0;
    // size is both the announced length and the payload length; at 0 no payload is sent and
    // nothing is logged.
    if (!err && cf) {
        size = (ov_size)cf->cf_size;
        resp.resp_op.fdopendir.fdo_cffl_size = size;
    }
    hvv_init_resp(&resp, msg, (ov_u32)err);
    int rc = hvv_reply(ci, msg, &resp, size ? cf : nullptr, size);
    if (rc)
        OV_ERROR(rc, "Could not send fdopendir response");
    else if (size)
        hvv_log_cffl_header(&ci->cl_vh, cf);
    // Freed only after the send and the log line, which both read cf.
    hv_posix_free_cffl(&cf);
    return err;
}

int hvv_op_mkdirat(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    const hvv_mkdirat_msg_t &m = msg->msg_op.mkdirat;
    bool atnull = hv_cfs_id_is_null(&m.mkdir_msg_atfid);
    // A null folder id is passed on as a null pointer, leaving the path with no parent object;
    // rename and unlink do the same.
    int err = hv_posix_mkdirat(&ci->cl_vh, atnull ? nullptr : &m.mkdir_msg_atfid, msg->msg_payload,
                               m.mkdir_msg_atfid_fsostate, &msg->msg_hdr.hdr_drvid,
                               msg->msg_hdr.hdr_procname);
    return plain_reply(ci, msg, err, true, "Could not send mkdirat response");
}

int hvv_op_renameat(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    const hvv_renameat_msg_t &m = msg->msg_op.renameat;
    const char *src = msg->msg_payload;
    // The payload holds both paths back to back, each ended by a NUL. With "a/b" as the source,
    // rename_msg_slen is 3 and the target starts at offset 4.
    const char *dst = msg->msg_payload + m.rename_msg_slen + 1;
    bool snull = hv_cfs_id_is_null(&m.rename_msg_sat_fid);
    bool dnull = hv_cfs_id_is_null(&m.rename_msg_dat_fid);
    int err = hv_posix_renameat(&ci->cl_vh, snull ? nullptr : &m.rename_msg_sat_fid,
                                m.rename_msg_sat_fsostate, src,
                                dnull ? nullptr : &m.rename_msg_dat_fid, m.rename_msg_dat_fsostate,
                                dst, &msg->msg_hdr.hdr_drvid, msg->msg_hdr.hdr_procname);
    return plain_reply(ci, msg, err, true, "Could not send renameat response");
}

int hvv_op_unlinkat(hvv_cinfo_t *ci, hvv_msg_t *msg)
{
    const hvv_unlinkat_msg_t &m = msg->msg_op.unlinkat;
    bool atnull = hv_cfs_id_is_null(&m.unlink_msg_atfid);
    int err = hv_posix_unlinkat(&ci->cl_vh, atnull ? nullptr : &m.unlink_msg_atfid,
                                m.unlink_msg_atfid_fsostate, msg->msg_payload, m.unlink_msg_flags,
                                &msg->msg_hdr.hdr_drvid, msg->msg_hdr.hdr_procname);
    return plain_reply(ci, msg, err, true, "Could not send unlinkat response");
}

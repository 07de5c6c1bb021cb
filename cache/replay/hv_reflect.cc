// The reflect passes and the reflect operations of uploads, folder creates,
// deletes and folder renames (the file rename is hv_rfreflect.cc).
#include "hv_reflect.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hv_ctx.h"
#include "hv_datadel.h"
#include "hv_datastat.h"
#include "hv_fbinsert.h"
#include "hv_fbrec.h"
#include "hv_gbuf.h"
#include "hv_id.h"
#include "hv_mdattr.h"
#include "hv_rcvry.h"
#include "hv_reflect_int.h"
#include "ov_logging_common.h"
#include "ov_platform.h"
#include "ov_sys.h"
#include "ov_thread_annotations.h"
#include "ov_utf8.h"

namespace hvreflect {

// Gives the NUL-terminated path stored at offset `at` of the record's payload, or null when it
// can't be used. `len` counts the terminator, so "/a/b" has len 5. Every check runs before a
// caller may use the bytes as a C string. The result points into tx_logdata, so it lasts no longer
// than the payload.
const char *path_at(const hv_txn_t *t, ov_size at, ov_size len)
{
    // The offset is checked before the subtraction, which would otherwise wrap round in unsigned
    // arithmetic. With a tx_loglen of 100 and `at` 96, a len of 4 passes and 5 is refused.
    if (len < 2 || at > t->tx_loglen || len > t->tx_loglen - at)
        return nullptr;
    const char *p = reinterpret_cast<const char *>(t->tx_logdata) + at;
    // The terminator has to be the last byte and the only NUL. A shorter string inside `len` would
    // shift whatever the record stores behind it, such as the second path of a folder rename.
    if (p[len - 1] != '\0' || memchr(p, '\0', len - 1) != nullptr || p[0] != '/')
        return nullptr;
    // Each round has c on a slash and measures the component after it. Empty, "." and ".."
    // components are refused, since callers hand the path to calls relative to a directory
    // descriptor, where ".." would climb out of it. "/a//b" and "/a/" fail on an empty component,
    // and so does a bare "/".
    for (const char *c = p; c != nullptr;) {
        const char *next = strchr(c + 1, '/');
        ov_size n = next ? (ov_size)(next - c - 1) : strlen(c + 1);
        if (n == 0 || (n == 1 && c[1] == '.') || (n == 2 && c[1] == '.' && c[2] == '.'))
            return nullptr;
        c = next;
    }
    return p;
}

// Logs the refusal and gives the EINVAL that the reflect operation returns. The operations call it
// before they touch a folder or file, so a refused record leaves nothing half done.
int refuse_path(const char *op, const hv_txn_t *t)
{
    OV_ERROR(EINVAL, "logreplay reflect %s txn - %llu:%llu refused the path of its record", op,
             (unsigned long long)t->tx_id, (unsigned long long)t->tx_oid);
    return EINVAL;
}

// Lower-cases a path into `out`, which must hold HV_FB_PATHSZ bytes. Callers use the result for
// lookups in the metadata tree and keep the logged spelling for the buffer's own name. They treat
// false as a refused path.
bool canon(const char *path, char *out) { return ov_string_tolower_fit(out, path, HV_FB_PATHSZ); }

// The last component, as a pointer into `path` itself: "/a/b" gives "b", and a text without a
// slash comes back whole. It must not outlive the path it was taken from.
const char *base_of(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// Keeps a parent's cached link count in step with a subfolder that came (by 1) or left (by -1), as
// a subdirectory's ".." entry adds a link to its parent. Call it after the directory has been
// moved, with the parent still held.
void nlink_moved(hv_fbuf_t *fb, int by) NO_THREAD_SAFETY_ANALYSIS  // the caller holds fb
{
    fb->fb_nlink += by;
    char idt[HV_UUID_STRLEN + 1];
    OV_DEBUG(1, "%s nlink of %s:%s to %d", by > 0 ? "Incremented" : "Decremented", fb->fb_path,
             hv_cfs_id_tostr(&fb->fb_fid, idt), (int)fb->fb_nlink);
}

}  // namespace hvreflect

using namespace hvreflect;

namespace {

unsigned long long U(ov_u64 v) { return (unsigned long long)v; }

// Turns errno into an error code that can't be 0, so a failed call isn't mistaken for success. It
// has to run straight after the failing call, before a log or close can overwrite errno.
int sys_err() { return errno ? errno : EIO; }

// Moves a folder's transaction mark forwards only. With the mark at 40, transaction 35 leaves it
// alone and 42 raises it, so going through an older record again can't set it back.
void raise_to(ov_u64 &field, ov_u64 txid)
{
    if (field < txid)
        field = txid;
}

// ---- upload file ----

// The recovery record a staged file lost, rebuilt from its upload record.
int build_rcvry(const hv_txn_t *t, const hv_log_ufhdr_t *uf, const char *path, const char *fullpath)
{
    // Zeroed memory, so fields that aren't filled in below reach the attribute as 0.
    hv_rcvry_xattr_t *x = static_cast<hv_rcvry_xattr_t *>(calloc(1, sizeof(*x)));
    if (x == nullptr) {
        OV_FATAL(ENOMEM, "Failed to allocate memory for rcvry xattr");
        OV_ASSERT(0);
    }
    x->rcvry_pfid = uf->uf_pfid;
    x->rcvry_gid = uf->uf_gid;
    x->rcvry_eid = uf->uf_eid;
    x->rcvry_altgid = uf->uf_altgid;
    x->rcvry_alteid = uf->uf_alteid;
    x->rcvry_pveid = uf->uf_pveid;
    x->rcvry_altsize = uf->uf_altsize;
    x->rcvry_optime.tv_sec = uf->uf_cmn.cmn_oi.oi_time.tv_sec;
    x->rcvry_optime.tv_nsec = uf->uf_cmn.cmn_oi.oi_time.tv_nsec;
    x->rcvry_lmtime.tv_sec = uf->uf_lmodtime.tv_sec;
    x->rcvry_lmtime.tv_nsec = uf->uf_lmodtime.tv_nsec;
    // A parent that is not cached is taken for a cloud folder: its upload
    // goes through the cloud namespace as the record says.
    x->rcvry_pfstate = 3;
    // Only the parent's flag is needed, so the folder is held just for this test: a cached parent
    // marked HV_FB_LOCAL turns the state from 3 into 1.
    if (hv_fbuf_t *pfb = hv_getfb_byfid(&uf->uf_pfid, 1, nullptr, 0, __FILE_NAME__, __LINE__)) {
        if (pfb->fb_flags.load() & HV_FB_LOCAL)
            x->rcvry_pfstate = 1;
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
    }
    x->rcvry_gstate = uf->uf_state;
    x->rcvry_uid = (ov_u32)uf->uf_cmn.cmn_oi.oi_userid;
    ov_utf8_copy_cut(x->rcvry_usernm, uf->uf_cmn.cmn_oi.oi_username, HV_RCVRY_USERNM_LEN);
    x->rcvry_path = strdup(path);
    if (x->rcvry_path == nullptr) {
        OV_FATAL(ENOMEM, "Could not allocate memory for xattr path");
        OV_ASSERT(0);
    }
    x->rcvry_txid = t->tx_oid;
    int rc = hv_rcvry_set_xattr(fullpath, x);
    if (rc != 0) {
        OV_FATAL(rc, "Failed to set rcvry xattr on file %s during reflect phase.", fullpath);
        OV_ASSERT(0);
    }
    hv_rcvry_free_xattr(x);
    return 0;
}

}  // namespace

// Finds the stage entry whose inode is `ino` by reading the whole directory, because the records
// know a staged file by inode and not by name. Answers 0 with the name, ENOENT when no entry
// matches, or the error of the failing call. `stagename` must hold 256 bytes; `sbufp` may be null
// when the caller doesn't need the file's attributes.
int hv_logreplay_reflect_stagename(ov_u64 ino, char *stagename, ov_stat_t *sbufp)
{
    // The directory stream takes over the descriptor it's given and closes it in closedir. Working
    // on a duplicate keeps hvt_stage_fd open for the rest of the engine.
    int fd = ov_dup(hv_gctx->hvt_stage_fd);
    if (fd < 0) {
        int rc = sys_err();
        OV_ERROR(rc, "Dup of stage fd failed.");
        return rc;
    }
    ov_dir_t *d = ov_fdopendir(fd);
    if (d == nullptr) {
        // The error is saved before the close, which may change errno. The duplicate still belongs
        // to this function here, as no stream has taken it over.
        int rc = sys_err();
        OV_ERROR(rc, "Open of stage dir stream failed.");
        ov_close(fd);
        return rc;
    }
    // A duplicated descriptor shares its read position with the original, so an earlier scan would
    // have left it at the end and this one would find nothing.
    ov_rewinddir(d);
    int rc = ENOENT;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It must be cleared before each call, or a stale value would pass for a read error.
        errno = 0;
        ov_dirent_t *e = ov_readdir(d);
        if (e == nullptr) {
            if (errno != 0) {
                rc = errno;
                OV_ERROR(rc, "Reading from stage dir stream failed.");
            }
            break;
        }
        const bool match =
            strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && e->d_ino == ino;
        // The name is copied out before the entry is freed on the next step, and `match` is kept
        // in a variable because the entry can't be read afterwards.
        if (match)
            snprintf(stagename, 256, "%.255s", e->d_name);
        free(e);  // each entry is the caller's
        if (!match)
            continue;
        rc = 0;
        if (sbufp != nullptr && ov_fstatat(hv_gctx->hvt_stage_fd, stagename, sbufp) != 0)
            rc = sys_err();
        break;
    }
    ov_closedir(d);
    return rc;
}

// Registers the transaction in the hash under the id of the folder it changes, and for a rename
// under both folders. The folder rename of pass 1 looks its destination up there to see whether
// another transaction is registered for it, so this pass has to be over for the whole set before
// pass 1 starts.
int hv_logreplay_reflect_pass0(hv_txn_t *txnp, hs_ctx_t *hctx)
{
    OV_ASSERT(txnp->tx_loglen >= sizeof(hv_log_cmnhdr_t));
    ov_u32 typ;
    // The record type is the first four bytes of the payload. It's copied out rather than read
    // through a cast, which makes no demand on the payload's alignment.
    memcpy(&typ, txnp->tx_logdata, sizeof(typ));
    // Keys point into the payload, which outlives the set.
    const cfs_id_t *key = nullptr, *dkey = nullptr;
    switch (typ) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN:
        key = &reinterpret_cast<hv_log_ufhdr_t *>(txnp->tx_logdata)->uf_pfid;
        break;
    case HV_LOG_CREATE_DIR:
        key = &reinterpret_cast<hv_log_cdhdr_t *>(txnp->tx_logdata)->cd_pfid;
        break;
    case HV_LOG_DELETE_FILE:
        key = &reinterpret_cast<hv_log_dfhdr_t *>(txnp->tx_logdata)->df_pfid;
        break;
    case HV_LOG_DELETE_DIR:
        key = &reinterpret_cast<hv_log_ddhdr_t *>(txnp->tx_logdata)->dd_pfid;
        break;
    case HV_LOG_RENAME_FILE: {
        hv_log_rfhdr_t *rf = reinterpret_cast<hv_log_rfhdr_t *>(txnp->tx_logdata);
        key = &rf->rf_spfid;
        dkey = &rf->rf_dpfid;
        break;
    }
    case HV_LOG_RENAME_DIR: {
        hv_log_rdhdr_t *rd = reinterpret_cast<hv_log_rdhdr_t *>(txnp->tx_logdata);
        key = &rd->rd_spfid;
        dkey = &rd->rd_dpfid;
        break;
    }
    default: OV_ASSERT(0);
    }
    hv_hash_update(hctx, key, txnp);
    // A rename inside one folder has the same id on both sides and is registered once.
    if (dkey != nullptr && hv_cfs_id_compare(key, dkey) != 0)
        hv_hash_update(hctx, dkey, txnp);
    return 0;
}

// Carries out one logged operation on the local file system and the in-memory buffers, chosen by
// record type. The operations first look for traces of their own work, so a record that had taken
// effect before the stop, or in an earlier start, passes with 0. The four upload types share one
// operation.
int hv_logreplay_reflect_pass1(hv_txn_t *txnp, hs_ctx_t *hctx, ov_u64 prevhvgen, ov_u64 yjid)
{
    OV_ASSERT(txnp->tx_loglen >= sizeof(hv_log_cmnhdr_t));
    ov_u32 typ;
    memcpy(&typ, txnp->tx_logdata, sizeof(typ));
    switch (typ) {
    case HV_LOG_UPLOAD_FILE:
    case HV_LOG_DUPLOAD_FILE:
    case HV_LOG_UPLOAD_FILE_VAIN:
    case HV_LOG_DUPLOAD_FILE_VAIN: return hv_logreplay_reflect_uf(txnp, hctx, prevhvgen, yjid);
    case HV_LOG_CREATE_DIR: return hv_logreplay_reflect_cd(txnp, hctx, prevhvgen);
    case HV_LOG_DELETE_FILE: return hv_logreplay_reflect_df(txnp, hctx, prevhvgen);
    case HV_LOG_DELETE_DIR: return hv_logreplay_reflect_dd(txnp, hctx, prevhvgen);
    case HV_LOG_RENAME_FILE: return hv_logreplay_reflect_rf(txnp, hctx, prevhvgen);
    case HV_LOG_RENAME_DIR: return hv_logreplay_reflect_rd(txnp, hctx, prevhvgen);
    default: OV_ASSERT(0);
    }
    return 0;
}

// Brings an upload's data into the transient area, wherever the stop left it: already there, in
// the stage, or in the SMB-transient area. `typ` tells the transfer what kind of write it was,
// `xfer` is false when the data has already been moved, and `drop` asks for the cached file to be
// marked deleted at the end. Data found nowhere isn't an error here and gives 0.
int hv_logreplay_reflect_uf(hv_txn_t *t, hs_ctx_t *, ov_u64, ov_u64)
{
    const hv_log_ufhdr_t *uf = rec<hv_log_ufhdr_t>(t);
    const char *path = uf ? path_at(t, sizeof(*uf), uf->uf_len) : nullptr;
    if (path == nullptr)
        return refuse_path("uf", t);
    hv_ctx_t *c = hv_gctx;
    // The version id carries the inode number of the data file, which is how the staged file is
    // found without its name.
    const ov_u64 ino = hv_id2ino(&uf->uf_eid);
    char stage[256];
    ov_stat_t st;
    int rc = hv_logreplay_reflect_stagename(ino, stage, &st);
    if (rc != 0 && rc != ENOENT) {
        OV_ERROR(
            rc, "logreplay reflect uf txn - %llu:%llu cannot get staging name of file, inode: %llu",
            U(t->tx_id), U(t->tx_oid), U(ino));
        return rc;
    }
    hv_uftype_t typ;
    bool drop = false, xfer = true;
    int srcfd;
    char srcname[HV_DATAPATH_BUFSZ > 256 ? HV_DATAPATH_BUFSZ : 256];
    if (rc == ENOENT) {
        // Not staged, but already in the transient area: the move was done before the stop. An
        // ordinary version needs nothing more. One that hv_cfs_id_is_smbhigh picks out goes on
        // without a transfer, only to have its cached buffer marked deleted below.
        if (hv_transient_stat(&uf->uf_gid, &uf->uf_eid, true) == 0) {
            if (!hv_cfs_id_is_smbhigh(&uf->uf_eid))
                return 0;
            typ = HV_SMB_UPDATE;
            drop = true;
            xfer = false;
        } else {
            typ = HV_SMB_UPDATE;
        }
        // With neither a staged nor a transient file, the SMB-transient area is the last place to
        // look. There a file's name is built from its two ids, unlike in the stage.
        srcfd = c->hvt_smbtrans_fd;
        hv_datapath(srcname, &uf->uf_gid, &uf->uf_eid);
        // The data is nowhere to be moved from: the upload can never be
        // pushed. Its push gives it up (hv_clog_uf_prepush); the other
        // operations of the start go on.
        if (xfer && (rc = hv_smbtransient_stat(&uf->uf_gid, &uf->uf_eid, nullptr)) != 0) {
            if (rc != ENOENT) {
                OV_ERROR(rc, "logreplay reflect uf txn - %llu:%llu smbtransient stat failed",
                         U(t->tx_id), U(t->tx_oid));
                return rc;
            }
            OV_ERROR(ENOENT,
                     "logreplay reflect uf txn - %llu:%llu lost the data of %s: %s/%s is in "
                     "neither the stage, the transient nor the SMB-transient area; the upload "
                     "is given up",
                     U(t->tx_id), U(t->tx_oid), path, c->hvt_smbtransient, srcname);
            return 0;
        }
    } else {
        srcfd = c->hvt_stage_fd;
        snprintf(srcname, sizeof(srcname), "%s", stage);
        // The part of the staged name before the first dot tells who made the file: "smbdel" needs
        // no work, "upload" is an API upload, and other prefixes are taken for SMB files. For
        // "upload.x1", plen is 6 and `api` becomes true.
        const char *dot = strchr(stage, '.');
        OV_ASSERT(dot);
        const ov_size plen = (ov_size)(dot - stage);
        if (plen == 6 && memcmp(stage, "smbdel", 6) == 0)
            return 0;
        // A client's create leaves the empty file it made in the stage when
        // its call failed, or the engine stopped, after the record was
        // written and before the file's move into the transient area, which
        // takes it out of the stage (a failed sync of the record, say): the
        // client was never told the file was made, and the file holds none
        // of its data. Moved and pushed, it would put an empty file in the
        // cloud. The upload is given up as one whose data is nowhere (its
        // push gives it up), unless its data is in the transient or the
        // SMB-transient area after all. The API's staged uploads are whole
        // before their record, empty ones too.
        const bool api = plen == 6 && memcmp(stage, "upload", 6) == 0;
        if (!api && st.st_size == 0) {
            int trc = hv_transient_stat(&uf->uf_gid, &uf->uf_eid, true);
            if (trc == ENOENT)
                trc = hv_smbtransient_stat(&uf->uf_gid, &uf->uf_eid, nullptr);
            if (trc == ENOENT) {
                OV_WARN("logreplay reflect uf txn - %llu:%llu: the create of %s never placed its "
                        "file (%s/%s is still staged, empty); the upload is given up",
                        U(t->tx_id), U(t->tx_oid), path, c->hvt_stage, stage);
                return 0;
            }
        }
        std::string full = std::string(c->hvt_stage) + "/" + stage;
        if (api) {
            typ = HV_REST_UPLOAD;
            // The upload stamps its recovery record only once its log record
            // is durable; moved without one, the data would be taken for an
            // SMB copy at the next start, whose transfer finds nothing.
            hv_rcvry_xattr_t *x = nullptr;
            if (hv_rcvry_get_xattr(full.c_str(), &x) == ENODATA)
                build_rcvry(t, uf, path, full.c_str());
            hv_rcvry_free_xattr(x);
        } else {
            // The kind of an SMB write is read from the file's recovery record. If that is absent
            // it's rebuilt from the log record and read again, so both routes continue with the
            // same structure.
            hv_rcvry_xattr_t *x = nullptr;
            rc = hv_rcvry_get_xattr(full.c_str(), &x);
            if (rc == ENODATA) {
                build_rcvry(t, uf, path, full.c_str());
                rc = hv_rcvry_get_xattr(full.c_str(), &x);
            }
            if (rc != 0) {
                OV_FATAL(rc, "Failed to find rcvry xattr of file %s during reflect phase.",
                         full.c_str());
                OV_ASSERT(0);
            }
            // Equal version and pveid fields make this a plain create. When they differ, the size
            // decides: an empty file remains HV_SMB_CREATE_RDWR, while one of, say, 4096 bytes
            // becomes an update whose cached buffer is dropped after the transfer.
            if (hv_cfs_id_compare(&x->rcvry_eid, &x->rcvry_pveid) != 0) {
                typ = HV_SMB_CREATE_RDWR;
                if (st.st_size != 0) {
                    typ = HV_SMB_UPDATE;
                    drop = true;
                }
            } else {
                typ = HV_SMB_CREATE;
            }
            hv_rcvry_free_xattr(x);
        }
    }
    // For creates, a file already in the transient area under the same ids wins and the staged one
    // isn't moved over it. Only ENOENT lets the transfer go ahead.
    if (typ == HV_SMB_CREATE || typ == HV_SMB_CREATE_RDWR) {
        rc = hv_transient_stat(&uf->uf_gid, &uf->uf_eid, true);
        if (rc == 0)
            return 0;
        if (rc != ENOENT) {
            OV_ERROR(rc, "logreplay reflect uf txn - %llu:%llu transient stat failed", U(t->tx_id),
                     U(t->tx_oid));
            return rc;
        }
    }
    // The move comes before any change to the cached buffer. If it fails, the buffer keeps its
    // state and the error goes back to the caller.
    if (xfer &&
        (rc = hv_xfer2transient(srcfd, srcname, &uf->uf_gid, &uf->uf_eid, nullptr, typ)) != 0) {
        OV_ERROR(rc, "logreplay reflect uf txn - %llu:%llu(%d) transfer to transient failed",
                 U(t->tx_id), U(t->tx_oid), (int)typ);
        return rc;
    }
    // Only updates have a cached buffer to settle. When the file isn't cached there's nothing to
    // correct either, and the transfer alone completes the operation.
    if (typ != HV_SMB_UPDATE)
        return 0;
    hv_gbpfb_lock_t lk{};
    if (hv_getgbpfb_bygid(&lk, &uf->uf_gid, c->hvt_seqno.load(), 0, 0, __FILE_NAME__, __LINE__) ==
        nullptr)
        return 0;
    hv_gbuf_t *gb = lk.gbp_gb;
    // The buffer is found by file id alone and may hold another version by now. It's changed only
    // while its version is the one this record uploaded.
    if (hv_cfs_id_compare(&gb->gb_eid, &uf->uf_eid) == 0) {
        if (drop) {
            gb->gb_flags.fetch_or(HV_GB_DELETED);
        } else {
            // The data has left the SMB-transient area, so the writer it stood for is over: its
            // recovery attribute goes and its count is taken back. The assert expects that it was
            // the only writer.
            hv_rcvry_remove_xattr_bypath(&c->hvt_xattrhd, path);
            gb->gb_smbwriters--;
            OV_ASSERT(!(gb->gb_smbwriters));
            if (hv_gfl_t *gfl = gb->gb_gfl) {
                hv_gflhd_t *hd = &c->hvt_gflhd;
                // The list is shared, so its lock covers the unlinking and the count. A null
                // gfl_next means the entry isn't on the list. Clearing both links keeps that rule,
                // and the count drops only for an entry that was really linked.
                ov::LockGuard g(&hd->gflh_lock);
                if (gfl->gfl_next != nullptr) {
                    gfl->gfl_prev->gfl_next = gfl->gfl_next;
                    gfl->gfl_next->gfl_prev = gfl->gfl_prev;
                    gfl->gfl_next = gfl->gfl_prev = nullptr;
                    hd->gflh_count--;
                }
                gfl->gfl_state = 0;
            }
        }
    }
    hv_putgbpfb(&lk);
    return 0;
}

// Moves a created folder from the stage to its place in the metadata tree and adds a buffer for
// it. The buffer is made first, then the parent is locked, then the directory is renamed.
// Everything that can report an error comes before or with the rename, and each of those exits
// undoes the lock and the buffer.
int hv_logreplay_reflect_cd(hv_txn_t *t, hs_ctx_t *, ov_u64)
{
    const hv_log_cdhdr_t *cd = rec<hv_log_cdhdr_t>(t);
    const char *path = cd ? path_at(t, sizeof(*cd), cd->cd_len) : nullptr;
    char cpath[HV_FB_PATHSZ];
    if (path == nullptr || !canon(path, cpath) || strcmp(cpath, "/") == 0)
        return refuse_path("cd", t);
    hv_ctx_t *c = hv_gctx;
    ov_stat_t st;
    // The directory is already in place, so only the folder's create mark may lag behind. cpath +
    // 1 drops the leading slash, because an absolute path would make the call ignore the directory
    // descriptor.
    if (ov_fstatat(c->hvt_mdfs_fd, cpath + 1, &st) == 0) {
        if (hv_fbuf_t *fb = hv_getfb_byfid(&cd->cd_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__)) {
            raise_to(fb->fb_cdtxid, t->tx_oid);
            hv_putfb(fb, __FILE_NAME__, __LINE__);
        }
        return 0;
    }
    int rc = sys_err();
    if (rc != ENOENT) {
        OV_ERROR(rc, "logreplay reflect cd txn - %llu:%llu, fstatat() at %s/%s failed", U(t->tx_id),
                 U(t->tx_oid), c->hvt_mdfs, cpath + 1);
        return rc;
    }
    // The folder is known by its id though nothing lies at the logged path, so it exists under
    // another one. Creating it again would give one id two buffers.
    if (hv_fbuf_t *fb = hv_getfb_byfid(&cd->cd_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__)) {
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return 0;
    }
    const ov_u64 ino = hv_id2ino(&cd->cd_fid);
    ov_timespec now;
    ov_clock_gettime(CLOCK_REALTIME, &now);
    hv_fbuf_t *nfb =
        hv_fbnew(base_of(path), &cd->cd_fid, nullptr, ino, 1024, &now, nullptr, &now, HV_FB_LOCAL);
    if (nfb == nullptr) {
        // A folder left out here would leave its parked changes without a
        // home; the next start tries again.
        OV_ERROR(ENOMEM, "logreplay reflect cd txn - %llu:%llu, new fbuf allocation failure",
                 U(t->tx_id), U(t->tx_oid));
        return ENOMEM;
    }
    hv_mkdir_lock_t lk;
    if ((rc = hv_mkdir_lock_bypath(nfb, cpath, &lk, __FILE_NAME__, __LINE__)) != 0) {
        OV_ERROR(rc, "logreplay reflect cd txn - %llu:%llu, parent of %s not found", U(t->tx_id),
                 U(t->tx_oid), cpath);
        hv_free_fbuf(nfb);
        return rc;
    }
    char stage[256];
    // Unlike for an upload, ENOENT is an error here: the folder is neither in the tree nor cached,
    // so without its staged directory there's nothing to put in place.
    if ((rc = hv_logreplay_reflect_stagename(ino, stage, nullptr)) != 0) {
        OV_ERROR(
            rc,
            "logreplay reflect cd txn - %llu:%llu cannot get staging name of folder, inode: %llu",
            U(t->tx_id), U(t->tx_oid), U(ino));
        hv_mkdir_unlock(&lk);
        hv_free_fbuf(nfb);
        return rc;
    }
    if (ov_renameat(c->hvt_stage_fd, stage, c->hvt_mdfs_fd, cpath + 1) != 0) {
        rc = sys_err();
        OV_ERROR(rc, "logreplay reflect cd txn - %llu:%llu rename %s/%s -> %s/%s failed",
                 U(t->tx_id), U(t->tx_oid), c->hvt_stage, stage, c->hvt_mdfs, cpath + 1);
        hv_mkdir_unlock(&lk);
        hv_free_fbuf(nfb);
        return rc;
    }
    // From here on the directory is in the tree. The parent link, link count and create mark are
    // set before hv_fbadd puts the buffer into the cache, and the parent's lock is held until that
    // is done.
    hv_fbuf_t *pfb = lk.mkd_pfb;
    hv_fbuf_set_parent(nfb, pfb);
    nlink_moved(pfb, 1);
    raise_to(nfb->fb_cdtxid, t->tx_oid);
    hv_fbadd(nfb, cpath, true);
    hv_mkdir_unlock(&lk);
    return 0;
}

// Moves a deleted folder to purgatory, where it's named by the text of its id, and takes its
// buffer along. The delete is stamped on the directory before the move, so a folder found in
// purgatory already carries its transaction id. After a stop between the two steps, the next start
// finds no purgatory entry and goes through both again.
int hv_logreplay_reflect_dd(hv_txn_t *t, hs_ctx_t *, ov_u64) NO_THREAD_SAFETY_ANALYSIS
{
    const hv_log_ddhdr_t *dd = rec<hv_log_ddhdr_t>(t);
    const char *path = dd ? path_at(t, sizeof(*dd), dd->dd_len) : nullptr;
    char cpath[HV_FB_PATHSZ];
    if (path == nullptr || !canon(path, cpath) || strcmp(cpath, "/") == 0)
        return refuse_path("dd", t);
    hv_ctx_t *c = hv_gctx;
    char fidt[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(&dd->dd_fid, fidt);
    ov_stat_t st;
    // The folder has reached purgatory already, so only the parent's delete mark may still need
    // raising.
    if (ov_fstatat(c->hvt_purge_fd, fidt, &st) == 0) {
        if (hv_fbuf_t *pfb = hv_getfb_byfid(&dd->dd_pfid, 1, nullptr, 0, __FILE_NAME__, __LINE__)) {
            raise_to(pfb->fb_sddtxid, t->tx_oid);
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
        }
        return 0;
    }
    int rc = sys_err();
    if (rc != ENOENT) {
        OV_ERROR(rc, "logreplay reflect dd txn - %llu:%llu fstatat() call on %s/%s", U(t->tx_id),
                 U(t->tx_oid), c->hvt_purgatory, fidt);
        return rc;
    }
    hv_rename_lock_t lk;
    // ENOENT means the path no longer leads to a folder to delete. That's logged and counted as
    // done, while other lock errors are returned.
    if ((rc = hv_rename_lock_bypath(cpath, nullptr, true, &lk, __FILE_NAME__, __LINE__)) != 0) {
        if (rc == ENOENT) {
            OV_WARN("logrepaly reflect dd txn - %llu:%llu rename lock failed, ignoring",
                    U(t->tx_id), U(t->tx_oid));
            return 0;
        }
        OV_ERROR(rc, "logrepaly reflect dd txn - %llu:%llu failed while taking rename lock",
                 U(t->tx_id), U(t->tx_oid));
        return rc;
    }
    // The descriptor refers to the directory itself and not to its path, so it stays usable across
    // the rename and is closed only at the end.
    int fd = ov_openat_directory(c->hvt_mdfs_fd, cpath + 1, O_RDONLY);
    if (fd < 0) {
        rc = sys_err();
        OV_ERROR(rc, "logreplay reflect dd txn - %llu:%llu failed in openat() of %s/%s",
                 U(t->tx_id), U(t->tx_oid), c->hvt_mdfs, cpath + 1);
        hv_rename_unlock(&lk);
        return rc;
    }
    hv_fbuf_t *fb = lk.re_fb;
    const hv_delxattr_t dx = {HV_MDATTR_VERSION, 0, t->tx_oid, dd->dd_cmn.cmn_oi.oi_userid};
    // The buffer's copy of the delete stamp is written under the name lock. The same structure
    // then goes to disk as the extended attribute, so memory and directory hold the same
    // transaction and user.
    hv_nmlock(&fb->fb_nmlock);
    fb->fb_delxattr = dx;
    hv_nmunlock(&fb->fb_nmlock);
    if (ov_fsetxattr(fd, HV_XATTR_DELTXID, &dx, sizeof(dx), 0) != 0) {
        rc = sys_err();
        OV_ERROR(rc, "logreplay reflect dd txn - %llu:%llu failed in fsetxattr() on %s/%s",
                 U(t->tx_id), U(t->tx_oid), c->hvt_mdfs, cpath + 1);
        ov_close(fd);
        hv_rename_unlock(&lk);
        return rc;
    }
    const char *name = base_of(lk.re_dfbid.fbi_path);
    if (ov_renameat(c->hvt_mdfs_fd, cpath + 1, c->hvt_purge_fd, name) != 0) {
        rc = sys_err();
        OV_ERROR(rc,
                 "logreplay reflect dd txn - %llu:%llu failed in moving directory %s/%s to %s/%s",
                 U(t->tx_id), U(t->tx_oid), c->hvt_mdfs, cpath + 1, c->hvt_purgatory, name);
    }
    // The buffer follows even a failed move: the operation is committed and
    // the folder is deleted for everyone from now on.
    hv_fbremove_from_pbkt(fb, fb->fb_pbkt);
    int nrc = hv_fbuf_rename_path(fb, nullptr, name);  // an id text always fits
    OV_ASSERT(nrc == 0);
    hv_fbadd2pbkt(fb, fb->fb_pbkt);
    hv_fbuf_set_parent(fb, lk.re_dpfb);
    // Source parent and purgatory folder are both still held by the rename lock, so the mark and
    // the two link counts change together: one link fewer for the old parent, one more for
    // purgatory.
    raise_to(lk.re_spfb->fb_sddtxid, t->tx_oid);
    nlink_moved(lk.re_spfb, -1);
    nlink_moved(lk.re_dpfb, 1);
    fb->fb_flags.fetch_or(HV_FB_USER_DELETED);
    hv_rename_unlock(&lk);
    ov_close(fd);
    // rc is 0 unless the rename into purgatory failed. That error is still returned, although the
    // buffers have been updated.
    return rc;
}

// Deletes the SMB-transient data of a file and marks its cached buffer deleted. The record's path
// isn't needed, as the file is found by its id. A file that isn't cached needs nothing.
int hv_logreplay_reflect_df(hv_txn_t *t, hs_ctx_t *, ov_u64)
{
    const hv_log_dfhdr_t *df = rec<hv_log_dfhdr_t>(t);
    if (df == nullptr)
        return refuse_path("df", t);
    hv_gbpfb_lock_t lk{};
    if (hv_getgbpfb_bygid(&lk, &df->df_gid, hv_gctx->hvt_seqno.load(), 0, 0, __FILE_NAME__,
                          __LINE__) == nullptr)
        return 0;
    hv_gbuf_t *gb = lk.gbp_gb;
    OV_ASSERT(((gb->gb_smbwriters)));
    int rc = hv_smbtransient_del_file(&gb->gb_gid, &gb->gb_eid);
    // Data that is already gone is the wanted result, which also lets the record pass when it's
    // gone through a second time. After any other error the buffer is marked deleted all the same
    // and the error returned.
    if (rc == ENOENT)
        rc = 0;
    if (rc != 0) {
        char g[HV_UUID_STRLEN + 1], e[HV_UUID_STRLEN + 1];
        OV_ERROR(rc, "logreplay reflect df txn - %llu:%llu smbtransient delete for %s:%s failed.",
                 U(t->tx_id), U(t->tx_oid), hv_cfs_id_tostr(&gb->gb_gid, g),
                 hv_cfs_id_tostr(&gb->gb_eid, e));
    }
    gb->gb_flags.fetch_or(HV_GB_DELETED);
    hv_putgbpfb(&lk);
    return rc;
}

// Renames a folder in the metadata tree and moves its buffer to the new parent and name. The
// folder is found by id, so the rename works from where it is now and not from the logged source
// path.
int hv_logreplay_reflect_rd(hv_txn_t *t, hs_ctx_t *hctx, ov_u64) NO_THREAD_SAFETY_ANALYSIS
{
    const hv_log_rdhdr_t *rd = rec<hv_log_rdhdr_t>(t);
    const char *spath = rd ? path_at(t, sizeof(*rd), rd->rd_slen) : nullptr;
    // The two paths lie one behind the other after the header, and rd_slen counts the first one's
    // terminator. With "/a/b" as source, rd_slen is 5 and the target starts 5 bytes after the
    // header.
    const char *dpath = spath ? path_at(t, sizeof(*rd) + rd->rd_slen, rd->rd_dlen) : nullptr;
    char cdpath[HV_FB_PATHSZ];
    if (dpath == nullptr || !canon(dpath, cdpath) || strcmp(cdpath, "/") == 0 ||
        strcmp(spath, "/") == 0)
        return refuse_path("rd", t);
    // A move between folders is left out when pass 0 registered a later transaction for the
    // destination folder: transaction 7 is skipped if the table holds 9, and goes ahead if it
    // holds 7 itself. Renames within one folder don't ask.
    if (hv_cfs_id_compare(&rd->rd_spfid, &rd->rd_dpfid) != 0) {
        const hv_txn_t *dsel = static_cast<const hv_txn_t *>(hv_hash_get(hctx, &rd->rd_dpfid));
        if (dsel != nullptr && dsel != t && dsel->tx_id > t->tx_id)
            return 0;
    }
    hv_ctx_t *c = hv_gctx;
    ov_stat_t st;
    if (ov_fstatat(c->hvt_mdfs_fd, cdpath + 1, &st) == 0)
        return 0;
    int rc = sys_err();
    if (rc != ENOENT) {
        OV_ERROR(rc, "logreplay reflect rd txn - %llu:%llu fstatat() failed on %s/%s", U(t->tx_id),
                 U(t->tx_oid), c->hvt_mdfs, cdpath + 1);
        return rc;
    }
    hv_fbuf_t *fb = hv_getfb_byfid(&rd->rd_fid, 1, nullptr, 0, __FILE_NAME__, __LINE__);
    // The id in the record may no longer be the one the buffer is filed under. The inode it
    // carries still leads to the folder, and the buffer's present id is what the lock below is
    // given.
    if (fb == nullptr)
        fb = hv_getfb_byinode(hv_id2ino(&rd->rd_fid), nullptr, 0, __FILE_NAME__, __LINE__);
    if (fb == nullptr) {
        OV_ERROR(ENOENT, "logreplay reflect rd txn - %llu:%llu failed to find fbuf", U(t->tx_id),
                 U(t->tx_oid));
        return ENOENT;
    }
    // Inherited folders, and the orphan and purgatory folders themselves, aren't renamed; the
    // record counts as done.
    if (((fb->fb_flags.load() | fb->fb_hflags) & HV_FB_INHERITED) || fb == c->hvt_orphan_fb ||
        fb == c->hvt_purge_fb) {
        hv_putfb(fb, __FILE_NAME__, __LINE__);
        return 0;
    }
    // The id is copied because the buffer is released before the rename lock is taken, and `fb`
    // must not be read after that.
    const cfs_id_t curfid = fb->fb_fid;
    hv_putfb(fb, __FILE_NAME__, __LINE__);

    const char *dname = base_of(dpath);
    const ov_size dlen = strlen(dname);
    // A long name gets its block before the directory moves, so that nothing
    // can fail once it has; also when the old name is long, whose block the
    // buffer gives back.
    char *heap = nullptr;
    // The terminator counts too: a name of HV_FB_NAMEAREA - 1 bytes still fits inside the buffer,
    // while one byte more needs the block.
    if (dlen + 1 > HV_FB_NAMEAREA && (heap = static_cast<char *>(ov_malloc(dlen + 1))) == nullptr) {
        OV_ERROR(ENOMEM, "logreplay reflect rd txn - %llu:%llu memory alloc failed", U(t->tx_id),
                 U(t->tx_oid));
        return ENOMEM;
    }
    hv_rename_lock_t lk;
    if ((rc = hv_rename_lock_byfid(&curfid, &rd->rd_spfid, &rd->rd_dpfid, base_of(cdpath), 0, &lk,
                                   __FILE_NAME__, __LINE__)) != 0) {
        OV_ERROR(rc, "logreplay reflect rd txn - %llu:%llu failed while taking rename lock",
                 U(t->tx_id), U(t->tx_oid));
        ov_free(heap);
        return rc;
    }
    // Both paths come from the lock's snapshots and not from the record, so they show where the
    // folders lie now, even if a folder above them has been renamed since the record was written.
    const char *srel = lk.re_sfbid.fbi_path + 1, *drel = lk.re_dfbid.fbi_path + 1;
    // If the directory doesn't move, the buffer keeps its old name, parent and link counts. The
    // block for the long name then remains this function's and is freed below.
    if (ov_renameat(c->hvt_mdfs_fd, srel, c->hvt_mdfs_fd, drel) != 0) {
        rc = sys_err();
        OV_ERROR(rc, "logreplay reflect rd txn - %llu:%llu renaming %s/%s -> %s/%s failed.",
                 U(t->tx_id), U(t->tx_oid), c->hvt_mdfs, srel, c->hvt_mdfs, drel);
    } else {
        hv_fbuf_t *rfb = lk.re_fb;
        hv_fbremove_from_pbkt(rfb, rfb->fb_pbkt);
        int nrc = hv_fbuf_rename_path(rfb, heap, dname);
        // The lock's snapshot of the new name has its bucket held and a long
        // name has its block.
        OV_ASSERT(nrc == 0);
        if (dlen + 1 > HV_FB_NAMEAREA)
            heap = nullptr;  // the buffer's now
        hv_fbadd2pbkt(rfb, rfb->fb_pbkt);
        hv_fbuf_set_parent(rfb, lk.re_dpfb);
        // For a rename within one folder both calls hit the same buffer, and the count ends where
        // it began.
        nlink_moved(lk.re_spfb, -1);
        nlink_moved(lk.re_dpfb, 1);
    }
    ov_free(heap);
    hv_rename_unlock(&lk);
    return rc;
}

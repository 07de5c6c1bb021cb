// An upload's data placed where the cloud will not see it: lost+found (an
// ancestor went there, or the cloud refused the file), the local namespace
// (a temporary name), the SNS store. Each placement is also what the
// start-up replay runs again, so each first asks whether its move already
// happened; the list append of lost+found is skipped when the file is
// already listed, so a replay never lists it twice.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hv_bmap.h"
#include "hv_cffl_api.h"
#include "hv_dan.h"
#include "hv_datadel.h"
#include "hv_datafs.h"
#include "hv_datamv.h"
#include "hv_datastat.h"
#include "hv_dufrec.h"
#include "hv_fbuf.h"
#include "hv_mimo.h"
#include "hv_push.h"
#include "hv_rfloc.h"
#include "hv_ufplace.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

// Shared by Parent and by the snapshot lookup in hv_clog_uf_lf_push, so the lock and the snapshot
// accept the same folders. Both of them assert that the folder was found.
constexpr int kAnyFlags = HV_LK_DELETED | HV_LK_ORPHANED;

// Either flag means that tx_logdata holds a rename record, which rename_dpath relies on.
// hv_clog_uf_lns_push also takes it to mean that the file is already in the local namespace, and
// rewrite_xattr uses it to decide whether the path in the recovery record must change.
bool from_rename(const hv_txn_t *t)
{
    return (t->tx_flags & (HV_TXN_TRANSFORMED | HV_TXN_RF_CNS2LNS)) != 0;
}
// The destination path of a rename carried out as an upload: the rename
// record's paths follow its header, source first.
const char *rename_dpath(const hv_txn_t *t)
{
    // Valid only for a transaction that carries a rename record; the bytes of any other record
    // would be read with the wrong layout. With an rf_slen of 20 the destination starts 20 bytes
    // after the header, so rf_slen has to cover everything stored for the source. The result
    // points into tx_logdata and is not a copy, which is why callers that keep it use strdup.
    const auto *rf = reinterpret_cast<const hv_log_rfhdr_t *>(t->tx_logdata);
    return reinterpret_cast<const char *>(t->tx_logdata) + sizeof(hv_log_rfhdr_t) + rf->rf_slen;
}

// The two ids of a path as text for the log lines. The buffers live in the object, so it must
// outlast each use of g and e.
struct Ids {
    char g[HV_UUID_STRLEN + 1], e[HV_UUID_STRLEN + 1];
    explicit Ids(const cfs_path_t *c)
    {
        hv_cfs_id_tostr(&c->mp_id, g);
        hv_cfs_id_tostr(&c->mp_rev, e);
    }
};

// The move-in's parent, which the caller guarantees is cached, locked for
// as long as the placement runs.
struct Parent {
    hv_fbuf_t *fb;
    explicit Parent(const hv_mimo_t *m)
        : fb(hv_getfb_byfid(&m->m_pfid, 1, nullptr, kAnyFlags, __FILE_NAME__, __LINE__))
    {
        // The code below uses fb without a test, and the destructor gives it back the same way, so
        // a parent missing from the cache stops here.
        OV_ASSERT(fb != nullptr);
    }
    // Runs on every return, so the many early error exits of the placements need no unlock of
    // their own.
    ~Parent() { hv_putfb(fb, __FILE_NAME__, __LINE__); }
    // A copy would give the same buffer back twice.
    Parent(const Parent &) = delete;
    Parent &operator=(const Parent &) = delete;
};

// A failed update is not reported to the caller. By then the data is already in its place and
// cannot simply be failed, so the cache goes read-only instead and the placement still returns
// success.
void set_location(const cfs_path_t *c, hv_rfloc_t loc)
{
    if (hv_rfloc_updt_val(&c->mp_id, &c->mp_rev, &loc, nullptr, nullptr, __FILE_NAME__, __LINE__) !=
        0)
        hv_set_opmode_rdonly(16);
}

// The transient file's recovery record rewritten for its new home.
int rewrite_xattr(hv_txn_t *t, ov_u32 gstate, const char *tpath)
{
    hv_mimo_t *m = t->tx_mvin;
    const cfs_path_t *c = m->m_cfp;
    hv_rcvry_xattr_t *x = nullptr;
    // The existing record is read and changed rather than built anew, so fields not assigned below
    // keep their values. The callers run this before they move the file: after a stop between the
    // two steps the file is still in the transient area, and the replay repeats both.
    int rc = hv_transient_get_xattr(&c->mp_id, &c->mp_rev, &x);
    if (rc != 0) {
        OV_ERROR(rc, "Cannot fetch xattr for transient file at %s", tpath);
        return rc;
    }
    // Only the SNS case needs this, since the local-namespace push returns early for a rename. The
    // record then takes the rename's destination path and the parent of the move-in.
    if (gstate == HV_MSTATE_SNS && from_rename(t)) {
        // Copied before the old path is freed, so that when memory runs out the record still owns
        // a valid path and can be freed whole.
        char *p = strdup(rename_dpath(t));
        if (p == nullptr) {
            hv_rcvry_free_xattr(x);
            return ENOMEM;
        }
        free(x->rcvry_path);
        x->rcvry_path = p;
        x->rcvry_pfid = m->m_pfid;
    }
    x->rcvry_gstate = gstate;
    x->rcvry_txid = t->tx_oid;
    rc = hv_transient_update_xattr(&c->mp_id, &c->mp_rev, x);
    hv_rcvry_free_xattr(x);
    if (rc != 0)
        OV_ERROR(rc, "Cannot update xattr for transient file at %s", tpath);
    else if (OV_CRASH_POINT(HV_CP_UF_XATTR_SET) != 0)
        rc = EIO;
    return rc;
}

}  // namespace

// Walks the move-outs that follow m on this folder and looks for one whose transaction brings the
// file back in as a move from the local namespace to the cloud. The walk takes no lock itself;
// hv_clog_uf_lns_push calls it with the folder held by its Parent.
bool hv_mimo_find_next_rf_out_of_lns(hv_fbuf_t *fb, hv_mimo_t *m)
{
    for (hv_mimo_t *p = hv_mimo_find_next_mvout(fb, m); p != nullptr;
         p = hv_mimo_find_next_mvout(fb, p)) {
        // A move-out without a transaction has no move-in to look at, so it cannot prove where the
        // file went and is passed over.
        if (!(p->m_flags & HV_MIMO_RENAME_OUT) || p->m_cltxnp == nullptr)
            continue;
        const hv_mimo_t *in = p->m_cltxnp->tx_mvin;
        if (in != nullptr && (in->m_flags & HV_MIMO_LNS_TO_CNS)) {
            OV_INFO("File moved out of LNS in txn %llu", (unsigned long long)p->m_utxid);
            return true;
        }
    }
    return false;
}

// The file is listed first and moved second. A replay can therefore take a file found in the
// lost+found store as fully placed, while one not yet there may or may not be listed. Returns 0 or
// an error code, and on success leaves the caching type in the move-in.
int hv_clog_uf_lf_push(hv_txn_t *t)
{
    hv_mimo_t *m = t->tx_mvin;
    const cfs_path_t *c = m->m_cfp;
    // Held until the return, so reading the list, appending to it and moving the file are one step
    // to others that take this lock. It is taken before the parent and, being declared first,
    // released after it.
    ov::LockGuard lfg(&hv_gctx->hvt_lf_lock);
    Parent parent(m);
    hv_fbid_t snap;
    const bool cached = hv_getfbid_byfid(&m->m_pfid, &snap, kAnyFlags) != nullptr;
    OV_ASSERT(cached);
    // The flags come as two 32-bit halves in one value, and the bit counts in either half. A flag
    // set only at bit 37, for example, is brought down to bit 5 by the shift and is then seen by
    // the mask.
    const ov_u64 f = snap.fbi_info.fbin_flags;
    const bool under_lf = ((f | (f >> 32)) & HV_FB_NEVER_CLOUD) != 0;
    // A folder under lost+found keeps its own list; anything else is listed
    // in the root of lost+found.
    const char *dir = under_lf ? snap.fbi_path : hv_gctx->hvt_lf_mdfs;
    // The leading slash is skipped because openat ignores its directory descriptor for an absolute
    // path: "/a/b" is opened as "a/b" below hvt_mdfs_fd.
    const int dfd = under_lf ? ov_openat(hv_gctx->hvt_mdfs_fd, snap.fbi_path + 1,
                                         O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)
                             : ov_open(hv_gctx->hvt_lf_mdfs, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        // Saved before logging, which may change errno.
        const int err = errno;
        OV_ERROR(err, "Cannot open folder %s for writing cffl", dir);
        return err;
    }
    char lfpath[HV_FULLPATH_BUFSZ];
    hv_datafs_fullpath(lfpath, hv_gctx->hvt_lf_dcfs, &c->mp_id, &c->mp_rev);
    int rc = 0;
    bool listed = false;
    if (t->tx_flags & HV_TXN_REPLAYED) {
        if (hv_lf_stat(&c->mp_id, &c->mp_rev, hv_gctx->hvt_lf_dcfs_fd) == 0) {
            OV_DEBUG(
                1,
                "Transaction %lld:%lld from replay already moved the file: %s to lost+found DCFS",
                (long long)t->tx_oid, (long long)t->tx_id, lfpath);
            if ((rc = hv_lf_dcfs_get_ctyp(&c->mp_id, &c->mp_rev, &m->m_ctyp)) != 0)
                OV_ERROR(rc, "Failed to fetch caching info on L+F DCFS object %s", lfpath);
            ov_close(dfd);
            return rc;
        }
        // The earlier run may have stopped between the append and the move, so the list itself
        // must say whether the file is in it. A list that cannot be read ends the placement, as
        // appending blindly could list the file twice.
        cfs_cffl_t *cf = nullptr;
        if ((rc = hv_get_cffl_from_disk(dfd, "/", &cf, HV_CFFL_FILE)) != 0) {
            OV_ERROR(rc, "Cannot read cffl from path %s in l+f", dir);
            ov_close(dfd);
            return rc;
        }
        listed = hv_cffl_find_byid(cf, &c->mp_id) != nullptr;
        hv_free_cffl(&cf);
    }
    // The root of lost+found takes files of every folder: it names each by
    // its id, as the other placements there do, so that two files of one
    // name never meet in it.
    if (!listed && (rc = hv_append_cffl_cfp(dfd, c, under_lf ? 0 : 1)) != 0) {
        OV_ERROR(rc, "Failed to append CFP: %s to CFFL of lost+found root", c->mp_name);
        ov_close(dfd);
        return rc;
    }
    // The gap between listing and moving. A replay from here finds the id in the list, skips the
    // append and goes on to the move.
    if (OV_CRASH_POINT(HV_CP_UF_LF_LISTED) != 0) {
        ov_close(dfd);
        return EIO;
    }
    // rc is 0 at this point on every path. It stays 0 when a transformed upload's file is already
    // in the lost+found store, so that case counts as a finished move. A file taken out of the
    // local namespace moves from there, and the rest move from the transient area.
    if ((t->tx_flags & HV_TXN_RF_CNS2LNS) != 0)
        rc = hv_lns_mv_file_to_lf_dcfs(&c->mp_id, &c->mp_rev, rename_dpath(t));
    else if (!(t->tx_flags & HV_TXN_TRANSFORMED) ||
             hv_lf_stat(&c->mp_id, &c->mp_rev, hv_gctx->hvt_lf_dcfs_fd) != 0)
        rc = hv_lf_mv_file(&c->mp_id, &c->mp_rev, hv_gctx->hvt_lf_dcfs_fd);
    // A rename made into an upload carries its rename record.
    const hv_dufrec_t r = hv_dufrec_of(t);
    // Sent whether or not the move worked, since the upload has failed for the user in both cases.
    hv_dan_fupldprogress(reinterpret_cast<const ov_u8 *>(&r.cmn->cmn_drvid), r.path, r.size, r.size,
                         HV_DA_NOTIFY_UPLD_ERROR);
    if (rc == 0) {
        if ((rc = hv_lf_dcfs_get_ctyp(&c->mp_id, &c->mp_rev, &m->m_ctyp)) != 0)
            OV_ERROR(rc, "Failed to fetch caching info on L+F DCFS object %s", lfpath);
    } else {
        OV_ERROR(rc, "Cannot move file %s to lost+found's DCFS", lfpath);
    }
    ov_close(dfd);
    return rc;
}

// Sets the recovery record, moves the file, then records its location and adjusts the count. A
// rename needs only the location, because its file is already there and was counted before.
int hv_clog_uf_lns_push(hv_txn_t *t)
{
    hv_mimo_t *m = t->tx_mvin;
    const cfs_path_t *c = m->m_cfp;
    Parent parent(m);
    const Ids ids(c);
    if (from_rename(t)) {
        OV_INFO("Not creating LNS object %s.%s as part of rename txn - %llu: %llu, as it alreday "
                "exists",
                ids.g, ids.e, (unsigned long long)t->tx_oid, (unsigned long long)t->tx_id);
        set_location(c, HV_RFLOC_LNS);
        return 0;
    }
    OV_INFO("Creating LNS object %s.%s as part of upload txn - %llu: %llu", ids.g, ids.e,
            (unsigned long long)t->tx_oid, (unsigned long long)t->tx_id);
    char tpath[HV_FULLPATH_BUFSZ], lpath[HV_FULLPATH_BUFSZ];
    hv_datafs_fullpath(tpath, hv_gctx->hvt_transient, &c->mp_id, &c->mp_rev);
    hv_datafs_fullpath(lpath, hv_gctx->hvt_lns, &c->mp_id, &c->mp_rev);
    int rc;
    if (t->tx_flags & HV_TXN_REPLAYED) {
        // The destination is asked first: a file found there was moved by the earlier run, and
        // only its caching type still has to be loaded into the move-in.
        if (hv_lns_stat(&c->mp_id, &c->mp_rev) == 0) {
            if ((rc = hv_lns_get_ctyp(&c->mp_id, &c->mp_rev, &m->m_ctyp)) != 0) {
                OV_ERROR(rc, "Failed to get caching infomration on LNS object - %s", lpath);
                return rc;
            }
            OV_DEBUG(1, "Transaction %lld:%lld from replay already moved the file: %s to LNS",
                     (long long)t->tx_oid, (long long)t->tx_id, lpath);
            return 0;
        }
        if ((rc = hv_transient_stat(&c->mp_id, &c->mp_rev, false)) != 0) {
            // Gone from both areas: fine only when a later rename took the
            // file out of the local namespace. The parent is locked already.
            return hv_mimo_find_next_rf_out_of_lns(parent.fb, m) ? 0 : rc;
        }
        // Read while the file is still in the transient area, since the move below takes it away
        // from these ids there.
        if ((rc = hv_transient_get_ctyp(&c->mp_id, &c->mp_rev, &m->m_ctyp)) != 0) {
            OV_ERROR(rc, "Failed to get caching information on transient object - %s", tpath);
            return rc;
        }
    }
    if ((rc = rewrite_xattr(t, HV_MSTATE_LNS, tpath)) != 0)
        return rc;
    if ((rc = hv_lns_mv_file(&c->mp_id, &c->mp_rev)) != 0) {
        OV_ERROR(rc, "Cannot move file %s to LNS", tpath);
        return rc;
    }
    set_location(c, HV_RFLOC_LNS);
    // An update replaces the version named by m_pveid, so the old file is deleted and the count
    // stays as it was; a new file adds one. With five files, an update leaves five and a new
    // upload makes six. The result of the delete is ignored, so a leftover old version does not
    // fail the push.
    if (m->m_state == HV_MSTATE_UPDATED_LNS)
        (void)hv_lns_del_file(&c->mp_id, &m->m_pveid);
    else
        __atomic_fetch_add(&hv_gctx->hvt_lnscnt, 1, __ATOMIC_RELAXED);
    return 0;
}

// Follows the same order as the local-namespace push, but a rename takes the full path here too:
// its data is moved and its record gets the destination path.
int hv_clog_uf_sns_push(hv_txn_t *t)
{
    hv_mimo_t *m = t->tx_mvin;
    const cfs_path_t *c = m->m_cfp;
    Parent parent(m);
    const Ids ids(c);
    OV_INFO("Creating SNS object %s.%s as part of %s txn - %llu: %llu", ids.g, ids.e,
            from_rename(t) ? "rename" : "upload", (unsigned long long)t->tx_oid,
            (unsigned long long)t->tx_id);
    char tpath[HV_FULLPATH_BUFSZ], spath[HV_FULLPATH_BUFSZ];
    hv_datafs_fullpath(tpath, hv_gctx->hvt_transient, &c->mp_id, &c->mp_rev);
    hv_datafs_fullpath(spath, hv_gctx->hvt_sns, &c->mp_id, &c->mp_rev);
    int rc;
    if (t->tx_flags & HV_TXN_REPLAYED) {
        if (hv_sns_stat(&c->mp_id, &c->mp_rev) == 0) {
            if ((rc = hv_sns_get_ctyp(&c->mp_id, &c->mp_rev, &m->m_ctyp)) != 0) {
                OV_ERROR(rc, "Failed to get caching infomration on SNS object - %s", spath);
                return rc;
            }
            OV_DEBUG(1, "Transaction %lld:%lld from replay already moved the file: %s to SNS",
                     (long long)t->tx_oid, (long long)t->tx_id, spath);
            return 0;
        }
        // Unlike in the local-namespace push, a file missing from both places is not excused by a
        // later rename; the error from this read ends the placement.
        if ((rc = hv_transient_get_ctyp(&c->mp_id, &c->mp_rev, &m->m_ctyp)) != 0) {
            OV_ERROR(rc, "Failed to get caching information on transient object - %s", tpath);
            return rc;
        }
    }
    if ((rc = rewrite_xattr(t, HV_MSTATE_SNS, tpath)) != 0)
        return rc;
    if ((rc = hv_sns_mv_file(&c->mp_id, &c->mp_rev)) != 0) {
        OV_ERROR(rc, "Cannot move file %s to SNS", tpath);
        return rc;
    }
    set_location(c, HV_RFLOC_SNS);
    __atomic_fetch_add(&hv_gctx->hvt_snscnt, 1, __ATOMIC_RELAXED);
    return 0;
}

// Takes no parent lock of its own, unlike the other placements here; settle_data calls it with the
// parents already held. Both new ids are dereferenced and must not be null.
int hv_clog_uf_lns_to_dcfs(hv_txn_t *t, const cfs_id_t *ngid, const cfs_id_t *neid)
{
    hv_mimo_t *m = t->tx_mvin;
    const cfs_path_t *c = m->m_cfp;
    const Ids ids(c);
    char ng[HV_UUID_STRLEN + 1], ne[HV_UUID_STRLEN + 1];
    hv_cfs_id_tostr(ngid, ng);
    hv_cfs_id_tostr(neid, ne);
    OV_INFO("Moving LNS object %s.%s to DCFS %s.%s as part of txn - %llu:%llu", ids.g, ids.e, ng,
            ne, (unsigned long long)t->tx_oid, (unsigned long long)t->tx_id);
    char lpath[HV_FULLPATH_BUFSZ], dpath[HV_FULLPATH_BUFSZ];
    hv_datafs_fullpath(lpath, hv_gctx->hvt_lns, &c->mp_id, &c->mp_rev);
    hv_datafs_fullpath(dpath, hv_gctx->hvt_dcfs, ngid, neid);
    int rc;
    if (t->tx_flags & HV_TXN_REPLAYED) {
        rc = hv_lns_stat(&c->mp_id, &c->mp_rev);
        // The source is gone, so the new ids are tried in the whole-file store. If the file is
        // there, the earlier run finished the move and only the caching type is fetched.
        if (rc == ENOENT) {
            if (hv_dcfs_stat(ngid, neid) == 0) {
                OV_INFO("Transaction %lld:%lld from replay already moved the LNS file: %s to DCFS "
                        "file: %s",
                        (long long)t->tx_oid, (long long)t->tx_id, lpath, dpath);
                if ((rc = hv_dcfs_get_ctyp(ngid, neid, &m->m_ctyp)) != 0)
                    OV_ERROR(rc, "Failed to fetchc caching information on DCFS object - %s", dpath);
                return rc;
            }
            OV_WARN("LNS file %s of transformed LNS2CNS rename neither in LNS nor in DCFS", lpath);
            return 0;
        }
        if (rc != 0)
            return rc;
    }
    // The caching type decides below whether a region bitmap follows the
    // file to its new ids.
    ov_u32 ctyp = HV_CTYP_NONE;
    if ((rc = hv_lns_get_ctyp(&c->mp_id, &c->mp_rev, &ctyp)) != 0) {
        OV_ERROR(rc, "Failed to fetchc caching information on LNS object - %s", lpath);
        return rc;
    }
    m->m_ctyp = ctyp;
    hv_rcvry_xattr_t *x = nullptr;
    if ((rc = hv_lns_get_xattr(&c->mp_id, &c->mp_rev, &x)) != 0) {
        OV_ERROR(rc, "Cannot fetch xattr for LNS file at %s", lpath);
        return rc;
    }
    // The record gets the new ids while the file still lies under the old ones, so the update
    // below is addressed by the old ids. Once the file moves, its record already matches its new
    // name.
    x->rcvry_gid = *ngid;
    x->rcvry_eid = *neid;
    x->rcvry_pfid = m->m_pfid;
    x->rcvry_gstate = HV_MSTATE_DCFS;
    x->rcvry_txid = t->tx_oid;
    char *np = strdup(rename_dpath(t));
    if (np == nullptr) {
        hv_rcvry_free_xattr(x);
        return ENOMEM;
    }
    free(x->rcvry_path);
    x->rcvry_path = np;
    rc = hv_lns_update_xattr(&c->mp_id, &c->mp_rev, x);
    hv_rcvry_free_xattr(x);
    if (rc != 0) {
        OV_ERROR(rc, "Cannot update xattr for LNS file at %s", lpath);
        return rc;
    }
    if (OV_CRASH_POINT(HV_CP_UF_L2D_XATTR) != 0)
        return EIO;
    void *hdl = nullptr;
    if (ctyp == HV_CTYP_BFULL) {
        char name[HV_DATAPATH_BUFSZ];
        ov_statx_t st;
        // The bitmap entry is looked up with the file's inode number, so the stat has to come
        // first.
        if (ov_fstatxat(hv_gctx->hvt_lns_fd, hv_datapath(name, &c->mp_id, &c->mp_rev), &st) != 0) {
            rc = errno;
            OV_ERROR(rc, "Cannot stat on LNS file: %s", lpath);
            return rc;
        }
        // From here the handle must be put back on every way out, the failed header update
        // included.
        if ((rc = hv_bmap_get_bcentry(lpath, &c->mp_rev, st.st_ino, true, &hdl)) != 0) {
            OV_ERROR(rc, "Failed to fetch bitmap handle for LNS file: %s", lpath);
            return rc;
        }
        hv_bmid_t bid{*ngid, *neid, *ngid, *neid};
        if (hv_bmap_update_hdl(hdl, 0x1e, &bid) != 0) {
            OV_ERROR(EIO, "Failed to update IDs on bitmap header xattr of LNS file: %s", lpath);
            hv_bmap_put_bcentry(hdl);
            return 1;
        }
    }
    // The bitmap handle stays held across the move and is released after it, whether the move
    // worked or not.
    if ((rc = hv_lns_mv_file_to_dcfs(&c->mp_id, &c->mp_rev, ngid, neid)) != 0) {
        OV_ERROR(rc, "Cannot move LNS file: %s to DCFS file: %s", lpath, dpath);
    } else {
        // Lowered only once the file has really left, so a failed move keeps the count true. A
        // failed location update does not change rc: the cache goes read-only and the move is
        // still reported as done.
        __atomic_fetch_sub(&hv_gctx->hvt_lnscnt, 1, __ATOMIC_RELAXED);
        const hv_rfloc_t loc = HV_RFLOC_DCFS;
        if (hv_rfloc_updt_key_and_val(&c->mp_id, &c->mp_rev, ngid, neid, &loc, nullptr, nullptr,
                                      __FILE_NAME__, __LINE__) != 0)
            hv_set_opmode_rdonly(16);
    }
    if (hdl != nullptr)
        hv_bmap_put_bcentry(hdl);
    return rc;
}

// The update transactions of rebuilt SMB clones: the close that never came,
// played once per full start for every record the rebuild listed. Every
// record leaves the list whatever happens to its clone, since the start waits
// for the list to empty; a clone that cannot be journalled goes to
// lost+found rather than stopping every later start at the same clone.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hv_apictx.h"
#include "hv_bmap.h"
#include "hv_bmap_region.h"
#include "hv_cffl_api.h"
#include "hv_cffl_sync.h"
#include "hv_ctx.h"
#include "hv_datafs.h"
#include "hv_datafs_common.h"
#include "hv_gbuf.h"
#include "hv_gfl.h"
#include "hv_gidmap.h"
#include "hv_host.h"
#include "hv_nscreate.h"
#include "hv_posix.h"
#include "hv_smbgen.h"
#include "hv_smbgen_int.h"
#include "hv_tunables.h"
#include "hv_uclog.h"
#include "ov_fault.h"
#include "ov_logging_common.h"
#include "ov_sys.h"

namespace {

using namespace hv_smbgen_detail;

struct Ids {
    char pfid[HV_UUID_STRLEN + 1], pname[HV_FB_PATHSZ];
    char gid[HV_UUID_STRLEN + 1], eid[HV_UUID_STRLEN + 1];
};

// Gives the writer back: the count, its reference along the gid map, then
// the buffer and its parent.
void release_writer(hv_rcvry_xattr_t *x, hv_gbuf_t *gb, hv_fbuf_t *pfb)
{
    gb->gb_smbwriters--;
    hv_dec_gmap_refcnt(&x->rcvry_ogid, x->rcvry_seqno, __FILE_NAME__, __LINE__);
    hv_putgb(gb, __FILE_NAME__, __LINE__);
    hv_putfb(pfb, __FILE_NAME__, __LINE__);
}

// The writer of a clone whose transaction failed after its buffer was let go.
void release_writer_again(hv_rcvry_xattr_t *x)
{
    hv_gbpfb_lock_t lk{};
    if (hv_getgbpfb_bygid(&lk, &x->rcvry_ogid, x->rcvry_seqno, 0, 0, __FILE_NAME__, __LINE__)) {
        lk.gbp_gb->gb_smbwriters--;
        hv_dec_gmap_refcnt(&x->rcvry_ogid, x->rcvry_seqno, __FILE_NAME__, __LINE__);
        hv_putgbpfb(&lk);
    }
}

}  // namespace

void hv_smb_init_gentx_job(const char * /*tpname*/, void * /*arg*/)
{
    hv_init_api_lctx("SMBGENTX", HV_CTX_VFS);
}

int hv_smb_create_file(hv_api_ctx_t *apictx, hv_paths_t *paths, hv_paths_t *cpaths, ov_u64 fsize,
                       hv_rcvry_xattr_t *xattr, bool *isconflict, int txtype)
{
    // The upload of an SMB write close: the record's ids, the rebuilt buffer
    // found by the gid its clone was named with and the sequence number the
    // rebuild stamped.
    char stagename[HV_DATAPATH_BUFSZ];
    hv_datapath(stagename, &xattr->rcvry_gid, &xattr->rcvry_eid);
    cfs_id_t gid = xattr->rcvry_ogid, eid = xattr->rcvry_eid, pveid = xattr->rcvry_pveid;
    return hv_create_file(apictx, paths, cpaths, stagename, &hv_empty_sha512, xattr->rcvry_seqno,
                          fsize, 0, &gid, &eid, &pveid, isconflict, &xattr->rcvry_lmtime,
                          &xattr->rcvry_lktoken, HV_SMB_UPDATE, txtype, nullptr, nullptr);
}

void hv_smb_do_gentx(hv_rcvry_xattr_t *x)
{
    hv_ctx_t *c = hv_gctx;
    void *bmhdl = nullptr;
    const char *rpath = x->rcvry_path ? x->rcvry_path : "";
    Ids ids{};
    hv_cfs_id_tostr(&x->rcvry_pfid, ids.pfid);
    hv_fbuf_t *pfb = nullptr;
    hv_gbuf_t *gb = nullptr;
    bool lf = false;
    // A partial clone goes to lost+found with the block files, whose absent
    // regions are known absent, not with whole files where they read as zeros.
    bool partial = false;
    for (int pass = 0;; pass++) {
        pfb = parent_of(x);
        set_call_ctx(x);
        if (pfb && pass == 0 && orphaned(pfb)) {
            hv_putfb(pfb, __FILE_NAME__, __LINE__);
            cfs_cffl_t *cf = nullptr;
            if (hv_create_cffl_byfid(&x->rcvry_pfid, &cf) != 0)
                OV_INFO("SMBGENGB: Could not reclaim parent of %s from the orphanage.", rpath);
            hv_free_cffl(&cf);
            continue;
        }
        break;
    }
    if (!pfb) {
        OV_WARN("Parent fbuf %s:%s got deleted before SMB update transaction can be generated",
                rpath, ids.pfid);
        // The buffer is still counted under the folder it was made in.
        hv_gbpfb_lock_t lk{};
        if (hv_getgbpfb_bygid(&lk, &x->rcvry_ogid, x->rcvry_seqno, 0, 0, __FILE_NAME__, __LINE__)) {
            x->rcvry_gid = lk.gbp_gb->gb_gid;
            x->rcvry_eid = lk.gbp_gb->gb_eid;
            partial = hv_gb_clone_kind(lk.gbp_gb->gb_flags.load()) == 1;
            if (!hv_xlm_enabled)
                hv_gfl_unlock(lk.gbp_gb, false);
            lk.gbp_gb->gb_smbwriters--;
            hv_dec_gmap_refcnt(&x->rcvry_ogid, x->rcvry_seqno, __FILE_NAME__, __LINE__);
            hv_putgbpfb(&lk);
        }
        lf = true;
        goto done;
    }
    gb = hv_getgb_bygid(&x->rcvry_ogid, pfb, x->rcvry_seqno, 0, __FILE_NAME__, __LINE__);
    // The rebuild made it and its writer count keeps it.
    OV_ASSERT(gb != nullptr);
    partial = hv_gb_clone_kind(gb->gb_flags.load()) == 1;
    {
        char dpath[HV_DATAPATH_BUFSZ], full[384];
        hv_datapath(dpath, &gb->gb_gid, &gb->gb_eid);
        snprintf(full, sizeof(full), "%s/%s", c->hvt_smbtransient, dpath);
        hv_cfs_id_tostr(&gb->gb_gid, ids.gid);
        hv_cfs_id_tostr(&gb->gb_eid, ids.eid);
        if (!hv_xlm_enabled)
            hv_gfl_unlock(gb, false);
        // Lost+found takes the clone that is there, under the buffer's ids.
        x->rcvry_gid = gb->gb_gid;
        x->rcvry_eid = gb->gb_eid;

        if (gb->gb_flags.load() & HV_GB_DELETED) {
            OV_INFO("SMBGENTX: File %s got deleted after it was opened, Not generating an upload "
                    "file txn for this file",
                    rpath);
            release_writer(x, gb, pfb);
            (void)ov_unlinkat(c->hvt_smbtrans_fd, dpath, 0);
            goto done;
        }
        if (gone(pfb)) {
            OV_INFO(
                "SMBGENTX: Parent of %s got deleted after it was opened. Moving the file to l+f",
                rpath);
            release_writer(x, gb, pfb);
            lf = true;
            goto done;
        }
        char opath[HV_FB_PATHSZ], fpath[HV_FB_PATHSZ + HV_GB_NAMEMAX];
        if (hv_getfb_orig_path(pfb, opath, nullptr) != 0)
            opath[0] = '\0';
        snprintf(fpath, sizeof(fpath), "%s%s%s", opath,
                 opath[0] && opath[strlen(opath) - 1] == '/' ? "" : "/", gb->gb_path);
        snprintf(ids.pname, sizeof(ids.pname), "%s", opath);
        set_call_ctx(x);
        OV_INFO("Generating txn for SMB clone at %s path: %s", dpath, fpath);
        set_call_ctx(x);

        ov_u64 ino = 0, size = 0;
        int rc = hv_host.HvPosixProcessUpdateFile_C(hv_api_gctx, dpath, &ino, &size);
        if (rc != 0) {
            OV_ERROR(rc, "SMBGENTX: pfb %s:%s gbuf %s:%s pre-processing failed", ids.pname,
                     ids.pfid, ids.gid, ids.eid);
            release_writer(x, gb, pfb);
            lf = true;
            goto done;
        }
        hv_paths_t paths{};
        rc = hv_host.HvSmbGetCanonPaths_C(fpath, (ov_s64)strlen(fpath), &paths, nullptr,
                                          x->rcvry_usernm, (ov_s64)strlen(x->rcvry_usernm), true);
        if (rc != 0) {
            OV_ERROR(rc, "cannot convert path [%s] to canonical", fpath);
            hv_free_canon(&paths);
            release_writer(x, gb, pfb);
            lf = true;
            goto done;
        }
        int txtype = HV_LOG_UPLOAD_FILE;
        rc = hv_bmap_get_bcentry(full, &gb->gb_eid, ino, true, &bmhdl);
        if (rc == 0) {
            bool sparse = false;
            rc = hv_bmap_file_partial_v2(bmhdl, &sparse);
            if (rc != 0)
                OV_ERROR(rc, "Failed to check if file:%s is partial while generating txn", full);
            else if (sparse)
                txtype = HV_LOG_DUPLOAD_FILE;
            partial = partial || sparse;
        } else if (rc == ENOATTR) {
            rc = 0;
        } else {
            OV_ERROR(rc, "Failed to load bitmap of file:%s while generating txn", full);
        }
        if (rc != 0) {
            hv_free_canon(&paths);
            release_writer(x, gb, pfb);
            lf = true;
            goto done;
        }
        hv_putgb(gb, __FILE_NAME__, __LINE__);
        hv_putfb(pfb, __FILE_NAME__, __LINE__);
        bool isconflict = false;
        (void)OV_CRASH_POINT(HV_CP_GENTX_BEFORE_TXN);
        rc = hv_smb_create_file(hv_api_gctx, &paths, nullptr, size, x, &isconflict, txtype);
        hv_free_canon(&paths);
        if (rc != 0) {
            OV_ERROR(rc, "SMBGENTX: pfb %s:%s gbuf %s:%s transaction generation failed", ids.pname,
                     ids.pfid, ids.gid, ids.eid);
            release_writer_again(x);
            lf = true;
        }
    }
done:
    if (lf)
        (void)hv_smb_lf_push(x, nullptr, partial);
    hv_rcvry_remove_xattr(&c->hvt_xattrhd, x);
    hv_bmap_put_bcentry(bmhdl);
}

int hv_smb_gentx(void * /*args*/, void * /*stat*/, void * /*tppriv*/)
{
    hv_rcvry_xattrhd_t *hd = &hv_gctx->hvt_xattrhd;
    for (hv_rcvry_xattr_t *x = hd->rcvry_list.front(); x;) {
        hv_rcvry_xattr_t *next = hd->rcvry_list.next(x);
        hv_smb_do_gentx(x);
        x = next;
    }
    return 0;
}

// A file buffer following its file to new identities: a rename gives it a new
// name, parent and possibly gid; an upload the cloud accepted gives it the
// cloud's gid and entry id. The lock set takes everything such a change
// touches (the buffer, the buckets of its old and new identities and, for a
// rename onto an existing file, the buffer of the file being replaced), the
// change is applied under it, and its release frees what is left without
// references. The group-id map keeps earlier references reaching the file.
//
// Also here: the get-or-create lookups that the POSIX, SMB and push layers
// use for folders and files that may not be cached yet.
#pragma once

#include "hv_fbuf.h"
#include "hv_gbuf.h"

struct hv_txn;

// gbua_ctx / gbu_lkctx: a rename onto an existing destination file.
#define HV_GBU_CTX_RENAME_DST 3
#define HV_GBU_CTX_RENAME_DST_LNS 5
// gbu_flags
#define HV_GBU_DST_HELD 0x1u

// hv_updtgb_add2gmap completion kinds
#define HV_GBU_UPLOAD 3
#define HV_GBU_VUPLOAD 4
#define HV_GBU_DUPLOAD 5
#define HV_GBU_DVUPLOAD 6
#define HV_GBU_C2L_UPLOAD 9
#define HV_GBU_C2L_DUPLOAD 10

typedef struct hv_gbupdt_args {
    hv_fbuf_t *gbua_spfb;  // source parent; the caller holds its fb_lock
    hv_fbuf_t *gbua_dpfb;  // destination parent, or null
    const cfs_id_t *gbua_curgid;
    const cfs_id_t *gbua_newgid, *gbua_neweid;  // null keeps the current ids
    const cfs_id_t *gbua_dstgid, *gbua_dsteid;  // the replaced file (contexts 3 and 5)
    const char *gbua_newpath;                   // canonical; null or empty keeps the path
    ov_u64 gbua_seqno;                          // 0: the current hvt_seqno
    int gbua_ctx;
} hv_gbupdt_args_t;

typedef struct hv_gbupdt_lock {
    hv_gbid_t gbu_curgbid;
    hv_gbid_t gbu_newgbid;
    hv_gbid_t gbu_dstgbid;
    hv_gbuf_t *gbu_curgb;
    hv_gbuf_t *gbu_dstgb;
    hv_fbuf_t *gbu_spfb, *gbu_dpfb;
    ov_u64 gbu_dst_seqno;
    ov_u32 gbu_lkctx;
    ov_u32 gbu_flags;
    ov_u32 gbu_count;
} hv_gbupdt_lock_t;

// 0 with every bucket of the snapshots held exclusively and gb_lock of the
// file (and of the destination) held; ENOENT when the file has no buffer, or
// the error of creating or locking the destination's buffer.
int hv_gb_update_lock(hv_gbupdt_lock_t *lk, const hv_gbupdt_args_t *args, const char *file,
                      int line);
// The ids and path given to hv_gb_update_lock (or the current ones). The
// result of deleting the destination's clone when a destination is marked,
// else 0.
int hv_gb_update_ids(hv_gbupdt_lock_t *lk, const cfs_id_t *newgid, const cfs_id_t *neweid,
                     const char *path, int ctx);
void hv_gb_update_unlock(hv_gbupdt_lock_t *lk);
bool hv_gb_update_needed(const cfs_id_t *gid, hv_gbid_t *gbid, hv_fbuf_t *pfb, int flags);
void hv_gb_mark_for_deletion(const cfs_id_t *gid, const cfs_id_t *eid, hv_fbuf_t *pfb,
                             ov_u32 evict_flag);
// The identity update at the completion of an upload. 0 also when the file has
// no buffer.
int hv_updtgb_add2gmap(struct hv_txn *txn, hv_fbuf_t *pfb, const cfs_id_t *mgid,
                       const cfs_id_t *meid, const cfs_id_t *newgid, const cfs_id_t *neweid,
                       const cfs_id_t *gbuf_gid, ov_u32 newstate, const char *path, int ctx);

// ---- get-or-create lookups -------------------------------------------------------
//
// Those that fetch a folder from the cloud are the folder lists' (hv_sgetfb_*,
// hv_cffl_sync.h).

// A pseudo folder buffer for a folder its parent's list names (mimo's entry)
// but that is not cached itself. 0, ENOENT or ENOMEM.
int hv_pgetfb_byfid(const cfs_id_t *fid, int ostate, hv_fbuf_t **fb, const hv_paths_t *paths,
                    const hv_mimo_t *mimo, const char *file, int line);
// The file buffer under the locked parent, created when missing; with `hold`
// a hold is taken along the gid map at seqno. 0, ENOENT or ENOMEM.
int hv_sgetgb_bygid(const cfs_id_t *gid, const cfs_id_t *eid, hv_fbuf_t *pfb, hv_gbuf_t **gb,
                    const char *orig_path, bool hold, ov_u64 seqno, const char *file, int line);

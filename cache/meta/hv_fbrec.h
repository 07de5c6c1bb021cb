// Multi-folder lock records: one record type per namespace change that
// touches several folders at once, with its lock and unlock call. Which
// snapshots each record takes, the order its buffers are locked in and why no
// two records can wait on each other are written out at the top of
// hv_fbrec.cc.
//
// Results of every lock call: 0, everything held; ENOENT, a folder is missing
// (for the renames by path also: deleted), nothing held; ENAMETOOLONG, the
// new name or path of a rename by id would not fit, or a path given or built
// is 5000 bytes or more, nothing held. A folder that moved while a call ran
// is retried inside the call, never reported.
//
// A record is the caller's (usually on its stack), zeroed by its lock call,
// valid from a 0 result until its unlock call, and unlocked exactly once by
// the thread that locked it. While it is held the caller may relink the
// record's buffers between the chains of the held buckets and insert the new
// buffers it carries (hv_fbadd); it takes no bucket or buffer of the record
// again (lookups under it use the finders or lookup flag HV_LK_HELD).
#pragma once

#include "hv_fbuf.h"

// Parent and child: a child's id or inode changes.
typedef struct hv_pcfb_lock {
    hv_fbid_t pcfb_pfbid;   // parent
    hv_fbid_t pcfb_lcfbid;  // the child as it is
    hv_fbid_t pcfb_ccfbid;  // the child as it will be
    hv_fbuf_t *pcfb_pfbuf, *pcfb_cfbuf;
} hv_pcfb_lock_t;

// A parent and two of its children, the source merged into the destination.
typedef struct hv_cdm_lock {
    hv_fbid_t cdm_pfbid;   // parent
    hv_fbid_t cdm_ocfbid;  // destination child
    hv_fbid_t cdm_ncfbid;  // source child
    hv_fbuf_t *cdm_pfbuf, *cdm_ocfbuf, *cdm_ncfbuf;
} hv_cdm_lock_t;

#define HV_RENAME_FILE_BYPATH 1
#define HV_RENAME_FOLDER_BYPATH 2
#define HV_RENAME_FOLDER_BYFID 3

typedef struct hv_rename_lock {
    hv_fbid_t re_sfbid;                    // the folder
    hv_fbid_t re_dfbid;                    // the folder under its new path
    hv_fbid_t re_spfbid;                   // source parent
    hv_fbid_t re_dpfbid;                   // destination parent
    hv_fbuf_t *re_fb, *re_spfb, *re_dpfb;  // re_dpfb == re_spfb within one parent
    int re_typ;                            // HV_RENAME_*
} hv_rename_lock_t;

// Reincarnation: a folder moves to a new id and its old identity goes to the
// purgatory as a new buffer.
typedef struct hv_replace_lock {
    hv_fbid_t rp_curfbid;  // the folder
    hv_fbid_t rp_newfbid;  // the folder under its new id
    hv_fbid_t rp_spfbid;   // its parent
    hv_fbid_t rp_dpfbid;   // the purgatory folder
    hv_fbid_t rp_dfbid;    // the purgatory entry of the old identity
    hv_fbid_t rp_renfbid;  // the folder renamed to its new id's text (orphanage)
    hv_fbuf_t *rp_curfb, *rp_spfb, *rp_dpfb, *rp_purgedfb;
} hv_replace_lock_t;

typedef struct hv_evict_lock {
    hv_fbid_t ev_cfbid;  // the folder
    hv_fbid_t ev_pfbid;  // its parent
    hv_fbuf_t *ev_cfb;   // cleared by a caller that destroyed the folder
    hv_fbuf_t *ev_pfb;
} hv_evict_lock_t;

// Two folders, either of which may be absent. The pointers name the snapshots
// taken (in the storage below), in argument order, or are null for an absent
// id; unlock releases the buckets of exactly these.
typedef struct hv_pair_lock {
    hv_fbid_t *pr_fbidp1, *pr_fbidp2;
    hv_fbuf_t *pr_fb1, *pr_fb2;  // pr_fb2 null when absent or the same folder as pr_fb1
    hv_fbid_t pr_snap[2];
} hv_pair_lock_t;

typedef struct hv_mkdir_lock {
    hv_fbid_t mkd_pfbid;  // parent
    hv_fbid_t mkd_nfbid;  // the new folder
    hv_fbuf_t *mkd_pfb, *mkd_nfb;
} hv_mkdir_lock_t;

// The longest new name a rename by id takes, lower-cased, terminator included.
#define HV_RENAME_NAMESZ 246

int hv_pcfb_lock_byfids(const cfs_id_t *pfid, const cfs_id_t *lcfid, const cfs_id_t *ccfid,
                        hv_pcfb_lock_t *pcfblk, const char *file, int line);
int hv_pcfb_lock_byfids_stable(const cfs_id_t *pfid, const cfs_id_t *lcfid, const cfs_id_t *ccfid,
                               hv_pcfb_lock_t *pcfblk, const char *file, int line);
int hv_pcfb_lock_byinodes(const cfs_id_t *pfid, const cfs_id_t *lcfid, ov_u64 ccinode,
                          hv_pcfb_lock_t *pcfblk, const char *file, int line);
int hv_pcfb_lock_byinodes_stable(const cfs_id_t *pfid, const cfs_id_t *lcfid, ov_u64 ccinode,
                                 hv_pcfb_lock_t *pcfblk, const char *file, int line);
void hv_pcfb_unlock(hv_pcfb_lock_t *pcfblk);

int hv_cdmerge_lock_byfids(const cfs_id_t *pfid, const cfs_id_t *ocfid, const cfs_id_t *ncfid,
                           hv_cdm_lock_t *cdmlk, const char *file, int line);
int hv_cdmerge_lock_byfids_stable(const cfs_id_t *pfid, const cfs_id_t *ocfid,
                                  const cfs_id_t *ncfid, hv_cdm_lock_t *cdmlk, const char *file,
                                  int line);
void hv_cdmerge_unlock(hv_cdm_lock_t *cdmlk);

// lookup_flags 0 means HV_LK_ORPHANED; a destination parent that is the
// orphanage or the purgatory folder is looked up with deleted and orphaned
// folders matching.
int hv_rename_lock_byfid(const cfs_id_t *fid, const cfs_id_t *spfid, const cfs_id_t *dpfid,
                         const char *newname, int lookup_flags, hv_rename_lock_t *renlk,
                         const char *file, int line);
int hv_rename_lock_byfid_stable(const cfs_id_t *fid, const cfs_id_t *spfid, const cfs_id_t *dpfid,
                                const char *newname, int lookup_flags, hv_rename_lock_t *renlk,
                                const char *file, int line);
// Canonical paths; a null dst moves a folder into the purgatory. The folder
// locked is below the source parent locked: one that moved to another parent
// under the same name since its snapshot is looked up again.
int hv_rename_lock_bypath(const char *src, const char *dst, bool is_folder, hv_rename_lock_t *renlk,
                          const char *file, int line);
void hv_rename_unlock(hv_rename_lock_t *renlk);

// purgedfb: made by the caller with hv_fbnew, not yet in the tables.
int hv_replace_lock_byfid(const cfs_id_t *curfid, const cfs_id_t *newfid, hv_fbuf_t *purgedfb,
                          hv_replace_lock_t *replk, const char *file, int line);
int hv_replace_lock_byfid_stable(const cfs_id_t *curfid, const cfs_id_t *newfid,
                                 hv_fbuf_t *purgedfb, hv_replace_lock_t *replk, const char *file,
                                 int line);
void hv_replace_unlock(hv_replace_lock_t *replk);

// The folder at the canonical path and its parent; ENOENT (with a WARNING
// when it was there at the snapshot) when it is gone or no longer below that
// parent. The root is never evicted.
int hv_evict_fbuf_lock(hv_evict_lock_t *evlock, const char *path, const char *file, int line);
void hv_evict_fbuf_unlock(hv_evict_lock_t *evlock, const char *file, int line);

// Either id may be null (a null pointer or the all-zero id).
int hv_pair_lock_byfid(const cfs_id_t *pfid1, const cfs_id_t *pfid2, hv_pair_lock_t *prlockp,
                       const char *file, int line);
int hv_pair_lock_byfid_stable(const cfs_id_t *pfid1, const cfs_id_t *pfid2, hv_pair_lock_t *prlockp,
                              const char *file, int line);
void hv_pair_unlock(hv_pair_lock_t *prlockp);

// nfb: made by the caller with hv_fbnew, not yet in the tables; the caller
// inserts it with hv_fbadd while it holds the record.
int hv_mkdir_lock_bypath(hv_fbuf_t *nfb, const char *child_fullpath, hv_mkdir_lock_t *mkdlk,
                         const char *file, int line);
void hv_mkdir_unlock(hv_mkdir_lock_t *mkdlk);

// Test seam: when set, called by every lock call above once per attempt,
// after the attempt's snapshots are taken and before their buckets are
// locked, with the record's kind ("pcfb", "cdmerge", "rename", "replace",
// "evict", "pair", "mkdir"). The calling thread holds no lock of the cache
// there, so the hook may change the tables (rename a folder, give it a new
// id) to make a race between snapshot and lock exact. Null (the default)
// costs one relaxed load per attempt.
typedef void (*hv_fbrec_hook_t)(const char *kind, void *arg);
void hv_fbrec_set_hook(hv_fbrec_hook_t fn, void *arg);

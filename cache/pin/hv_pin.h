// Folder pinning: chosen cloud folders (pinned roots) are kept fully cached.
// A session walks every root of its configuration and downloads each file of
// the subtree that meets the root's criteria, within the session's limits.
//
//   criteria and limits      hv_pincrit.cc
//   pin record of a folder   hv_pinxattr.cc
//   pinned-folder list       hv_pflc.cc
//   job table of a walk      hv_pinhash.cc
//   sessions                 hv_pinsession.cc
//   walks                    hv_pinwalk.cc
//
// Results are 0 or an errno value unless said otherwise.
#pragma once

#include <atomic>

#include "hv_apictx.h"
#include "hv_fbuf.h"
#include "hv_id.h"
#include "hv_pin_types.h"
#include "hv_super_api.h"
#include "ov_lock.h"
#include "ov_tpool.h"
#include "ov_types.h"

struct cfs_path;
struct cfs_cffl;

// ---- the client's pinning-configuration calls (hv_pinapi.cc) -------------------

// A zeroed configuration of `nfolder` folders (at least one); null when
// memory runs out. Freed with its folders' path pairs by
// hv_pin_free_pfconfig, which ignores null.
hv_pfconfig_t *hv_pin_alloc_pfconfig(int nfolder);
void hv_pin_free_pfconfig(hv_pfconfig_t *pfc);
hv_pfolder_t *hv_pin_get_pfconfig_at(hv_pfconfig_t *pfconfig, int idx);
hv_pfolder_t *hv_pin_pfolder_get(hv_pfolder_t *pfolders, int idx);
// Always a whole zeroed list, whatever `listsz` asks for; null when memory
// is short.
hv_ppatlist_t *hv_pin_create_patlist(int listsz);
// 0, or EINVAL for a pattern of HV_PPAT_REGSZ bytes or more or a position
// outside the list.
int hv_pin_set_patlist_entry(hv_ppatlist_t *patlist, const char *pattern, int pos);
const char *hv_pin_get_patlist_entry(hv_ppatlist_t *patlist, int pos);
int hv_api_pin_begin_session(const hv_api_ctx_t *apictx, hv_pfconfig_t *pfconfig, int ohs,
                             int dl_pseed);

// ---- folder statuses ------------------------------------------------------------

#define HV_PIN_INIT 1
#define HV_PIN_DF_PROGRESS 2
#define HV_PIN_DL_PROGRESS 3
#define HV_PIN_COMPLETED 4
#define HV_PIN_PARTIAL 5
#define HV_PIN_ABORTED 6
#define HV_PIN_FAILED 7
#define HV_PIN_PFLE_STATUS_NEW HV_PIN_INIT

// ---- walk counters ----------------------------------------------------------------

typedef struct ATOMIC_T {
    std::atomic<ov_u64> ov_count;
} ATOMIC_T;

typedef struct hv_pwstat {
    ATOMIC_T pws_nfile;
    ATOMIC_T pws_datasz;
    ATOMIC_T pws_fnfile;
    ATOMIC_T pws_fdatasz;
    ATOMIC_T pws_nfolder;
    ATOMIC_T pws_npof;
    ATOMIC_T pws_mdatasz;
    ATOMIC_T pws_nhit;
    ATOMIC_T pws_nerr;
    ATOMIC_T pws_nrej;
    // Folders of the subtree that exist but could not be walked (counted in
    // pws_nerr as well): their contents stay uncached.
    ATOMIC_T pws_nfolderr;
} hv_pwstat_t;

static inline ov_u64 hv_pws_get(const ATOMIC_T &a) { return a.ov_count.load(); }
static inline void hv_pws_add(ATOMIC_T &a, ov_u64 n) { a.ov_count.fetch_add(n); }

// Whether the file at list entry `cfp` is to be cached by the criteria of root
// `idx` of the context's configuration; false with *rejcode set otherwise.
bool hv_pin_check_criteria(const struct cfs_path *cfp, int idx, int *rejcode);
// The same on explicit criteria and a name and size (the walks' judgement).
bool hv_pin_check_crit(const hv_pincrit_t *crit, const char *name, ov_u64 size, int *rejcode);
bool hv_pin_pattern_match(const char *name, const hv_ppat_t *pattern);
void hv_pin_validate_patlist(const hv_ppat_t *first, ov_u32 n);
// Fills a pattern from an extension text such as ".pdf"; EINVAL for a text
// that is not one (empty, too long, not starting with its only leading dot).
int hv_pin_make_pattern(hv_ppat_t *pattern, const char *ext);
// Whether a walk with these counters may cache `extra` more bytes, by the
// context's limits, or by the given ones.
bool hv_pin_pwstat_in_limits(const hv_pwstat_t *stat, ov_u64 extra);
bool hv_pin_pwstat_in_limits_of(const hv_pflimits_t *lim, const hv_pwstat_t *stat, ov_u64 extra);

// ---- pin record of a folder ------------------------------------------------------

// The record's layout, its allocation and its release are in the core
// (hv_pin_types.h): the folder buffer that carries it frees it.
int hv_pin_get_xattr(const char *canon, hv_pinxattr_t *pxa);
int hv_pin_set_xattr(const char *canon, hv_pinxattr_t *pxa);
// The caller holds the folder (fb_lock).
int hv_pin_mark_begin_postorder(hv_fbuf_t *fb, hv_pinxattr_t *pxa, const char *canon, ov_u64 uid,
                                ov_u64 pseq, ov_u16 ptyp, ov_u64 magic);
int hv_pin_mark_end_postorder(hv_fbuf_t *fb, const char *canon, ov_u64 pseq,
                              const hv_pwstat_t *stat);
// Copies the counters into the folder's root record and stores it.
int hv_pin_store_stats(hv_fbuf_t *fb, const char *canon, const hv_pwstat_t *stat);
void hv_pin_validate_xattr(hv_fbuf_t *fb);
// The user log's youngest record id (0 without a user log).
ov_u64 hv_pin_youngest_txid(void);

// ---- pinned-folder list ------------------------------------------------------------

int hv_pin_pflc_from_pfconfig(const hv_pfconfig_t *pfc, hv_pflc_t **pflcp, ov_u64 pseq);
hv_sbpflist_ent_t *hv_pin_pflc_get_entry(hv_pflc_t *pflc, const cfs_id_t *fid);
int hv_pin_pflc_insert_entry(hv_pflc_t *pflc, const hv_sbpflist_ent_t *ent);
void hv_pin_pflc_erase_entry(hv_pflc_t *pflc, const hv_sbpflist_ent_t *ent);
hv_pfolder_t *hv_pin_pfconfig_getfolder(hv_pfconfig_t *pfc, const cfs_id_t *fid);
int hv_pin_cover_criteria(hv_pfolder_t *pf, hv_sbpflist_ent_t *ent, bool *covered);
hv_pflc_t *hv_pin_pflc_diff(hv_pfconfig_t *pfc, hv_pflc_t *stored, hv_pflc_t *fresh, ov_u64 npseq,
                            bool *need_pseed);

// ---- job table ----------------------------------------------------------------------

#define HV_PIN_HTBL_NBKT 1024
#define HV_PIN_HENT_DONE 1u
#define HV_PIN_HENT_ABORTED 2u

struct hv_pinwarg;

typedef struct hv_pinhentry {
    std::atomic<struct hv_pinhentry *> hent_next;
    cfs_id_t hent_fid;
    cfs_id_t hent_pfid;
    cfs_id_t hent_rootfid;
    ov_lock_t hent_lk;
    ov_cv_t hent_cv;  // made for the root entry only
    ov_u32 hent_flags GUARDED_BY(hent_lk);
    int hent_lvl;
    int hent_njobs GUARDED_BY(hent_lk);
} hv_pinhentry_t;

typedef struct hv_pinhbkt {
    std::atomic<hv_pinhentry_t *> hbkt_head;
    ov_rwlock_t hbkt_rwlk;
    ov_u32 hbkt_nent;
} hv_pinhbkt_t;

typedef struct hv_pinhtbl {
    hv_pinhbkt_t *htbl_bkt;
    ov_u32 htbl_nbkt;
    std::atomic<ov_u32> htbl_nfree;
} hv_pinhtbl_t;

hv_pinhtbl_t *hv_pin_hash_init(void);
hv_pinhentry_t *hv_pin_hash_new_entry(const struct hv_pinwarg *pwa, int count);
int hv_pin_hash_put(hv_pinhtbl_t *tbl, const struct hv_pinwarg *pwa, int count);
hv_pinhentry_t *hv_pin_hash_get(hv_pinhtbl_t *tbl, const cfs_id_t *fid);
hv_pinhbkt_t *hv_pin_hash_bkt(hv_pinhtbl_t *tbl, const cfs_id_t *fid);
void hv_pin_hash_update(hv_pinhtbl_t *tbl, const cfs_id_t *fid, int delta, ov_u64 pseq,
                        const char *file, int line);
void hv_pin_set_postorder_aborted(hv_pinhtbl_t *tbl, const cfs_id_t *rootfid);
bool hv_pin_is_postorder_aborted(hv_pinhtbl_t *tbl, const cfs_id_t *rootfid);
int hv_pin_mark_end_postorder_byfid(const cfs_id_t *fid, ov_u64 pseq);
void hv_pin_hash_deinit(hv_pinhtbl_t *tbl);
void hv_pin_hash_deinit_bkt_entries(hv_pinhbkt_t *bkt);
void hv_pin_hash_deinit_entry(hv_pinhentry_t *ent);

// ---- walks --------------------------------------------------------------------------

typedef struct hv_pinwarg {
    cfs_id_t pwa_id;
    cfs_id_t pwa_rev;
    cfs_id_t pwa_pfid;
    cfs_id_t pwa_rootfid;
    ov_u64 pwa_uid;
    ov_u64 pwa_pseq;
    cfs_id_t pwa_etag;
    hv_pinhtbl_t *pwa_htbl;
    hv_pwstat_t *pwa_stat;
    ov_size pwa_efsz;
    int pwa_lvl;
    bool pwa_ohs;
    bool pwa_dlpseed;
    int pwa_misc;
    ov_u8 pwa_ptyp;
    ov_u8 pwa_idx;
} hv_pinwarg_t;

void hv_pin_walk_root(void *args, void *stats, void *priv);
void hv_pin_walk_nonroot(void *args, void *stats, void *priv);
void hv_pin_cache_file(void *args, void *stats, void *priv);
int hv_pin_queue_job(const struct cfs_path *cfp, const hv_pinwarg_t *parent, int exp_cached,
                     bool *draining);
int hv_pin_cache_folder(const char *path);
int hv_pin_fetch_cffl(hv_fbuf_t *fb, const char *path, struct cfs_cffl **cfp);
int hv_pin_post_stats(const cfs_id_t *etag, const cfs_id_t *fid, char *path,
                      const hv_pwstat_t *stat, int status, bool ohs, cfs_id_t *netag, bool retry);

// ---- sessions -----------------------------------------------------------------------

#define HV_PIN_STATE_NONE 0
#define HV_PIN_STATE_RUNNING 2
#define HV_PIN_STATE_DONE 7
// Flag bit 0 of the context.
#define HV_PIN_PCTX_SAME_CONFIG 0x1u

typedef struct hv_pinbres {
    hv_pinwarg_t **bres_pwargs;
    hv_pinxattr_t **bres_pxattrs;
    int *bres_pwmap;
    int *bres_pxmap;
    int bres_nfolder;
} hv_pinbres_t;

typedef struct hv_pinctx {
    ov_tpool_t *pctx_rpool;
    ov_tpool_t *pctx_npool;
    ov_lock_t pctx_lock;
    hv_pfconfig_t *pctx_pfconfig GUARDED_BY(pctx_lock);
    hv_pflc_t *pctx_pflc GUARDED_BY(pctx_lock);
    ov_u64 pctx_pseq GUARDED_BY(pctx_lock);
    ov_lock_t pctx_statelk;
    ov_u32 pctx_state GUARDED_BY(pctx_statelk);
    ov_u16 pctx_witems GUARDED_BY(pctx_statelk);
    ov_u32 pctx_holdcnt GUARDED_BY(pctx_lock);
    // Set by walks that may end while an abort holds pctx_lock: atomic, so
    // that no walk waits for the abort that waits for it.
    std::atomic<ov_u8> pctx_flags;
} hv_pinctx_t;

int hv_pin_reinit_session(void **pctxp, hv_pflimits_t limits, bool ohs);
int hv_pin_begin_session(void *pctx, bool ohs, bool dl_pseed, bool update_pflist);
void hv_pin_set_session(void *pctx, hv_pfconfig_t *pfc, hv_pflc_t *pflc, ov_u64 pseq);
int hv_pin_status_session(void *pctx, ov_u64 *pseqp, cfs_id_t *pseedver);
void hv_pin_release_session(void *pctx);
void hv_pin_abort_session(void *pctx);
void hv_pin_pause_session(struct hv_pinctx *pctx);
void hv_pin_resume_session(struct hv_pinctx *pctx);
int hv_pin_deinit_session(struct hv_pinctx *pctx);
void hv_pin_do_deinit_session(hv_pinctx_t *pctx);
void hv_pin_update_rpool_session(struct hv_pinctx *pctx, unsigned min, unsigned max);
void hv_pin_update_npool_session(struct hv_pinctx *pctx, unsigned min, unsigned max);
void hv_pin_validate_session(void *pctx, ov_u64 pseq);
ov_u32 hv_pctx_get_session_state(void);
void hv_pctx_set_session_state(void *pctx, ov_u32 state, bool locked);
ov_u8 hv_pctx_get_flags(void);
void hv_pctx_set_flags(ov_u8 bits);
void hv_pctx_reset_flags(ov_u8 bits);
void hv_pin_set_pflimits(hv_pfconfig_t *pfc, const hv_pflimits_t *ohsl);
int hv_pin_post_multi_status(hv_pfconfig_t *pfc, hv_pflc_t *pflc, int status, int nent,
                             cfs_id_t *netag, bool retry);
void hv_pin_pwargs_from_fb(hv_pinwarg_t *pwa, hv_fbuf_t *fb, ov_u64 pseq, bool ohs, int idx);
hv_pinbres_t *hv_pin_begin_alloc_res(int nfolder);
void hv_pin_begin_dealloc_res(hv_pinbres_t *res);
int hv_pin_begin_alloc_pwargs(hv_pinbres_t *res);
int hv_pin_begin_alloc_pxattrs(hv_pinbres_t *res);
void hv_pin_begin_dealloc_pwargs(hv_pinbres_t *res);
void hv_pin_begin_dealloc_pxattrs(hv_pinbres_t *res);

// The context of the engine (null when none); its configuration, read
// without a lock by walks (it is replaced only while no walk runs).
hv_pinctx_t *hv_pin_ctx(void);
const hv_pfconfig_t *hv_pin_cur_config(void);
// Whether a pool is being drained, stopped or destroyed.
bool hv_pin_pool_stopping(ov_tpool_t *tp);
// Counts a queued root walk out: under the state lock, the last one sets the
// state to done.
void hv_pin_root_walk_ended(hv_pinctx_t *pctx);

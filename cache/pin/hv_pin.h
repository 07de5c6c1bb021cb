// Pinning sessions, as far as the engine core and the pinning calls drive
// them, and the pinning records the superblock reads. Stands in for pinning
// until the pinning service (its sessions and its folder walks) is built,
// which replaces this library: pausing and resuming a context that does not
// exist does nothing, which is what the core relies on, and the list copies
// and the configuration record are the ones the superblock's pinned-folder
// list uses. The session calls below record each call in the pinning context
// and answer from the context's fields, which a test sets; none of them pins
// anything.
#pragma once

#include <mutex>
#include <string>

#include "hv_fbuf.h"
#include "hv_id.h"
#include "hv_super_api.h"
#include "ov_types.h"

// The limits of a pinning session.
typedef struct hv_pflimits {
    cfs_id_t pfl_cid;
    ov_u64 pfl_nfile;
    ov_u64 pfl_datasz;
    ov_u64 pfl_nfolder;
} hv_pflimits_t;

// Name patterns of the pinning criteria.
#define HV_PPAT_REGSZ 32
#define HV_PPATLIST_MAX 128
#define HV_PPAT_TYP_GLOB 3
typedef struct hv_ppat {
    char ppat_reg[HV_PPAT_REGSZ];
    int ppat_typ;
    ov_size ppat_len;
} hv_ppat_t;
typedef struct hv_ppatlist {
    hv_ppat_t ppl_list[HV_PPATLIST_MAX];
    ov_u32 ppl_len;
} hv_ppatlist_t;

typedef struct hv_pincrit {
    ov_u64 pc_minsz, pc_maxsz;
    hv_ppatlist_t *pc_ipatlist, *pc_epatlist;
} hv_pincrit_t;

// A pinned folder; both path strings belong to the configuration.
typedef struct hv_pfolder {
    hv_paths_t pf_fpath;
    cfs_id_t pf_fid;
    hv_pincrit_t pf_criteria;
} hv_pfolder_t;

// A pinning configuration. The superblock reads only its version identifier,
// which stays the first field.
typedef struct hv_pfconfig {
    cfs_id_t pfc_etag;
    int pfc_nfolder;
    int pfc_typ;
    hv_pfolder_t *pfc_flist;
    hv_pflimits_t pfc_limits;
} hv_pfconfig_t;

// The pinning context of the stand-in: what the session calls answer (set by
// a test) and what they were asked (the call log, names joined by ",").
typedef struct hv_pinctx {
    std::mutex pc_mu;
    std::string pc_calls;                // guarded by pc_mu
    int pc_status_busy = 0;              // hv_pin_status_session answers EBUSY this many times
    int pc_status_err = 0;               // then this error, when not 0
    ov_u64 pc_pseq = 0;                  // the session's sequence number
    cfs_id_t pc_cfgid{};                 // the configuration id recorded in the superblock
    int pc_state = 0;                    // the session state (HV_PIN_STATE_RUNNING: running)
    ov_u32 pc_flags = 0;                 // hv_pctx_set_flags ors into it
    int pc_begin_err = 0;                // hv_pin_begin_session's answer
    int pc_held = 0;                     // the session hold
    hv_pfconfig_t *pc_config = nullptr;  // owned from hv_pin_set_session
    hv_pflc_t *pc_pflc = nullptr;        // owned from hv_pin_set_session
    ov_u64 pc_set_pseq = 0;
    int pc_begin_ohs = 0, pc_begin_dl = 0, pc_begin_update = 0;
} hv_pinctx_t;

#define HV_PIN_STATE_RUNNING 2
#define HV_PIN_PCTX_SAME_CONFIG 0x1u
#define HV_PIN_PFLE_STATUS_NEW 1

// A new stand-in context (delete with hv_pin_standin_free, which frees what
// it owns).
hv_pinctx_t *hv_pin_standin_new(void);
void hv_pin_standin_free(hv_pinctx_t *pctx);
std::string hv_pin_standin_calls(hv_pinctx_t *pctx);

// The session calls. EBUSY while another caller holds the session.
int hv_pin_status_session(hv_pinctx_t *pctx, ov_u64 *pseq, cfs_id_t *cfgid);
void hv_pin_release_session(hv_pinctx_t *pctx);
// The state and flags of the engine's pinning context (hvt_pctx).
int hv_pctx_get_session_state(void);
void hv_pctx_set_flags(ov_u32 flags);
void hv_pin_abort_session(hv_pinctx_t *pctx);
// One entry per pinned folder {id, pseq, pfc_typ, status 1}; ENOMEM.
int hv_pin_pflc_from_pfconfig(const hv_pfconfig_t *pfconfig, hv_pflc_t **pflcpp, ov_u64 pseq);
// The next list (the configuration's entries) and whether the superblock's
// list must change (the two lists do not name the same folders).
int hv_pin_pflc_diff(const hv_pfconfig_t *pfconfig, const hv_pflc_t *cur, const hv_pflc_t *cfg,
                     ov_u64 pseq, hv_pflc_t **nextpp, int *changep);
void hv_pin_set_session(hv_pinctx_t *pctx, hv_pfconfig_t *pfconfig, hv_pflc_t *pflc, ov_u64 pseq);
int hv_pin_begin_session(hv_pinctx_t *pctx, int ohs, int dl_pseed, int update);

void hv_pin_pause_session(struct hv_pinctx *pctx);
void hv_pin_resume_session(struct hv_pinctx *pctx);
int hv_pin_deinit_session(struct hv_pinctx *pctx);
// Worker limits of the pinning root and non-root pools.
void hv_pin_update_rpool_session(struct hv_pinctx *pctx, unsigned min, unsigned max);
void hv_pin_update_npool_session(struct hv_pinctx *pctx, unsigned min, unsigned max);

// A list copy with a zeroed array of `capacity` entries, none in use; null
// when memory runs out (or for a negative capacity). Freed with
// hv_pin_pflc_deinit, which ignores null.
hv_pflc_t *hv_pin_pflc_alloc(ov_s32 capacity);
void hv_pin_pflc_deinit(hv_pflc_t *pflc);

// The pinning record a folder buffer may carry. Stands in until pinning is
// built: the record is one heap block, freed whole; null is accepted.
struct hv_pinxattr;
void hv_pin_free_xattr(struct hv_pinxattr *pxa);

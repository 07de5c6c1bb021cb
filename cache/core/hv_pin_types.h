// Pinning's configuration as the rooms below pinning name it: the criteria and
// limits of a pinned root, the configured folders and the configuration whose
// etag the superblock keeps, and the pin record a folder buffer carries (with
// its allocation and release, hv_pin_types.cc). Pinning (cache/pin/) owns
// what else acts on them.
#pragma once

#include "hv_id.h"
#include "hv_paths.h"
#include "ov_types.h"

// ---- criteria and limits ----------------------------------------------------

#define HV_PIN_PATTERN_END 3
#define HV_PIN_NPATTERNS 128
#define HV_PIN_PATTERNSZ 32
// The names the call interface's configuration builder uses.
#define HV_PPAT_REGSZ HV_PIN_PATTERNSZ
#define HV_PPATLIST_MAX HV_PIN_NPATTERNS
#define HV_PPAT_TYP_GLOB HV_PIN_PATTERN_END

typedef struct hv_ppat {
    char ppat_reg[HV_PIN_PATTERNSZ];
    int ppat_typ;
    ov_size ppat_len;
} hv_ppat_t;

typedef struct hv_ppatlist {
    hv_ppat_t ppl_list[HV_PIN_NPATTERNS];
    ov_u32 ppl_len;
} hv_ppatlist_t;

typedef struct hv_pincrit {
    ov_u64 pc_minsz;  // 0: no minimum
    ov_u64 pc_maxsz;  // 0: no maximum
    hv_ppatlist_t pc_ipatlist;
    hv_ppatlist_t pc_epatlist;
} hv_pincrit_t;

// Reject codes of hv_pin_check_criteria.
#define HV_PIN_REJ_EXCLUDED 1
#define HV_PIN_REJ_NOT_INCLUDED 2
#define HV_PIN_REJ_TOO_SMALL 3
#define HV_PIN_REJ_TOO_LARGE 4

// The limits of a pinning session.
typedef struct hv_pflimits {
    cfs_id_t pfl_cid;
    ov_u64 pfl_nfile;
    ov_u64 pfl_datasz;
    ov_u64 pfl_nfolder;
} hv_pflimits_t;

#define HV_PIN_DEF_NFILE 10000ULL
#define HV_PIN_DEF_DATASZ 53687091200ULL
#define HV_PIN_DEF_NFOLDER 10ULL

// ---- configuration ------------------------------------------------------------

// One configured root folder: its path pair, id and criteria.
typedef struct hv_pfolder {
    hv_paths_t pf_fpath;
    cfs_id_t pf_fid;
    hv_pincrit_t pf_criteria;
} hv_pfolder_t;

// A pinning configuration. The superblock reads only its etag, which stays
// the first field.
typedef struct hv_pfconfig {
    cfs_id_t pfc_etag;
    hv_pflimits_t pfc_limits;
    int pfc_nfolder;
    int pfc_typ;
    hv_pfolder_t *pfc_flist;  // pfc_nfolder folders
} hv_pfconfig_t;

// ---- pin record of a folder -----------------------------------------------------
//
// Which session walked the folder, for whom, when its walk began and when its
// subtree was done; a root's record also keeps the root's criteria and the
// statistics of its last walk. The folder's buffer carries it (and frees it
// with the buffer); the host stores it. Pinning (hv_pinxattr.cc) fills it.

#define HV_PIN_MAGIC_ROOT 0x524f4f54ULL
#define HV_PIN_MAGIC_INNO 0x494e4e4fULL

typedef struct hv_xattr_hdr {
    ov_u32 xa_ver;
    ov_u32 pad;
} hv_xattr_hdr_t;

typedef struct hv_pinvtime {
    ov_timespec vt_ts;
    ov_u64 vt_txid;
} hv_pinvtime_t;

typedef struct hv_pinstats {
    ov_u64 ps_nfiles;
    ov_u64 ps_datasz;
    ov_u64 ps_fnfiles;
    ov_u64 ps_fdatasz;
} hv_pinstats_t;

typedef struct hv_pinrdata {
    hv_pincrit_t pr_criteria;
    hv_pinstats_t pr_stat;
} hv_pinrdata_t;

typedef struct hv_pinxattr {
    hv_xattr_hdr_t pin_xhdr;
    ov_u64 pin_magic;
    ov_u16 pin_type;
    ov_u64 pin_txid;
    ov_u64 pin_userid;
    ov_u64 pin_pseq;
    hv_pinvtime_t pin_begin;
    hv_pinvtime_t pin_end;
    hv_pinrdata_t *pin_rdata;  // root records only
} hv_pinxattr_t;

// A zeroed record, with zeroed root data when `root`; null when memory is
// short. hv_pin_free_xattr frees both and ignores null.
hv_pinxattr_t *hv_pin_alloc_xattr(bool root);
void hv_pin_free_xattr(hv_pinxattr_t *pxa);

// The argument records of the push callbacks (hv_host.h): every callback
// takes the calling thread's call context, the operation information and the
// operation's own record, an input part and an output part. Callbacks return
// nothing: they record each cloud request in the context's request slots
// (id, HTTP status, service errno, result code) and fill the output part.
#pragma once

#include "hv_id.h"
#include "ov_types.h"

#define HV_OPINFO_USERNAME_LEN 64
#define HV_OPINFO_APPNAME_LEN 32
#define HV_CFNAME_LEN 246  // a name the cloud assigned, NUL included
#define HV_LTOKSTR_LEN 37

typedef struct hv_opinfo {
    char opi_username[HV_OPINFO_USERNAME_LEN];
    char opi_appname[HV_OPINFO_APPNAME_LEN];
    ov_timespec opi_time;
} hv_opinfo_t;

// Create folder.
typedef struct hv_cdout {
    cfs_id_t cdo_pfid;  // the parent the cloud put the folder under
    cfs_id_t cdo_cfid;  // the folder's id
    char *cdo_cfname;   // HV_CFNAME_LEN bytes: the name the cloud gave, when another
} hv_cdout_t;
typedef struct hv_cdop {
    const char *cpath;
    hv_cdout_t cdop_out;
} hv_cdop_t;

// Delete file.
typedef struct hv_dfin {
    const cfs_id_t *dfi_id;
    char dfi_ltokstr[HV_LTOKSTR_LEN];
} hv_dfin_t;

#define HV_DA_NOTIFY_RENAME_FILE 2
#define HV_DA_NOTIFY_MOVE_FILE 3
#define HV_DAN_OP_DELETE_FILE 4
typedef struct hv_dan_params {
    const char *filepath;
    const cfs_id_t *drive_id;
    int op;
} hv_dan_params_t;

// Rename file.
typedef struct hv_rfop {
    cfs_id_t rfi_pfid;  // destination parent
    cfs_id_t rfi_gid;
    const char *rfi_dst;
    char rfi_ltokstr[HV_LTOKSTR_LEN];
    cfs_id_t *rfo_newpfid;  // preset to rfi_pfid; the parent the cloud reports
    char *rfo_cfname;       // HV_CFNAME_LEN bytes
} hv_rfop_t;

// Rename folder.
typedef struct hv_rdop {
    cfs_id_t rdi_pfid;  // destination parent
    cfs_id_t rdi_fid;
    const char *rdi_src;
    const char *rdi_dst;
    cfs_id_t *rdo_newpfid;  // preset to rdi_pfid; the parent the cloud reports
    char *rdo_cfname;       // HV_CFNAME_LEN bytes
} hv_rdop_t;

// Upload file (whole-file uploads and those the diff upload falls back to).
#define HV_SHA512_HEXLEN 129  // 128 hex digits and the NUL
#define HV_UUIDSTR_LEN 37
typedef struct hv_ufin {
    const char *ufi_cpath;    // the cloud path
    const char *ufi_lpath;    // the local data file
    const void *ufi_regions;  // changed byte ranges (hv_bmrange_t); none for a whole file
    ov_u32 ufi_nregions;
    cfs_id_t ufi_pfid;
    cfs_id_t ufi_drvid;
    ov_u64 ufi_size;
    ov_u64 ufi_dsize;  // bytes of changed data; 0 for a whole file
    ov_u64 ufi_txid;   // the user-log transaction
    bool ufi_bystat;   // the file is pushed for its entry only (empty file)
    char ufi_gid[HV_UUIDSTR_LEN];
    char ufi_eid[HV_UUIDSTR_LEN];
    char ufi_pveid[HV_UUIDSTR_LEN];
    char ufi_altgid[HV_UUIDSTR_LEN];
    char ufi_alteid[HV_UUIDSTR_LEN];
    char ufi_ltokstr[HV_LTOKSTR_LEN];
    char ufi_sha512[HV_SHA512_HEXLEN];
    ov_u64 ufi_altsize;  // size of the clone source (diff uploads)
} hv_ufin_t;
typedef struct hv_ufout {
    cfs_id_t *ufo_newpfid;
    cfs_id_t *ufo_newgid;
    cfs_id_t *ufo_neweid;
    char *ufo_cfname;  // HV_CFNAME_LEN bytes: the name the cloud gave, when another
    bool ufo_nmclash;  // the cloud stored the file under ufo_cfname
    bool ufo_partial;  // only part of the content reached the cloud
    bool ufo_tupload;  // diff uploads: the cloud wants the whole file
} hv_ufout_t;
typedef struct hv_ufop {
    hv_ufin_t ufop_in;
    hv_ufout_t ufop_out;
} hv_ufop_t;

// Whether an uploaded file stays cached (HvIsCacheCandidate_C).
#define HV_CPARAM_PATHSZ 5000
typedef struct hv_cparam {
    char cp_path[HV_CPARAM_PATHSZ];
    ov_u64 cp_uid;
    ov_u64 cp_size;
    int cp_op;  // 1: an upload
} hv_cparam_t;

// Private clones of cached files: the writer of an open file works on a copy
// in the SMB-transient area (or a copy in the transient or LNS area), never on
// the object in its data area. Each caching type (1 PARTIAL, 2 BFULL, 3 FULL;
// 0 none) has its own row of five operations in `clonesw`; the dispatchers
// choose the row from the request or from the file buffer's clone flags.
//
// Nothing here takes a lock: the caller holds the file buffer and, for the
// source disposition and save, the parent folder buffer with its pending
// changes.
#pragma once

#include "hv_bmap.h"
#include "hv_fbuf_types.h"
#include "hv_gbuf_types.h"
#include "hv_mimo_types.h"
#include "ov_types.h"

typedef struct hv_cstrat {
    int strat_val;
    const char *strat_nm;
} hv_cstrat_t;

#define HV_CSTRAT_INVALID 0
#define HV_CSTRAT_MOVE 1
#define HV_CSTRAT_COPY 2
#define HV_CSTRAT_PROMOTION 3
extern const hv_cstrat_t hv_cstrats[4];

typedef struct hv_clonesrc {
    const char *csrc_base;  // borrowed from the engine context
    int csrc_basefd;        // borrowed from the engine context
    ov_u32 csrc_ctyp;
    const char *csrc_descr;
    hv_cstrat_t csrc_stratg;
} hv_clonesrc_t;

typedef struct hv_cloneop {
    int cop_dstfd;
    const char *cop_dstpath;
    const hv_bmid_t *cop_dstbmid;
    int cop_srcfd;
    const char *cop_srcpath;
    ov_u32 cop_ctype;
} hv_cloneop_t;

typedef struct hv_moveop {
    const char *mop_smbtpath;
    int mop_srcdfd;
    const char *mop_srcpath;
    ov_u64 mop_srcino;
    ov_u32 mop_ctype;
} hv_moveop_t;

// Clone contexts.
#define HV_CLONE_CTX_SMB 0        // the SMB open path; the file buffer keeps the handle
#define HV_CLONE_CTX_NOUPDT 1     // the handle is not repointed
#define HV_CLONE_CTX_TRANSIENT 2  // an upload copy; keeps the dirty map
#define HV_CLONE_CTX_LNS 3        // a copy into the local namespace

typedef struct hv_clonesw {
    int (*csw_do_clone)(hv_gbuf_t *gb, hv_cloneop_t *cop, int ctx);
    int (*csw_do_clone_v2)(hv_gbuf_t *gb, hv_moveop_t *mop, int *srvfd);
    int (*csw_do_demote)(hv_gbuf_t *gb, const cfs_id_t *pveid);
    int (*csw_do_update_id)(hv_gbuf_t *gb, const hv_bmid_t *bmid);
    int (*csw_do_save)(hv_fbuf_t *fb, hv_gbuf_t *gb, hv_mimo_t *lmimop, unsigned flags,
                       bool *savedp);
} hv_clonesw_t;

extern const hv_clonesw_t clonesw[4];

// Dispatchers.
int hv_clone_file(hv_gbuf_t *gb, hv_cloneop_t *cop, int ctx);
int hv_clone_file_v2(hv_gbuf_t *gb, hv_moveop_t *mop, int *srvfd);
int hv_clone_demote(hv_gbuf_t *gb, const cfs_id_t *pveid);
int hv_clone_update_id(hv_gbuf_t *gb, const hv_bmid_t *bmid);
// The save's own error wins; the lost-location update of a moved clone that
// was not saved decides the result only when the save returned 0.
int hv_clone_save(hv_fbuf_t *fb, hv_gbuf_t *gb, hv_mimo_t *lmimop, unsigned flags, bool *savedp);

// The operations of the table.
int hv_clone_copy_partial_file(hv_gbuf_t *gb, hv_cloneop_t *cop, int ctx);
int hv_clone_copy_bfull_file(hv_gbuf_t *gb, hv_cloneop_t *cop, int ctx);
int hv_clone_copy_full_file(hv_gbuf_t *gb, hv_cloneop_t *cop, int ctx);
int hv_clone_mv_partial_file(hv_gbuf_t *gb, hv_moveop_t *mop, int *srvfd);
int hv_clone_mv_bfull_file(hv_gbuf_t *gb, hv_moveop_t *mop, int *srvfd);
int hv_clone_mv_full_file(hv_gbuf_t *gb, hv_moveop_t *mop, int *srvfd);
int hv_clone_partial_demote(hv_gbuf_t *gb, const cfs_id_t *pveid);
int hv_clone_bfull_demote(hv_gbuf_t *gb, const cfs_id_t *pveid);
int hv_clone_full_demote(hv_gbuf_t *gb, const cfs_id_t *pveid);
int hv_clone_partial_update_id(hv_gbuf_t *gb, const hv_bmid_t *bmid);
int hv_clone_bfull_update_id(hv_gbuf_t *gb, const hv_bmid_t *bmid);
int hv_clone_full_update_id(hv_gbuf_t *gb, const hv_bmid_t *bmid);
int hv_clone_partial_save(hv_fbuf_t *fb, hv_gbuf_t *gb, hv_mimo_t *lmimop, unsigned flags,
                          bool *savedp);
int hv_clone_bfull_save(hv_fbuf_t *fb, hv_gbuf_t *gb, hv_mimo_t *lmimop, unsigned flags,
                        bool *savedp);
int hv_clone_full_save(hv_fbuf_t *fb, hv_gbuf_t *gb, hv_mimo_t *lmimop, unsigned flags,
                       bool *savedp);

// Shared routines. Paths are data paths inside the named areas; both texts
// given to hv_clone_rename must be writable when validate is true.
int hv_clone_rename(char *opath, char *npath, bool validate);
int hv_clone_add(const char *stagepath, const char *npath, bool validate);
int hv_clone_add_v2(int srcdfd, const char *srcpath, const char *npath, bool validate);
int hv_clone_convert_type(hv_gbuf_t *gb, int newctyp);
int hv_copy_file_full(int dstfd, int srcfd, const char *dstpath, const char *srcpath);
// Copies the resident ranges of hdl from infd to outfd at the same offsets. A
// range the source cannot fill whole is EIO: a hole under a resident bit
// would later be served as zeros.
int hv_copy_file_part(int outfd, int infd, const char *outpath, const char *inpath, hv_gbuf_t *gb,
                      bool preserve_dmap, void *hdl);
int hv_clone_bmap_hdl_update(void *hdl, hv_gbuf_t *gb, const hv_bmid_t *dbmid, bool update_ids,
                             int ctx);

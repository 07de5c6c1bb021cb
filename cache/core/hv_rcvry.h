// The recovery record of a file whose data the engine holds outside the
// cloud's knowledge, and the in-memory lists of such records.
//
// On disk the record is the attribute "user.orvane.hv.recovery" of the data
// file, in a JSON form the host program owns; reading and writing it go
// through the host's callbacks (hv_host.h).
#pragma once

#include "hv_id.h"
#include "ov_list.h"
#include "ov_types.h"

#define HV_RCVRY_XATTR_NAME "user.orvane.hv.recovery"
#define HV_RCVRY_XATTR_VERSION 6
#define HV_RCVRY_USERNM_LEN 64

typedef struct hv_rcvry_xattr {
    ov_link rcvry_link;  // the list it is on; null links when on none
    ov_u32 rcvry_ver;
    cfs_id_t rcvry_pfid;
    cfs_id_t rcvry_spfid;
    cfs_id_t rcvry_ogid;
    cfs_id_t rcvry_gid;
    cfs_id_t rcvry_eid;
    cfs_id_t rcvry_pveid;
    cfs_id_t rcvry_sgid;
    cfs_id_t rcvry_altgid;
    cfs_id_t rcvry_alteid;
    ov_u64 rcvry_altsize;
    cfs_id_t rcvry_lktoken;
    ov_timespec rcvry_optime;
    ov_timespec rcvry_lmtime;
    ov_u32 rcvry_pfstate;
    ov_u32 rcvry_gstate;
    ov_u32 rcvry_uid;
    ov_u64 rcvry_txid;
    ov_u64 rcvry_otxid;
    ov_u64 rcvry_seqno;
    char rcvry_usernm[HV_RCVRY_USERNM_LEN];
    char *rcvry_path;
} hv_rcvry_xattr_t;

typedef ov_list<hv_rcvry_xattr_t, &hv_rcvry_xattr_t::rcvry_link> hv_rcvry_ring_t;

// List head: a sentinel ring of records, appended at the tail, and their
// count. The list owns its records. No lock: its users run one at a time.
typedef struct hv_rcvry_xattrhd {
    hv_rcvry_ring_t rcvry_list;
    ov_u32 rcvry_cnt;
} hv_rcvry_xattrhd_t;

int hv_rcvry_get_xattr(const char *fullpath, hv_rcvry_xattr_t **xattrp);
int hv_rcvry_set_xattr(const char *xfpath, hv_rcvry_xattr_t *xattr);
int hv_rcvry_copy_xattr(const char *dstfile, const char *srcfile);
void hv_rcvry_free_xattr(hv_rcvry_xattr_t *xattr);
int hv_rcvry_validate_xattr(hv_rcvry_xattr_t *xattr);

void hv_rcvry_list_init(hv_rcvry_xattrhd_t *head);
void hv_rcvry_add_xattr(hv_rcvry_xattrhd_t *head, hv_rcvry_xattr_t *xattr);
hv_rcvry_xattr_t *hv_rcvry_find_xattr_bypath(hv_rcvry_xattrhd_t *head, const char *path);
int hv_rcvry_update_xattr_bypath(int rnkind, hv_rcvry_xattrhd_t *head, const char *opath,
                                 const char *npath, const cfs_id_t *dpfidp, const cfs_id_t *dgid,
                                 ov_u32 dpstate, ov_u64 txnoid);
int hv_rcvry_remove_xattr_bypath(hv_rcvry_xattrhd_t *head, const char *path);
void hv_rcvry_remove_xattr(hv_rcvry_xattrhd_t *head, hv_rcvry_xattr_t *xattr);
// Frees every record of the list and leaves it empty.
void hv_rcvry_list_free(hv_rcvry_xattrhd_t *head);

// The data areas of the store and how files are named in them.
//
// Every file version lives in an area as a plain file named by its group and
// entry identifiers (hv_datapath: "ab/cd/ef/<gid>.<eid>"); the three folder
// levels are made on demand. Identifier-map markers in "eidmaps" record how a
// version's entry identifier changed when it was pushed: an empty file named
// "ab/cd/ef/<gid>.<pveid>:<eid>" whose existence is the information.
//
// Every failing step logs one ERROR line with its errno and returns it;
// nothing done before it is undone.
#pragma once

#include "hv_datafs_common.h"
#include "hv_id.h"
#include "ov_types.h"

#define HV_FULLPATH_BUFSZ 384
#define HV_EIDMAP_NAMELEN 119
#define HV_EIDMAP_BUFSZ 120

typedef enum hv_uftype {
    HV_REST_UPLOAD = 1,
    HV_SMB_CREATE = 2,
    HV_SMB_CREATE_RDWR = 3,
    HV_SMB_EXCL_CREATE = 4,
    HV_SMB_EXCL_CREATE_RDWR = 5,
    HV_SMB_UPDATE = 6,
} hv_uftype_t;

int hv_datapath_create_folders(int dstfd, const char *subpath, int nexp);
int hv_creat_datadir(int dstfd, const char *path, bool *createdp);
void hv_datapath_validate_leafdir(int dstfd, const char *subpath, int nexp);

// The marker name "ab/cd/ef/<id>.<oldrev>:<newrev>" into a 120-byte buffer.
char *hv_eidmap_name(char *buf, const cfs_id_t *id, const cfs_id_t *oldrev, const cfs_id_t *newrev);
int hv_eidmap_create_entry(const cfs_id_t *id, const cfs_id_t *oldrev, const cfs_id_t *newrev,
                           const char *filenm, int lineno);
int hv_eidmap_dup_entry(const cfs_id_t *ns1gid, const cfs_id_t *ns1eid, const cfs_id_t *ns2gid,
                        const cfs_id_t *ns2eid, const char *filenm, int lineno);
// Parses a marker's leaf name; 0, or EINVAL for a name that is not a marker.
int hv_eidmaps_extract(const char *eidmap_name, cfs_id_t *gid, cfs_id_t *pveid, cfs_id_t *eid);
int hv_eidmaps_stat(const cfs_id_t *id, const cfs_id_t *lrev, const cfs_id_t *crev);

void hv_datafsname2gid(const char *datafspath, cfs_id_t *gid);
void hv_datafsname2eid(const char *datafspath, cfs_id_t *eid);

int hv_stage_stat(const char *fname);
// "smbopendup.<gid>.<hvgen>" with the generation of this run, into buf.
char *hv_stage_smbopendup_name(char *buf, ov_size bufsz, const cfs_id_t *gid);
void hv_debug_validate_nlinks_at(int dirfd, const char *path, int nlinks);

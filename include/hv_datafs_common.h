// Where a file's data lives inside a data area: three folder levels named by
// the first six characters of the group identifier's text, then the group id
// and, for one entry of the group, a dot and the entry id.
//
//   0a/1b/2c/0a1b2c3d-0000-4000-8000-000000000001                    45 chars
//   0a/1b/2c/0a1b2c3d-...-000000000001.11111111-2222-3333-4444-5555...  82 chars
#pragma once

#include <cstring>

#include "hv_id.h"

#define HV_DATAPATH_LEAFLEN 9  // "0a/1b/2c/"
#define HV_DATAPATH_GIDLEN 45  // leaf + group id
#define HV_DATAPATH_MAXLEN 82  // leaf + group id + "." + entry id
#define HV_DATAPATH_BUFSZ 83

static inline void hv_datapath_levels_(char *dpath, const char *gidtext)
{
    dpath[0] = gidtext[0];
    dpath[1] = gidtext[1];
    dpath[2] = '/';
    dpath[3] = gidtext[2];
    dpath[4] = gidtext[3];
    dpath[5] = '/';
    dpath[6] = gidtext[4];
    dpath[7] = gidtext[5];
    dpath[8] = '/';
}

// dpath holds 83 bytes (46 without an entry id).
static inline char *hv_datapath(char *dpath, const cfs_id_t *gid, const cfs_id_t *eid)
{
    ov_uuid_unparse(gid->id, dpath + HV_DATAPATH_LEAFLEN);
    hv_datapath_levels_(dpath, dpath + HV_DATAPATH_LEAFLEN);
    if (eid) {
        dpath[HV_DATAPATH_GIDLEN] = '.';
        ov_uuid_unparse(eid->id, dpath + HV_DATAPATH_GIDLEN + 1);
        dpath[HV_DATAPATH_MAXLEN] = '\0';
    } else {
        dpath[HV_DATAPATH_GIDLEN] = '\0';
    }
    return dpath;
}

// leafpath holds 9 bytes: "0a/1b/2c".
static inline char *hv_datapath_leafdir(char *leafpath, const cfs_id_t *gid)
{
    char text[HV_UUID_STRLEN + 1];
    ov_uuid_unparse(gid->id, text);
    hv_datapath_levels_(leafpath, text);
    leafpath[8] = '\0';
    return leafpath;
}

// From texts that are already 36-character UUID texts. Without an entry text
// the result is only the leaf folder with its trailing slash ("0a/1b/2c/"),
// the form callers open and list.
static inline char *hv_datapath_str(char *dpath, const char *gidtext, const char *eidtext)
{
    hv_datapath_levels_(dpath, gidtext);
    if (!eidtext) {
        dpath[HV_DATAPATH_LEAFLEN] = '\0';
        return dpath;
    }
    memcpy(dpath + HV_DATAPATH_LEAFLEN, gidtext, HV_UUID_STRLEN);
    dpath[HV_DATAPATH_GIDLEN] = '.';
    memcpy(dpath + HV_DATAPATH_GIDLEN + 1, eidtext, HV_UUID_STRLEN);
    dpath[HV_DATAPATH_MAXLEN] = '\0';
    return dpath;
}

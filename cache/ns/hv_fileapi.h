// The engine's calls about the data of single files: where the data file of a
// listed version is, whether a version is cached, how a finished download
// enters the data store, and the bookkeeping of background read-cache jobs on
// files the message server has open, with what becomes of the file's SMB
// transient clone when the last such job ends.
//
// Identifier texts from the host are parsed to 16 bytes and printed back
// before they become data paths; a text that does not parse is EINVAL.
#pragma once

#include "hv_apictx.h"
#include "hv_bmap_region.h"
#include "hv_cffl.h"
#include "hv_fbuf.h"

// The full path of the file's data (transient area before DCFS, by the
// entry's state) in *datapath for the caller to free (ov_free).
int hv_api_download_file(hv_api_ctx_t *apictx, hv_paths_t *paths, cfs_path_t *cfp, char **datapath);
int hv_api_cache_file(hv_api_ctx_t *apictx, const char *gidtext, const char *eidtext,
                      const char *stagepath);
int hv_api_id2datapath(hv_api_ctx_t *apictx, const char *gidtext, const char *eidtext, ov_u64 *size,
                       ov_timespec *mtime, char **datapath);
// 1 when DCFS holds a version of the gid other than the given eid, else 0
// (also for texts that do not parse).
int hv_api_isgid_cached(hv_api_ctx_t *apictx, const char *gidtext, const char *eidtext);
void hv_pause_pu(void);
hv_bmrange_t *hv_get_bmrange_at(hv_bmrarray_t *arr, int index);
int hv_updtgb_rcachecnt(const cfs_id_t *gid, ov_u64 seqno);
int hv_updtgb_rcachecnt_saveclone(const cfs_id_t *gid, ov_u64 seqno);
// fpath: 384 bytes or null; the descriptor in *fdesc is the caller's to close.
int hv_get_smbtclone_handle(const cfs_id_t *gid, ov_u64 seqno, char *fpath, int *fdesc,
                            void **bmhdl);

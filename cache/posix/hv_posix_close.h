// The POSIX layer's close: one call for every open a client closes, with the
// handle the open returned and the flags of that open.
#pragma once

#include "hv_id.h"
#include "hv_posix_conn.h"
#include "ov_types.h"

// Counts the open down and, for the last user of a file's clone, saves,
// demotes or deletes a clean clone, journals the upload of a dirty one,
// uploads it directly when the file left its folder, or moves it to
// lost+found. 0 or an errno value (EBADF when the object is not open).
int hv_posix_close(vfs_handle_t *vh, const cfs_id_t *id, const cfs_id_t *eid, const cfs_id_t *pveid,
                   const cfs_id_t *pfid, int isdir, ov_s32 fsostate, ov_s32 pfsostate,
                   ov_u64 fsoseqno, ov_u32 flags, ov_u32 in_hvflags, const cfs_id_t *drvid,
                   const char *procname, const char *omsgid);

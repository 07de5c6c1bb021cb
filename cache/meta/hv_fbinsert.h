// Folder buffers entering and leaving the three tables, changing id and
// inode, the ff mark, and a folder as a directory stat record.
#pragma once

#include "hv_fbrec.h"

// Aborts on a buffer that breaks an invariant of every inserted buffer.
void hv_fb_validate(hv_fbuf_t *fb);

// Links a new buffer into the three tables. The caller holds its name, id and
// inode buckets exclusively (normally through a lock record whose snapshots
// cover it); fullpath is its canonical full path. A folder with the same
// path (when pathchk), id or inode already there is a fatal error.
void hv_fbadd(hv_fbuf_t *fb, const char *fullpath, bool pathchk);
// The start-up form, before the engine is initialised: takes the buffer's
// own buckets itself.
void hv_fbcommit(hv_fbuf_t *fb, const char *fullpath);
// Unlinks a buffer from the three tables; the caller holds its buckets
// exclusively and its fb_lock, and destroys it afterwards.
void hv_fbdel(hv_fbuf_t *fb);

// The child of a record taken by hv_pcfb_lock_byfids moves from the id of
// pcfb_lcfbid to that of pcfb_ccfbid.
void hv_fbupdate_fid(hv_pcfb_lock_t *pcfblk);
// The child of a record taken by hv_pcfb_lock_byinodes moves from the inode
// of pcfb_lcfbid to that of pcfb_ccfbid.
void hv_fbupdate_inode(hv_pcfb_lock_t *pcfblk);
// The root folder's placeholder id ofid becomes the cloud's root id nfid.
void hv_fbupdate_rootfid(const cfs_id_t *ofid, const cfs_id_t *nfid);

// 0, or ENOENT when no folder is at the canonical path.
int hv_set_ff(const char *path, ov_u32 currsnum);
bool hv_check_ff(const char *path, ov_u32 currsnum);

// A locked folder as a directory; rid is the cloud root id or null.
void hv_fb2stat(const cfs_id_t *rid, ov_statx_t *sbuf, hv_fbuf_t *fb);

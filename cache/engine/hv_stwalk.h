// The three passes of a full start that read the store rather than the
// journals: the folder walk that rebuilds the in-memory tree from mdfs
// ("STARTUP"), the stage cleaner that removes what earlier runs left in the
// stage area ("STAGE_CLEANER"), and the rebuild of the pending move-ins of
// SNS files ("GENSNS"). Each is a pool job; the start queues it and, for the
// walk and the SNS pass, drains the pool before it goes on.
//
// Library hvstwalk (links the metadata cache, the namespace code and the
// journals); the full start links it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "ov_types.h"

struct FTW;
struct hv_fbuf;

// ---- folder walk ----------------------------------------------------------------------------

// The "STARTUP" job for one folder (args: its hv_fbuf_t, not yet committed;
// its fb_reserved holds the "STARTUP" pool, which the start sets on the
// root buffer and each folder passes to its children). Commits the folder,
// queues one job per subfolder it accepts, and returns 0 once the folder's
// directory is read to its end; every failure ends the process (FATAL).
// Runs only while hv_inited is 0.
int hv_dirwalk(void *args, void *stat, void *tppriv);

// Results of hv_dirwalk_buildfb.
inline constexpr int HV_DW_WALK = 1;    // walk the child
inline constexpr int HV_DW_MOVED = 2;   // the child was moved to stage: free the buffer
inline constexpr int HV_DW_COMMIT = 3;  // commit the child without walking it
inline constexpr int HV_DW_FAIL = 4;    // *errp holds the errno

// Fills `fb` (child `dirbase`, inode `dino`, of `pfb`) from its folder list,
// read through `dfd`, the child's open directory.
int hv_dirwalk_buildfb(const char *dirbase, ov_u64 dino, struct hv_fbuf *pfb, struct hv_fbuf *fb,
                       int dfd, int *errp);

// ---- stage cleaner --------------------------------------------------------------------------

// The "STAGE_CLEANER" job (args: that pool, whose stop, drain or abort ends
// the scan; null scans to the end). One pass over the stage area: entries of
// this run's generation (hvt_hvgen) and download blocks stay, chunk-upload
// files stay for a day after their birth, everything else goes. Returns 0.
int hv_stage_cleaner(void *args, void *stat, void *tppriv);

// The file-tree-walk callback removing one entry of a stale stage
// directory: 0 or the errno of the failed removal, which stops that walk.
int hv_stage_cleaner_ftw(const char *path, const struct stat *sb, int tflag, struct FTW *ftwbuf);

// ---- SNS generation -------------------------------------------------------------------------

// The "GENSNS" job (args unused): rebuilds the move-in record of every SNS
// file the replay did not cover. 0 when the walk completes or a callback
// stops it; the walk's errno when the walk itself fails.
int hv_vfs_gensns(void *args, void *stat, void *tppriv);

// The walk callback: 0 goes on, 1 stops the walk.
int hv_vfs_do_gensns(const char *fpath, const struct stat *sb, int tflag, struct FTW *ftwbuf);

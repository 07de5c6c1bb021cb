// The engine's calls on folder lists: building, reading, walking, searching,
// checking, printing and replacing them. The file layout is in hv_cffl.h.
#pragma once

#include "hv_cffl.h"

#define HV_LISTRES_PATHSZ 5000

// The result of a listing: filled by the engine, freed by the caller with
// hv_free_listres, which frees both lists.
typedef struct hv_api_list_res {
    char hval_path[HV_LISTRES_PATHSZ];  // the folder's path as created
    cfs_id_t hval_pfid;                 // its parent's id
    cfs_cffl_t *hval_cffl;              // the list, pending changes applied
    cfs_cffl_t *hval_lcffl;             // a second list owned by the result
    cfs_path_t hval_cfp;                // the listed object's own entry
    int hval_cflags;                    // HV_CFLAGS_*
} hv_api_list_res_t;

struct hv_sbpflist_ent;
struct hv_api_ctx;

// ---- building and freeing (one buffer per list) ---------------------------

// Zeroes `size` bytes of the buffer and makes it an empty list named `name`
// (cut at 255 bytes on a character boundary): current version, header block
// 1024, cf_size `size`, cf_atime now, cf_cfpoff 0 for a size up to 1024, else
// 1024. The caller sets cf_fid, the local flag and whatever else it needs.
void hv_init_cffl(cfs_cffl_t *cf, const char *name, ov_u64 size);
// A new buffer of `size` bytes aligned to the store's sector size, set up by
// hv_init_cffl; null when memory is short.
cfs_cffl_t *hv_alloc_cffl(const char *name, ov_u64 size);
cfs_cffl_t *hv_alloc_cffl_internal(ov_u64 size, ov_size sectsz);
cfs_cffl_t *hv_zalloc_cffl_internal(ov_u64 size, ov_size sectsz);
// Frees *cf (null allowed) and clears the pointer; a null argument is ignored.
void hv_free_cffl(cfs_cffl_t **cf);
void hv_free_listres(hv_api_list_res_t *res);
// The alignment of list buffers: the store's sector size, or 4096 before a
// store sets one.
ov_size hv_cffl_sectsz(void);
// The version lists are written with: the engine's, or 3 before it is set.
ov_u64 hv_cffl_cur_version(void);

// ---- reading --------------------------------------------------------------

// Reads a list from `fd` (positioned at 0). Whole: a buffer of cf_size bytes
// holding the file (never fewer than the header block); else a buffer of
// 1024 bytes with the header block only (cf_size still tells the file's
// size; such a list must not be walked). Null on failure, with the cause
// logged and errno set: EIO for a file shorter than its header says.
cfs_cffl_t *hv_fread_cffl(int fd, ov_size sectsz, int whole);
// hv_fread_cffl of a whole list into a buffer `room` bytes longer (zeroed),
// so that records appended later need no copy of the list.
cfs_cffl_t *hv_fread_cffl_room(int fd, ov_size sectsz, int whole, ov_u64 room);
// Reads `fname` ("cffl" or "cffl.indiff") of the folder at canonical `path`
// under the metadata folder `mdfd`. 0 with the list in *out, or an errno with
// *out null: the open's (ENOENT: no such file, not logged) or the read's.
int hv_get_cffl_from_disk(int mdfd, const char *path, cfs_cffl_t **out, const char *fname);
int hv_get_cffl_from_disk_room(int mdfd, const char *path, cfs_cffl_t **out, const char *fname,
                               ov_u64 room);
// hv_get_cffl_from_disk for "cffl"; success sets HV_CFLAGS_FROM_DISK in
// *cflags, failure is logged and returned.
int hv_list_cffl_from_disk(int mdfd, const char *path, cfs_cffl_t **out, int *cflags);

// ---- walking and searching ------------------------------------------------
//
// A walk trusts nothing in the list: a version other than 1 to 3 stops the
// process with an assertion; a cf_size below the header block, a first
// record before 1024 or beyond cf_size, a record whose fixed part crosses
// cf_size, a record length of 368 or less, a name without its terminator
// inside the record, and a next record beyond cf_size stop it with the
// corruption FATAL line. A walk never loops forever nor reads out of bounds.

ov_u64 hv_cffl_first_off(const cfs_cffl_t *cf);  // the first-record rule, unchecked
cfs_path_t *hv_get_first_cfp(const cfs_cffl_t *cf);
cfs_path_t *hv_get_next_cfp(const cfs_cffl_t *cf, const cfs_path_t *cfp);
// First record without HV_CFP_HIDDEN whose name equals `name`, by the
// case-insensitive UTF-8 comparison when `canonical`, else exactly; null when
// none or `cf` is null.
cfs_path_t *hv_cffl_find_byname(const cfs_cffl_t *cf, const char *name, int canonical);
// First record without HV_CFP_HIDDEN whose mp_id equals `id` (two null ids are
// equal); null when none.
cfs_path_t *hv_cffl_find_byid(const cfs_cffl_t *cf, const cfs_id_t *id);
// Marks record `e` of `cf` superseded (HV_CFP_HIDDEN): walks skip it and the
// list's counts no longer include it. A null `e` is left alone.
void hv_cffl_hide(cfs_cffl_t *cf, cfs_path_t *e);

// The walk's rules without stopping the process: 0 when the list in a buffer
// of `bufsize` bytes can be walked to its end, else EINVAL with a short
// reason in *why (when why is not null). For lists from outside (fuzzing,
// tools) before they are walked.
int hv_cffl_check(const cfs_cffl_t *cf, ov_u64 bufsize, const char **why);

// ---- validation (each violation stops the process with an assertion) -----

void hv_validate_cffl_header(const cfs_cffl_t *cf);
void hv_validate_cfp(const cfs_path_t *cfp);
bool hv_validate_cffl(const cfs_cffl_t *cf);
// The list file `path` under `dirfd` must exist with at most `expected` links.
void hv_validate_cffl_links(int dirfd, const char *path, ov_u32 expected);

// ---- printing -------------------------------------------------------------

const char *hv_print_permissions(ov_u8 perms);
void hv_print_cffl(const cfs_cffl_t *cf, int verbose);             // to the log
void hv_print_cffl_finfo(const cfs_cffl_t *cf, const char *name);  // to stdout
void hv_print_cffl_ffinfo(const cfs_cffl_t *cf, const char *name, int id, int details,
                          int type);  // to stdout
struct hv_sbpflist_ent *hv_get_next_pfent(struct hv_sbpflist_ent *list,
                                          struct hv_sbpflist_ent *cur);
const char *hv_pftype2string(ov_u32 type);    // type taken modulo 3
const char *hv_pfstate2string(ov_u32 state);  // state taken modulo 8

// ---- writing --------------------------------------------------------------

// Writes cf_size bytes of the list as the file named by `path` and `fname`
// relative to `dirfd`: both given, `path` is a folder and `fname` the file in
// it; only `fname`, the file is in `dirfd`; only `path`, it names the file.
// The file is always replaced whole, mode 0600: the list goes to a
// temporary name beside it, is data-synced, renamed over the name, and the
// folder is synced. Of `oflags` only the synchronous-write bits count;
// creation and truncation are what a replacement does anyway. 0 or an errno.
int hv_write_cffl_at(const cfs_cffl_t *cf, int dirfd, const char *path, const char *fname,
                     int oflags);
// Open flags of an engine writer that replaces a list: create, truncate,
// read-write, and synchronous writes unless the buffer is sector-aligned.
int hv_cffl_oflags(const cfs_cffl_t *cf);
// Adds a copy of `cfp` (named by its id text when `byid`) to the list "cffl"
// in the folder `dirfd`, at cf_size, and replaces the file with the longer
// list. Callers must not append to one folder concurrently. 0 or an errno;
// on failure the old list is unchanged.
int hv_append_cffl_cfp(int dirfd, const cfs_path_t *cfp, int byid);
// A new heap record (free with ov_free) copying the fixed part of `cfp`,
// named by the id text when `byid`, else by the name cut at 244 bytes on a
// character boundary; mp_reclen is its size. Null when memory is short.
cfs_path_t *hv_cfp_clone(const cfs_path_t *cfp, int byid);
// Owner of a record made for a local change: the user id and name of a
// client request (ctx_type 1) or of a message-server request (ctx_type 6);
// any other kind of context stops the process with an assertion.
void hv_cfp_fill_owner_info_ctx(cfs_path_t *cfp, const struct hv_api_ctx *ctx);

// ---- replacing a folder's list after a refresh -----------------------------

struct hv_cdiff_op;
struct hv_fbuf;

// "cffl.<folder id text>.<generation>": the staged name of a folder's new
// list in the staging area; the generation is the run's (hvt_hvgen).
#define HV_CFFL_STAGENAMESZ 80
char *hv_cffl_stage_name(char *buf, ov_size bufsz, const cfs_id_t *fid, ov_u64 hvgen);
// Stages the operation's new list and renames it into the folder as
// "cffl.indiff", then syncs the folder. The folder is held meanwhile. ENOENT
// for a folder missing, deleted or in purgatory, EBUSY for one being
// reincarnated (nothing written then); else 0 or the errno of the step.
int hv_persist_new_cffl(struct hv_cdiff_op *op);
// Renames "cffl.indiff" over "cffl" in the folder (held by the caller) and
// syncs the folder. 0 or an errno.
int hv_finalize_cffl(struct hv_fbuf *fb);
// A newly cached folder whose first diff failed: the list it was cached with
// ("cffl.indiff", or the same list the diff persisted there) becomes its
// "cffl", and the folder is synced. A folder already holding a "cffl" is only
// synced. The folder is held by the caller. 0 or an errno.
int hv_keep_cached_cffl(struct hv_fbuf *fb);

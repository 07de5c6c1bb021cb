// Durable replacement of a whole file.
//
// A file that replaces another is never rewritten in place: the new content
// goes to a fresh file under a temporary name in the same folder, that file
// is synced, renamed over the old name, and the folder is synced so that the
// rename itself survives a crash. At every moment the name refers either to
// the old file or to the new one, each whole; a crash can at worst leave a
// stray temporary file ("<prefix><name>.<pid>.<n>.tmp") beside it, which the
// owner of the folder can find and remove by its prefix.
#pragma once

#include <sys/types.h>

#include <string>

#include "ov_types.h"

// The steps of one replacement, in order. A crash point follows each.
enum ov_durable_step {
    OV_DURABLE_NONE = 0,
    OV_DURABLE_CREATED,         // temporary file created, empty
    OV_DURABLE_PARTLY_WRITTEN,  // first half of the content written
    OV_DURABLE_WRITTEN,         // all content written, not synced
    OV_DURABLE_SYNCED,          // temporary file synced
    OV_DURABLE_RENAMED,         // renamed over the old name
    OV_DURABLE_DIRSYNCED,       // folder synced: done
};

// What a replacement did: err 0 on success, else the errno of the step that
// failed, named in `failed` (OV_DURABLE_CREATED for the creation, and so on).
// Before the rename, a failure removes the temporary file and leaves the old
// file as it was.
typedef struct ov_durable_res {
    int err;
    ov_durable_step failed;
} ov_durable_res_t;

// Writes `len` bytes of `data` as the new content of `name` in the folder
// `dirfd` (AT_FDCWD allowed), created with mode `mode` (the umask applies).
// `extra_oflags` may add O_SYNC or O_DSYNC to
// the temporary file's open flags; other bits are ignored. The temporary file
// is data-synced before the rename whatever the flags say. Its name begins
// with `tmp_prefix` (none when null).
ov_durable_res_t ov_durable_replace(int dirfd, const char *name, const void *data, ov_size len,
                                    mode_t mode, int extra_oflags,
                                    const char *tmp_prefix = nullptr);

// The name a temporary file of a replacement stands for: true with
// `*target` set when `tmpname` is "<tmp_prefix><target>.<pid>.<n>.tmp".
bool ov_durable_tmp_target(const char *tmpname, const char *tmp_prefix, std::string *target);

// The crash point (ov_fault.h) passed after each step, e.g. "durable.synced".
// Armed with an errno, the replacement ends there at once, as if the process
// had died: nothing is cleaned up or renamed any more, and the call returns
// that errno with the step as `failed`. Armed to exit, the process ends there.
const char *ov_durable_crash_point(ov_durable_step step);

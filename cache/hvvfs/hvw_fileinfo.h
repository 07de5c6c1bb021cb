// File information record: what the host reports about one file through
// HvGetFileLockStatus_C (attributes, times, size and who holds its lock),
// and what the message server's event lines carry as their "finfo" part.
//
// An in-memory record shared by the host callback and the log writer; it
// never travels over the socket or reaches the disk. Texts are terminated
// inside their field when the host fills them; readers still stop at the
// field's end, so a full field is taken whole and nothing past it is read.
#pragma once

#include "ov_types.h"

#define HVW_FI_OWNERSZ 128  // lock owner's user name, terminator included
#define HVW_FI_NAMESZ 256   // file name, terminator included

typedef struct hvw_fileinfo {
    ov_u32 fi_attr;    // attribute bits as the host reports them
    ov_s32 fi_locked;  // 1: someone holds the file's lock
    ov_u64 fi_ctime;
    ov_u64 fi_mtime;
    ov_u64 fi_atime;
    ov_u64 fi_size;
    ov_u64 fi_ownid;  // user id of the lock's owner
    char fi_owner[HVW_FI_OWNERSZ];
    char fi_name[HVW_FI_NAMESZ];
} hvw_fileinfo_t;

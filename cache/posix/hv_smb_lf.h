// The lost+found push of an SMB file: a clone that lost its folder while a
// client had it open, or while its upload waited, is moved out of the
// SMB-transient area into the lost+found data areas and listed in the
// lost+found root folder under its group id, so that it stays reachable.
#pragma once

#include "hv_rcvry.h"

// `xattr` is the clone's recovery record (read only); `fullpath` the clone's
// path in the SMB-transient area, or null for the data path of the record's
// ids; `is_partial` sends the data to lost+found BLKFS, else DCFS. The data
// always lands under the record's ids. 0 or an errno; on failure nothing is
// moved or listed, and a later start-up's rebuild tries again.
int hv_smb_lf_push(const hv_rcvry_xattr_t *xattr, const char *fullpath, bool is_partial);

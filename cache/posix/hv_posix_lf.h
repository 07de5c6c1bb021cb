// The lost+found push of a file an SMB client wrote, as the POSIX close uses
// it: the clone named by its recovery record moves into the lost+found data
// areas and is listed in the lost+found root folder.
#pragma once

#include "hv_rcvry.h"

int hv_smb_lf_push(hv_rcvry_xattr_t *xattr, const char *path, bool partial);

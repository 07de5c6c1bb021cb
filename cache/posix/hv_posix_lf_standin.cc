// Stand-in for the lost+found push of an SMB file until the POSIX namespace
// work (cache/posix/) brings it: nothing is pushed and the push says so.
#include <cerrno>

#include "hv_posix_lf.h"

int hv_smb_lf_push(hv_rcvry_xattr_t *, const char *, bool) { return ENOSYS; }

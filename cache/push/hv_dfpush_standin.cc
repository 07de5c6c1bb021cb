// Stand-in until the delete-file stages bring the local-namespace movers:
// the cloud-to-local push-done of a diff upload answers ENOSYS through it,
// which its caller turns into a failed push-done (4094), never a success.
#include <cerrno>

#include "hv_dupush.h"

int hv_clog_blkfs_to_lns(hv_txn_t * /*txnp*/) { return ENOSYS; }

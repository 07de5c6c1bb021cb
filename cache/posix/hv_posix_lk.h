// The POSIX layer's lock entry points, which forward a client's lease,
// byte-range and share-mode requests to the lock manager in use (the cloud
// file lock, or the cross-client lock manager with hv_xlm_enabled), and the
// descriptors of an object's attribute store that the message server hands
// to clients for extended-attribute requests.
#pragma once

#include "hv_id.h"
#include "hv_posix_conn.h"
#include "hv_vfso.h"
#include "ov_types.h"

struct hv_paths;

// lease 2 releases, any other value asks for one; EINVAL while oplocks are
// off (hv_smb_oplock). Leases always go to the cloud file lock.
int hv_posix_lease(vfs_handle_t *vh, const hvv_fso_handle_t *id, int fd, int lease,
                   ov_u64 fsoseqno);
// type 2 shared, 3 exclusive, 4 release.
int hv_posix_lock(vfs_handle_t *vh, const hvv_fso_handle_t *id, int fd, int type, ov_u64 off,
                  ov_u64 len, ov_u64 fsoseqno);
// accmode and shmode both 0 release the open's share mode.
int hv_posix_flock(vfs_handle_t *vh, const hvv_fso_handle_t *id, int fd, ov_u32 shmode,
                   ov_u32 accmode, ov_u64 fsoseqno);

// The attribute-store object of the file or folder at the client path
// `orig_path`, created when `create`; *attrfd -1 on failure. 0, ENODATA when
// the object has none and `create` is false, or the error of the lookup.
int hv_get_xattrfd_bypath(vfs_handle_t *vh, const char *orig_path, int *attrfd, bool create);
// The same for an open object's handle.
int hv_get_xattrfd_byfso(vfs_handle_t *vh, const hvvfso_t *fso, int *attrfd, bool create);
// The worker of hv_get_xattrfd_bypath over a path pair from the host.
int hv_prep4xattr(struct hv_paths *paths, int *fd, bool create);

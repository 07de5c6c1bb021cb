// File-side callbacks of the test host: the canonical forms of an SMB path,
// and the recovery record of a data file kept in the file's own attribute (so
// it follows the inode through renames, as the recovery program's does).
// Installed into a TestHost, which puts the table back when the test ends.
#pragma once

#include <string>

#include "hv_rcvry.h"
#include "hv_testhost.h"

namespace hvtest {

// HvSmbGetCanonPaths_C: the path as typed and its lower-cased form; EINVAL
// for a path that is not absolute, has an empty, "." or ".." component, or a
// NUL inside its length.
void use_smb_canon_paths(TestHost &host);
// HvGetRcvryXattr and HvSetRcvryXattr over the attribute HV_RCVRY_XATTR_NAME
// (pfid, gid, eid, state and path).
void use_rcvry_xattrs(TestHost &host);

// The stored form, for tests that lay down or check a record themselves.
int write_rcvry(const std::string &path, const hv_rcvry_xattr_t &rec);
// 0 with *rec filled (rcvry_path a strdup the caller frees), or the errno.
int read_rcvry(const std::string &path, hv_rcvry_xattr_t *rec);

}  // namespace hvtest

// POSIX-open callbacks of the test host: the new file's data object that
// HvPosixProcessCreateFile_C prepares in the stage area (or a scripted
// refusal), and recovery records kept whole in the file's "user." attribute,
// so that a test reads back every field an open stamped. Installed into a
// TestHost, which puts the table back when the test ends.
#pragma once

#include <string>
#include <vector>

#include "hv_rcvry.h"
#include "hv_testhost.h"

namespace hvtest {

struct PosixScript {
    int create_rc = 0;                 // non-zero: the create is refused with it
    std::vector<std::string> creates;  // the client paths the creates were asked for
};

// HvPosixProcessCreateFile_C: unless the script refuses, makes the empty
// stage file "smbcreate.<gid>" (mode 0600) in the stage area and answers its
// name and inode. HvGetRcvryXattr and HvSetRcvryXattr: the whole record.
void use_posix_host(TestHost &host);
PosixScript &posix_script();

// HvPosixProcessUpdateFile_C: the inode and size of the SMB clone at
// `smbtpath` under the store's SMB-transient area, or the stat's errno.
int posix_update_file(hv_api_ctx *ctx, const char *smbtpath, ov_u64 *ino, ov_u64 *size);

// The stored form, for tests that lay down or check a record themselves.
// read: 0 with *rec filled (rcvry_path a strdup the caller frees), or errno.
int write_whole_rcvry(const std::string &path, const hv_rcvry_xattr_t &rec);
int read_whole_rcvry(const std::string &path, hv_rcvry_xattr_t *rec);

}  // namespace hvtest

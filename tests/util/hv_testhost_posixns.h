// POSIX namespace callbacks of the test host, answered from a script a test
// fills: which paths the user may not navigate, what the rename, unlink and
// listing-filter callbacks answer, and the stage directory the folder
// creation callback makes. Every call is counted. Installed into a TestHost,
// which puts the table back when the test ends.
#pragma once

#include <map>
#include <set>
#include <string>

#include "hv_testhost.h"

namespace hvtest {

struct PosixNsScript {
    std::set<std::string> nav_refused;  // HvPosixProcessNavFile_C answers EACCES for these
    int mkdir = 0;                      // HvPosixProcessMkdir_C's answer (0 makes the stage)
    int rename = 0;                     // HvPosixProcessRename_C's answer
    int unlink = 0;                     // HvPosixProcessUnlink_C's answer
    int skip = 0;                       // HvPosixSkipUnreadablePaths_C's answer
};

struct PosixNsCalls {
    std::map<std::string, int> nav;  // path -> calls
    int mkdir = 0, rename = 0, unlink = 0, skip = 0;
    std::string last_skip_path;
};

// Installs the callbacks over `script` and marks the pairs of the canonical
// path callback installed before (hv_testhost_file.h) temporary by the
// host's temporary-name rule (hv_testhost_ns.h), which must outlive the host's use.
// The folder creation makes the directory "posixmk.<n>" in the store's stage
// area and hands out its name and inode.
void use_posix_ns(TestHost &host, const PosixNsScript *script);
PosixNsCalls TakePosixNsCalls();

}  // namespace hvtest

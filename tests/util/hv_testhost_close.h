// Callbacks of the test host for the POSIX close and the message server's
// administrative requests: the cloud path of a group id, the direct uploads
// of a clone (recorded with the clone's bytes or its dirty ranges), version,
// shut-down, token and lost+found answers, all scripted per test. Installed into a
// TestHost, which puts the table back when the test ends.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hv_testhost.h"

namespace hvtest {

struct DirectUpload {
    std::string cloud_path, clone, user, id;  // id: the eid (whole) or gid (diff)
    std::string bytes;                        // the clone's bytes when it was uploaded
    bool diff = false;
    std::vector<std::pair<ov_u64, ov_u64>> ranges;  // diff: offset and length
};

struct CloseScript {
    std::string cloud_path;  // HvGetFilePathByGid_C; empty: the cloud has no such file
    int upload_rc = 0;       // answer of both direct uploads
    bool files_in_lf = false;
    int shutdowns = 0;
    std::string version = "9.8.7";
    std::vector<DirectUpload> uploads;
    std::vector<std::string> path_queries;  // gid texts asked for
    int token_rc = 0;                       // HvUpdateToken_C's answer
    std::vector<std::string> tokens;        // the tokens it was given
};

void use_close_host(TestHost &host);
// The script; hold the lock while reading what server threads write.
CloseScript &close_script();
std::mutex &close_script_lock();

}  // namespace hvtest

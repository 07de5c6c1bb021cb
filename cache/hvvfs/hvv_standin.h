// Stand-ins for what the message server calls in subsystems that are not
// built yet. Each records its calls so that tests can see what the server
// asked for, and claims no work it did not do.
//
//  - hv_posix_close: replaced by the POSIX close work (cache/posix/); it
//    records and answers with the result a test set (ENOSYS unless set).
#pragma once

#include <cerrno>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "hv_id.h"
#include "hvv_server.h"

int hv_posix_close(vfs_handle_t *vh, const cfs_id_t *id, const cfs_id_t *eid, const cfs_id_t *pveid,
                   const cfs_id_t *pfid, int isdir, ov_s32 fsostate, ov_s32 pfsostate,
                   ov_u64 fsoseqno, ov_u32 flags, ov_u32 in_hvflags, const cfs_id_t *drvid,
                   const char *procname, const char *omsgid);

namespace hvv_standin {

struct Close {
    vfs_handle_t *vh;
    cfs_id_t id;
    int isdir;
    ov_s32 fsostate, pfsostate;
    ov_u64 seqno;
    ov_u32 flags, hvflags;
    std::string procname, omsgid;
};

std::vector<Close> closes();
// The close's answer for a call; null restores ENOSYS.
void set_close_result(std::function<int(const Close &)> fn);
void reset();

}  // namespace hvv_standin

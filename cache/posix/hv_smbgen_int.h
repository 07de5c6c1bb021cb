// What the start-up jobs of the SMB work share inside this library.
#pragma once

#include "hv_fbuf.h"
#include "hv_rcvry.h"

namespace hv_smbgen_detail {

// The record's parent folder, held as hv_getfb_byfid returns it (deleted and
// orphaned folders included), found by the id's low half when the folder was
// local; null when it is not cached.
hv_fbuf_t *parent_of(const hv_rcvry_xattr_t *x);
// The held folder is orphaned, by its own flags or inherited ones.
bool orphaned(hv_fbuf_t *fb);
// The held folder is orphaned, deleted by the user or in purgatory.
bool gone(hv_fbuf_t *fb);
// Gives the calling thread's message-server call context the record's user
// and a new request id "SMB#<uuid>". Nothing without a context.
void set_call_ctx(const hv_rcvry_xattr_t *x);

}  // namespace hv_smbgen_detail

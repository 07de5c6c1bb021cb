// The resume-file manager of the client's chunked uploads: one per process,
// set up by the chunk upload service's start-up (PreInit, then PostInit)
// before the first chunked upload.
#pragma once

#include <string>

#include "hvattr/chunkmgr.h"
#include "hverr/hverr.h"

namespace cfsapi {

// Lives for the whole process (never destroyed, so its expiry worker may
// still be waiting when the process ends).
extern hvattr::ChunkManager &chunkUploadMgr;

// The two start-up steps of the chunk upload service, run once, in this
// order, before the first chunked upload. The first prepares the manager:
// resume files named "attr.cfs_chunked_upload.<key>", staging files kept, and
// its one-worker pool "CHUNK_ATTR_CLEANUP" with the hourly expiry sweep; it
// fails only when that pool cannot be made. The second gives the manager the
// folder its resume files live in.
hverr::error PreInitializeChunkUploadService();
void PostInitializeChunkUploadService(const std::string &stageDir);

}  // namespace cfsapi
